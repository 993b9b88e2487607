// A new page closes what the previous page left open in the HTTP fetch plugin, and nothing else.
#include "shell/http_reload_cleanup.hpp"

#include <gtest/gtest.h>

#include "framework/app.hpp"
#include "framework/headless/test_client.hpp"
#include "framework/plugins/plugins.hpp"
#include "framework/resources.hpp"
#include "support.hpp"

namespace orvik::shell {
namespace {

using framework::headless::Harness;

class Tracked final : public framework::Resource {
 public:
  Tracked(std::string type, std::shared_ptr<int> closed)
      : type_(std::move(type)), closed_(std::move(closed)) {}
  std::string_view type_name() const override { return type_; }
  void close() override { ++*closed_; }

 private:
  std::string type_;
  std::shared_ptr<int> closed_;
};

TEST(HttpReloadCleanupTest, APageStartClosesOnlyTheFetchPluginsLeftovers) {
  framework::WindowConfig main;
  main.label = "main";
  auto harness = Harness::start(
      framework::headless::test_context({main}),
      [](framework::Builder& builder) { builder.plugin(http_reload_cleanup_plugin()); });
  ASSERT_TRUE(harness) << harness.error();
  // The window's own first load is posted when it is made; let it pass before the test's
  // resources exist.
  ASSERT_TRUE((*harness)->backend().call([] {}));
  auto table = (*harness)->app().get_window("main")->resources();
  ASSERT_TRUE(table);
  const std::string prefix(framework::plugins::HTTP_RESOURCE_TYPE_PREFIX);
  auto closed = std::make_shared<int>(0);
  auto fetch = table->add(std::make_shared<Tracked>(prefix + "FetchRequest", closed));
  auto body = table->add(std::make_shared<Tracked>(prefix + "ReqwestResponse", closed));
  auto update = table->add(std::make_shared<Tracked>("app_core::suite_update::Update", closed));
  auto lookalike = table->add(std::make_shared<Tracked>("framework::plugins::https", closed));

  base::log::set_min_level(base::log::Level::Debug);
  testing::CapturedLines captured;
  // A finished load never closes anything.
  (*harness)->backend().page_load("main", "app://localhost/index.html",
                                  framework::PageLoadEvent::Finished);
  EXPECT_EQ(table->ids().size(), 4u);
  (*harness)->backend().page_load("main", "app://localhost/index.html",
                                  framework::PageLoadEvent::Started);
  EXPECT_EQ(table->ids(), (std::vector<framework::ResourceId>{update, lookalike}));
  EXPECT_EQ(*closed, 2);
  EXPECT_EQ(table->get(fetch), nullptr);
  EXPECT_EQ(table->get(body), nullptr);
  // A start with nothing of the plugin left logs nothing.
  (*harness)->backend().page_load("main", "app://localhost/index.html",
                                  framework::PageLoadEvent::Started);
  auto lines = captured.lines();
  base::log::set_min_level(base::log::Level::Warn);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[app_core::http_reload_cleanup][DEBUG] Closed 2 plugin-http "
                          "resource(s) left by the previous page of webview main"),
            std::string::npos)
      << lines[0];
}

}  // namespace
}  // namespace orvik::shell
