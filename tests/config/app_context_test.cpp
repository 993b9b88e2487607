// The compiled application context: identity, package information, the window list and what
// the context takes over.
#include <gtest/gtest.h>

#include "config/app_context.hpp"
#include "config/identity.hpp"

namespace orvik::config {
namespace {

// Holds no assets. The ownership test needs only an object whose address it can recognise.
class FakeAssets final : public framework::AssetProvider {
 public:
  std::optional<std::string> get(std::string_view) const override { return std::nullopt; }
  std::vector<std::pair<std::string_view, std::string_view>> entries() const override { return {}; }
  std::vector<framework::CspHashSource> csp_sources(std::string_view) const override { return {}; }
};

// Name and version appear both in the configuration and in the package information, and both
// places are pinned, so a version change has to reach each of them.
TEST(AppContextTest, IdentityAndPackageInformation) {
  framework::AppContext context = context_thread_body();
  EXPECT_EQ(context.config.product_name, "Orvik");
  EXPECT_EQ(context.config.version, "4.3.61");
  EXPECT_EQ(context.config.identifier, "com.fennick.zandrel");

  const framework::PackageInfo& package = context.package_info;
  EXPECT_EQ(package.name, "Orvik");
  EXPECT_EQ(package.package_name, "Orvik");
  EXPECT_EQ(package.version.major, 4u);
  EXPECT_EQ(package.version.minor, 3u);
  EXPECT_EQ(package.version.patch, 61u);
  // With pre-release and build both empty, to_string() must add no "-" or "+" part after the three
  // numbers.
  EXPECT_EQ(package.version.pre_release, "");
  EXPECT_EQ(package.version.build, "");
  EXPECT_EQ(package.version.to_string(), "4.3.61");
  EXPECT_EQ(package.authors, "");
  EXPECT_EQ(package.description, "");
  EXPECT_FALSE(context.default_window_icon);
}

TEST(AppContextTest, OneWindowLabelledMainThatTheSetupHookBuilds) {
  framework::AppContext context = build_app_context(nullptr);
  // Fatal on a wrong count, because the checks below describe the single window.
  ASSERT_EQ(context.config.windows.size(), 1u);
  const framework::WindowConfig* main = context.config.find_window("main");
  ASSERT_NE(main, nullptr);
  // Labels are compared with their letter case, so "Main" finds nothing.
  EXPECT_EQ(context.config.find_window("Main"), nullptr);
  EXPECT_EQ(context.config.find_window("widget"), nullptr);

  // The window is listed but not marked for creation, and would start hidden, so code elsewhere
  // has to build and show it.
  EXPECT_FALSE(main->create);
  EXPECT_FALSE(main->visible);
  EXPECT_FALSE(main->decorations);
  EXPECT_TRUE(main->transparent);
  EXPECT_FALSE(main->shadow);
  EXPECT_EQ(main->url, "index.html");
  EXPECT_EQ(main->width, 1200);
  EXPECT_EQ(main->height, 800);
  EXPECT_EQ(main->min_width, 720);
  EXPECT_EQ(main->min_height, 560);
  EXPECT_FALSE(main->max_width);
  EXPECT_FALSE(main->x);
  EXPECT_TRUE(main->drag_drop_enabled);
  EXPECT_FALSE(main->incognito);
  EXPECT_FALSE(main->additional_browser_args);
  EXPECT_FALSE(main->webview_proxy);
}

TEST(AppContextTest, TakesOverTheAssetStore) {
  auto assets = std::make_unique<FakeAssets>();
  // The address is taken before the move, since the unique_ptr is empty afterwards. Equal
  // addresses prove that the same object was handed over, not a copy.
  const framework::AssetProvider* given = assets.get();
  framework::AppContext context = build_app_context(std::move(assets));
  EXPECT_EQ(context.assets.get(), given);
  // A null store is accepted and stays null, which the window test above relies on.
  EXPECT_EQ(build_app_context(nullptr).assets, nullptr);
}

}  // namespace
}  // namespace orvik::config
