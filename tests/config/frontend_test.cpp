// The stand-in frontend compiled into the program: its files are there, its page's inline script
// is allowed by the page's policy, and it reports readiness through the page bridge.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "config/app_context.hpp"
#include "config/tables/csp_sources.hpp"
#include "frontend.hpp"

namespace orvik::config {
namespace {

TEST(FrontendTest, TheStandInIsCompiledIn) {
  framework::AppContext context = context_thread_body(packed::frontend());
  ASSERT_NE(context.assets, nullptr);
  const framework::AssetProvider& assets = *context.assets;
  std::optional<std::string> index = assets.get("/index.html");
  std::optional<std::string> script = assets.get("/app.js");
  ASSERT_TRUE(index);
  ASSERT_TRUE(script);
  EXPECT_TRUE(assets.get("/app.css"));
  EXPECT_NE(script->find("frontend-ready"), std::string::npos);

  auto inline_scripts = tables::inline_scripts(*index);
  ASSERT_EQ(inline_scripts.size(), 1u);
  auto sources = assets.csp_sources("/index.html");
  auto has = [&](const std::string& text) {
    return std::any_of(sources.begin(), sources.end(),
                       [&](const framework::CspHashSource& s) { return s.text == text; });
  };
  EXPECT_TRUE(has(tables::sha256_hash_source(inline_scripts[0])));
  EXPECT_TRUE(has(tables::sha256_hash_source(*script)));
  EXPECT_EQ(sources.size(), 2u);
}

}  // namespace
}  // namespace orvik::config
