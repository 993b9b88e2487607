// The compiled security settings and plugin settings, as the framework and the program's own
// readers see them.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/crypto.hpp"
#include "config/app_context.hpp"
#include "config/plugin_settings.hpp"
#include "config/security.hpp"

namespace orvik::config {
namespace {

// Each test builds its own context with context_thread_body() and reads the settings back from its
// config. The first compares the security part with the policy constant and then takes the policy
// apart. The other two share the updater entry: one checks its endpoint and shape, the other
// decodes its public key down to the bytes.
TEST(SecuritySettingsTest, ThePolicyAndWhatTheFrameworkMustLeaveAlone) {
  framework::AppContext context = context_thread_body();
  const framework::SecuritySettings& security = context.config.security;
  ASSERT_TRUE(security.csp);
  EXPECT_EQ(*security.csp, CONTENT_SECURITY_POLICY);
  // The comparison above holds whatever the constant says, so the length and the directive names
  // below are what pin its content.
  EXPECT_EQ(security.csp->size(), 505u);
  EXPECT_EQ(security.csp_exempt_directives, std::vector<std::string>{"style-src"});
  EXPECT_FALSE(security.asset_protocol.enable);
  EXPECT_TRUE(security.asset_protocol.scope.empty());
  EXPECT_FALSE(security.freeze_prototype);
  EXPECT_TRUE(security.headers.empty());

  // Directive by directive, in order.
  std::vector<std::string> names;
  std::string_view rest = CONTENT_SECURITY_POLICY;
  // Each round cuts one directive at "; ". The last has no separator, so find gives npos, substr
  // takes all that is left, and rest becomes empty to end the loop.
  while (!rest.empty()) {
    auto end = rest.find("; ");
    std::string_view directive = rest.substr(0, end);
    names.emplace_back(directive.substr(0, directive.find(' ')));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"default-src", "connect-src", "img-src", "media-src",
                                             "font-src", "style-src", "style-src-elem",
                                             "style-src-attr", "script-src", "frame-src",
                                             "object-src", "base-uri", "form-action"}));
}

TEST(PluginSettingsTest, ExactlyTheDeepLinkAndUpdaterEntries) {
  framework::AppContext context = context_thread_body();
  const auto& plugins = context.config.plugins;
  ASSERT_EQ(plugins.size(), 2u);
  EXPECT_EQ(plugins.at("deep-link"), base::Json::parse(R"({"desktop":{"schemes":["zandrel"]}})"));

  const base::Json& updater = plugins.at("updater");
  ASSERT_EQ(updater.at("endpoints").size(), 1u);
  std::string endpoint = updater.at("endpoints")[0].get<std::string>();
  EXPECT_EQ(endpoint, updater_endpoint());
  EXPECT_EQ(endpoint.rfind("https://", 0), 0u);
  std::string expanded = endpoint;
  for (auto [from, to] : {std::pair{"{{target}}", "windows"}, std::pair{"{{arch}}", "x86_64"}}) {
    // A missing placeholder makes find return npos, and replace then throws, which fails the test.
    expanded.replace(expanded.find(from), std::string_view(from).size(), to);
  }
  EXPECT_EQ(expanded.substr(expanded.find('/', 8)), "/update/windows/x86_64/latest.json");
  EXPECT_EQ(updater.at("windows"), base::Json::parse(R"({"installMode":"passive"})"));
  // Nothing else: every key the entry leaves out takes its off value.
  EXPECT_EQ(updater.size(), 3u);
}

TEST(PluginSettingsTest, ThePublicKeyIsAMinisignPublicKeyFile) {
  framework::AppContext context = context_thread_body();
  const base::Json& updater = context.config.plugins.at("updater");
  std::string pubkey = updater.at("pubkey").get<std::string>();
  ASSERT_EQ(pubkey.size(), 152u);
  // Base64 is applied twice: once around the whole two-line file, and again on its second line.
  auto file = base::base64_decode(pubkey);
  ASSERT_TRUE(file) << file.error();
  auto newline = file->find('\n');
  ASSERT_NE(newline, std::string::npos);
  std::string comment = file->substr(0, newline);
  EXPECT_EQ(comment.rfind("untrusted comment: minisign public key ", 0), 0u) << comment;
  std::string line = file->substr(newline + 1);
  ASSERT_FALSE(line.empty());
  if (line.back() == '\n') line.pop_back();
  auto key = base::base64_decode(line);
  ASSERT_TRUE(key) << key.error();
  // Two bytes of algorithm, eight of key id and 32 of Ed25519 key.
  ASSERT_EQ(key->size(), 2u + 8u + 32u);
  EXPECT_EQ(key->substr(0, 2), "Ed");
  // The comment names the key id, which the key line holds little-endian.
  std::string id;
  // Runs from byte 9 down to byte 2, so id bytes 01 02 to 08 would print as 0807060504030201. The
  // cast keeps bytes above 0x7F from turning negative where char is signed.
  for (int i = 9; i >= 2; --i) id += fmt::format("{:02X}", static_cast<unsigned char>((*key)[i]));
  EXPECT_EQ(comment.substr(comment.size() - 16), id);
}

}  // namespace
}  // namespace orvik::config
