// The app profile: the seven ids, the deep-link scheme taken from the plugin settings, the
// readers of a profile, the process-wide write-once cell, and the stop on an unknown id.
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "config/app_context.hpp"
#include "framework/context.hpp"
#include "shell/app_profile.hpp"

namespace orvik::shell {
namespace {

using base::Json;

// An absent deep_link leaves the "deep-link" key out altogether, a different input from a key
// holding a value of the wrong shape; the scheme test needs both.
framework::ApplicationConfig config_with(std::optional<Json> deep_link,
                                         std::string product = "Orvik") {
  framework::ApplicationConfig config;
  config.product_name = std::move(product);
  if (deep_link) config.plugins["deep-link"] = *deep_link;
  return config;
}

AppProfile profile(std::string_view id, std::string product = "Orvik") {
  auto made = AppProfile::make(config_with(std::nullopt, std::move(product)), id);
  EXPECT_TRUE(made) << id;
  // A refused id has already failed the expectation; the default-made profile stands in so that an
  // empty result is not dereferenced.
  return made ? *made : AppProfile{};
}

std::vector<std::string> labels(const AppProfile& p) {
  auto span = p.widget_window_labels();
  return {span.begin(), span.end()};
}

TEST(AppProfileTest, WhatEachIdEnables) {
  struct Case {
    std::string id;
    bool companion;
    std::vector<std::string> widgets;
  };
  // Hosting the companion and having widget windows are separate settings: ferrow has a widget
  // window but no companion.
  const Case cases[] = {
      {"all", true, {"menubar-widget", "pellin-panel"}},
      {"orvik", true, {"menubar-widget", "pellin-panel"}},
      {"ferrow", false, {"menubar-widget"}},
      {"lindel", false, {}},
      {"darrot", false, {}},
      {"mivvel", false, {}},
      {"quessa", false, {}},
  };
  for (const Case& c : cases) {
    AppProfile p = profile(c.id);
    EXPECT_EQ(p.id, c.id);
    EXPECT_EQ(p.hosts_companion(), c.companion) << c.id;
    EXPECT_EQ(labels(p), c.widgets) << c.id;
  }
}

TEST(AppProfileTest, IdentityIsComparesWholeIdsExceptUnderAll) {
  AppProfile all = profile("all");
  for (std::string_view id : {"orvik", "ferrow", "darrot", "not-a-profile", ""}) {
    // Under all the asked id is not checked against the known ones, so an unknown or empty one
    // matches too.
    EXPECT_TRUE(all.identity_is(id)) << id;
  }
  AppProfile orvik = profile("orvik");
  EXPECT_TRUE(orvik.identity_is("orvik"));
  EXPECT_FALSE(orvik.identity_is("ferrow"));
  EXPECT_FALSE(orvik.identity_is("Orvik"));
  EXPECT_FALSE(orvik.identity_is("orvik "));
  AppProfile ferrow = profile("ferrow");
  EXPECT_TRUE(ferrow.identity_is("ferrow"));
  EXPECT_FALSE(ferrow.identity_is("orvik"));
}

TEST(AppProfileTest, UnknownIdsAreRefused) {
  for (std::string_view id : {"Orvik", "orvik ", "", "ORVIK", "orvik\n"}) {
    auto made = AppProfile::make(config_with(std::nullopt), id);
    // Stops here if a profile was made, because error() may be read only from a failed result.
    ASSERT_FALSE(made) << id;
    // The id is repeated as given, so for the empty id the text ends in the blank after "profile".
    EXPECT_EQ(made.error(), "unknown app profile " + std::string(id));
  }
}

TEST(AppProfileTest, DeepLinkSchemeFromThePluginSettings) {
  struct Case {
    std::optional<Json> entry;
    std::optional<std::string> scheme;
  };
  // The scheme is the first string of desktop.schemes, where desktop is an object or an array
  // whose first object counts. An empty list, a number in place of the string or another shape
  // gives no scheme.
  const Case cases[] = {
      {Json{{"desktop", {{"schemes", {"zandrel", "other"}}}}}, "zandrel"},
      {Json{{"desktop", Json::array({{{"schemes", {"first"}}}, {{"schemes", {"second"}}}})}},
       "first"},
      {Json{{"desktop", Json::array()}}, std::nullopt},
      {Json{{"desktop", {{"schemes", Json::array()}}}}, std::nullopt},
      {Json{{"desktop", {{"schemes", {42}}}}}, std::nullopt},
      {Json{{"desktop", "zandrel"}}, std::nullopt},
      {Json{{"mobile", {{"schemes", {"x"}}}}}, std::nullopt},
      {Json("deep-link"), std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    auto made = AppProfile::make(config_with(c.entry), "orvik");
    // Malformed settings still make a profile; they only leave its scheme unset.
    ASSERT_TRUE(made);
    EXPECT_EQ(made->deep_link_scheme, c.scheme) << (c.entry ? c.entry->dump() : "none");
    EXPECT_EQ(made->deep_link_scheme_or_default(), c.scheme.value_or("zandrel"));
  }
}

TEST(AppProfileTest, BrandedNameReplacesOnlyTheWholeBrandWord) {
  // The replacement is the product name, not the id, so ferrow with the helper's default product
  // gives Orvik as well. The id all or an empty product name leaves the word as it is.
  EXPECT_EQ(profile("orvik").branded_name("Zandrel"), "Orvik");
  EXPECT_EQ(profile("ferrow").branded_name("Zandrel"), "Orvik");
  EXPECT_EQ(profile("all").branded_name("Zandrel"), "Zandrel");
  EXPECT_EQ(profile("orvik", "").branded_name("Zandrel"), "Zandrel");
  EXPECT_EQ(profile("orvik").branded_name("Zandrel Chat"), "Zandrel Chat");
  EXPECT_EQ(profile("orvik").branded_name("zandrel"), "zandrel");
}

// The process has one profile; this is the only test that fixes it.
TEST(AppProfileTest, TheProcessProfileIsWrittenOnceAndReadsAsAllBefore) {
  // With --gtest_repeat a later round finds the profile already set, so the checks of the unset
  // state are skipped then.
  if (current_profile() == nullptr) {
    EXPECT_EQ(current_profile_id(), "all");
    EXPECT_TRUE(identity_is("anything"));
    EXPECT_EQ(branded_name("Zandrel"), "Zandrel");
    EXPECT_EQ(profile_deep_link_scheme(), "zandrel");
    EXPECT_EQ(widget_window_labels().size(), 2u);
  }
  framework::AppContext context = config::context_thread_body();
  init_app_profile(context, "orvik");
  // A second call with another known id has no effect; the readers below still see the first.
  init_app_profile(context, "ferrow");
  ASSERT_NE(current_profile(), nullptr);
  EXPECT_EQ(current_profile_id(), "orvik");
  EXPECT_EQ(current_profile()->product_name, "Orvik");
  EXPECT_EQ(profile_deep_link_scheme(), "zandrel");
  EXPECT_TRUE(identity_is("orvik"));
  EXPECT_FALSE(identity_is("ferrow"));
  EXPECT_TRUE(profile_hosts_companion());
  EXPECT_EQ(branded_name("Zandrel"), "Orvik");
  ASSERT_EQ(widget_window_labels().size(), 2u);
  EXPECT_EQ(widget_window_labels()[0], "menubar-widget");
  EXPECT_EQ(widget_window_labels()[1], "pellin-panel");
}

TEST(AppProfileDeathTest, AnUnknownIdStopsTheProcess) {
  // The threadsafe style starts the test binary anew for each exit check and runs only this test
  // in it, so the child begins with an unset profile and without threads left over from earlier
  // tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  framework::AppContext context = config::context_thread_body();
  EXPECT_EXIT(init_app_profile(context, "Orvik"), ::testing::ExitedWithCode(101),
              "unknown app profile Orvik");
  EXPECT_EXIT(init_app_profile(context, "orvik "), ::testing::ExitedWithCode(101),
              "unknown app profile orvik ");
  // The newline in the pattern shows that nothing follows the blank; without it the text for any
  // other unknown id would match as well.
  EXPECT_EXIT(init_app_profile(context, ""), ::testing::ExitedWithCode(101),
              "unknown app profile \n");
}

}  // namespace
}  // namespace orvik::shell
