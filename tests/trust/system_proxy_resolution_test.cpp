// The system proxy for one address: the stored choice and the inherited variables first, then
// the desktop's static proxy with its bypass list, or its PAC script asked about each address
// (`pactester` run on the same script is the oracle), and what each answer does to the
// process's proxy state.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process.hpp"
#include "base/proxy_env.hpp"
#include "platform/fake_system_proxy_settings.hpp"
#include "trust/system_proxy_resolution.hpp"
#include "trust_test_support.hpp"

namespace orvik::trust {
namespace {

using platform::InternetSettings;
using ::testing::HasSubstr;
using testing::IsolatedUser;
using testing::LogCapture;
using ::testing::Not;
using testing::ProxyStateGuard;
using ::testing::StartsWith;
using testing::write_text;

constexpr std::string_view kResolutionApp = "com.zandrel.orvik";

const char* const kPac = R"(function FindProxyForURL(url, host) {
  if (shExpMatch(host, "*.intra.test") || isPlainHostName(host)) return "DIRECT";
  if (dnsDomainIs(host, ".corp.test")) return "PROXY corp-proxy.test:3128; DIRECT";
  if (host == "hang.test") { while (true) {} }
  if (host == "odd.test") return "FOO";
  if (host == "empty.test") return "PROXY :";
  if (host == "throw.test") throw "broken";
  if (url.substring(0, 6) == "https:") return "HTTPS secure.test:8443";
  return "PROXY proxy.test:8080";
})";

class ResolveTest : public ::testing::Test {
 protected:
  ResolveTest() {
    options.system = &system;
    options.inherited = &inherited;
    base::set_proxy_env({});
  }

  tl::expected<ProxyDetection, std::string> resolve(const std::string& url) {
    return testing::run(resolve_system_proxy(std::string(kResolutionApp), url, options));
  }
  void use_pac(std::string address) {
    system.set(InternetSettings{false, "", "", std::move(address)});
  }

  IsolatedUser user;
  ProxyStateGuard guard;
  platform::FakeSystemProxySettings system{std::nullopt};
  InheritedProxyEnv inherited;
  ProxyResolutionOptions options;
};

TEST_F(ResolveTest, TheStoredChoiceAndTheInheritedVariablesComeFirst) {
  write_text(user.settings(kResolutionApp) / "proxy.json",
             R"({"mode":"direct","url":"","noProxy":""})");
  EXPECT_EQ(
      to_json_text(*resolve("not a url")),
      R"({"mode":"direct","proxy":null,"source":"manual","detail":"Configurazione proxy impostata manualmente"})");
  std::filesystem::remove(user.settings(kResolutionApp) / "proxy.json");
  inherited.http = "http://inherited:1";
  EXPECT_EQ(*resolve("ftp://whatever"),
            direct_proxy_detection("environment", "Configurazione proxy ereditata dall'ambiente"));
  EXPECT_EQ(system.reads(), 0);
}

TEST_F(ResolveTest, BadAddressesFailInSystemMode) {
  EXPECT_EQ(resolve("ftp://files.test/").error(), "Sono supportati solo indirizzi http/https");
  EXPECT_THAT(resolve("not a url").error(), StartsWith("URL non valido: "));
  EXPECT_THAT(resolve("http://").error(), StartsWith("URL non valido: "));
}

TEST_F(ResolveTest, NothingConfiguredIsDirect) {
  EXPECT_EQ(*resolve("http://a.test/"), direct_proxy_detection("none"));
  system.set(InternetSettings{false, "proxy.test:1", "", ""});
  EXPECT_EQ(*resolve("http://a.test/"), direct_proxy_detection("none"));
  EXPECT_EQ(base::proxy_env().no_proxy, "");
}

TEST(ProxyBypass, EntriesMatchTheHostTheNamesBelowItAddressesAndPorts) {
  const std::string list =
      "*.intra.test; .corp.test, example.org:8443;10.0.0.0/8;[::1]:8080;fe80::/10";
  struct Case {
    const char* url;
    bool bypassed;
  } cases[] = {
      {"http://intra.test/", true},        {"http://a.b.INTRA.test/", true},
      {"http://xintra.test/", false},      {"http://corp.test/", true},
      {"https://example.org:8443/", true}, {"https://example.org/", false},
      {"http://10.1.2.3/", true},          {"http://11.1.2.3/", false},
      {"http://[::1]:8080/", true},        {"http://[::1]/", false},
      {"http://[fe80::1]/", true},         {"http://public.test/", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(proxy_bypassed(list, *base::parse_web_url(c.url)), c.bypassed) << c.url;
  }
  EXPECT_TRUE(proxy_bypassed("*", *base::parse_web_url("http://any.test/")));
  EXPECT_FALSE(proxy_bypassed("", *base::parse_web_url("http://any.test/")));
}

TEST_F(ResolveTest, AStaticProxyIsNeverReportedDirectUnlessBypassed) {
  system.set(InternetSettings{true, "http=p.test:3128;https=s.test:3129", "*.intra.test", ""});
  LogCapture log;
  auto http = resolve("http://www.public.test/x");
  ASSERT_TRUE(http) << http.error();
  EXPECT_EQ(*http, (ProxyDetection{"proxy", "http://p.test:3128", "registry", std::nullopt}));
  EXPECT_EQ(resolve("https://www.public.test/")->proxy, "http://s.test:3129");
  // Each scheme keeps its own proxy in the process's state.
  EXPECT_EQ(base::proxy_env().http_proxy, "http://p.test:3128");
  EXPECT_EQ(base::proxy_env().https_proxy, "http://s.test:3129");

  base::set_proxy_env({"", "", "localhost,WIKI.intra.test"});
  EXPECT_EQ(*resolve("http://wiki.intra.test/"),
            direct_proxy_detection("registry", "wiki.intra.test esclusa dal proxy"));
  EXPECT_EQ(base::proxy_env().no_proxy, "localhost,WIKI.intra.test");
  ASSERT_TRUE(resolve("http://docs.intra.test/"));
  ASSERT_TRUE(resolve("http://docs.intra.test/"));
  EXPECT_EQ(base::proxy_env().no_proxy, "localhost,WIKI.intra.test,docs.intra.test");
  EXPECT_THAT(log.lines(), ::testing::Contains("native_http proxy resolved host=docs.intra.test "
                                               "proxy=direct"));
  // A scheme without a proxy of its own goes direct and leaves NO_PROXY to the other scheme.
  system.set(InternetSettings{true, "http=p.test:3128", "", ""});
  EXPECT_EQ(resolve("https://only-http.test/")->mode, "direct");
  EXPECT_THAT(base::proxy_env().no_proxy, Not(HasSubstr("only-http.test")));
}

// What `pactester` answers for the script and the URL, as a detection.
ProxyDetection oracle(const std::filesystem::path& pac, const std::string& url) {
  const std::string out = testing::shell("pactester -p '" + pac.string() + "' -u '" + url + "'");
  const std::string first = out.substr(0, out.find_first_of(";\n"));
  auto host = *base::parse_web_url(url)->host;
  if (first == "DIRECT") return direct_proxy_detection("pac", host + " esclusa dal proxy");
  const bool https = first.starts_with("HTTPS ");
  return ProxyDetection{"proxy", (https ? "https://" : "http://") + first.substr(https ? 6 : 6),
                        "pac", std::nullopt};
}

TEST_F(ResolveTest, ThePacScriptIsAskedAboutEachAddress) {
  const auto pac = user.dir() / "proxy.pac";
  write_text(pac, kPac);
  use_pac("file://" + pac.string());
  LogCapture log;
  for (const std::string url :
       {"http://a.intra.test/x", "http://www.corp.test/", "https://example.com/",
        "http://example.com/p?q", "http://plain/", "https://www.corp.test:8443/deep/path"}) {
    auto answer = resolve(url);
    ASSERT_TRUE(answer) << url << answer.error();
    EXPECT_EQ(*answer, oracle(pac, url)) << url;
  }
  // The proxy of the last answer is the process's proxy for both schemes, and a child started
  // now is given it; the hosts sent direct stay in NO_PROXY.
  const base::ProxyEnv applied{"http://corp-proxy.test:3128", "http://corp-proxy.test:3128",
                               "a.intra.test,plain"};
  EXPECT_EQ(base::proxy_env(), applied);
  auto child = base::run_process_blocking(
      {.program = "/bin/sh",
       .args = {"-c",
                R"(printf '%s|%s|%s|%s' "$HTTP_PROXY" "$HTTPS_PROXY" "$http_proxy" "$NO_PROXY")"}},
      std::chrono::seconds(30));
  ASSERT_TRUE(child && child->success());
  EXPECT_EQ(child->stdout_text,
            "http://corp-proxy.test:3128|http://corp-proxy.test:3128|http://corp-proxy.test:3128|"
            "a.intra.test,plain");
  EXPECT_THAT(log.lines(), ::testing::Contains("native_http proxy resolved host=www.corp.test "
                                               "proxy=http://corp-proxy.test:3128"));
}

TEST_F(ResolveTest, APacScriptServedOverHttp) {
  const nlohmann::json script = {
      {"routes", {{{"path", "/wpad.dat"}, {"replies", {{{"status", 200}, {"body", kPac}}}}}}}};
  base::testing::HttpPeer peer(user.dir(), script);
  LogCapture log;
  // The local entries every applied choice puts into NO_PROXY: the script is fetched from
  // loopback, not through the proxy it names.
  base::set_proxy_env({"", "", "localhost,127.0.0.1,::1"});
  use_pac(peer.url("/wpad.dat"));
  EXPECT_EQ(resolve("http://example.com/")->proxy, "http://proxy.test:8080");
  use_pac(peer.url("/missing.pac"));
  auto missing = resolve("http://example.com/");
  EXPECT_EQ(missing->mode, "unsupported");
  EXPECT_EQ(missing->detail, "script PAC non disponibile: HTTP 404");
}

TEST_F(ResolveTest, FailedResolutionsAreAnswersNotErrors) {
  const auto pac = user.dir() / "proxy.pac";
  write_text(pac, kPac);
  use_pac("file://" + pac.string());
  // Long enough for a loaded machine to start the evaluator for the cases that end.
  options.timeout = std::chrono::seconds(4);
  LogCapture log;
  struct Case {
    const char* url;
    const char* detail_prefix;
  } cases[] = {
      {"http://hang.test/", "timeout nella risoluzione del proxy di sistema"},
      {"http://odd.test/", "risposta inattesa: FOO"},
      {"http://empty.test/", "proxy non interpretabile: PROXY :"},
      {"http://throw.test/", "pactester ha restituito exit code: 1: "},
  };
  for (const auto& c : cases) {
    auto answer = resolve(c.url);
    ASSERT_TRUE(answer) << c.url;
    EXPECT_EQ(answer->mode, "unsupported") << c.url;
    EXPECT_EQ(answer->source, "none");
    EXPECT_THAT(answer->detail.value_or(""), StartsWith(c.detail_prefix)) << c.url;
  }
  EXPECT_THAT(log.lines().at(0),
              StartsWith("native_http proxy resolution failed host=hang.test error=timeout"));
  options.pac_evaluator = "/nonexistent/pactester";
  EXPECT_THAT(resolve("http://example.com/")->detail.value_or(""),
              StartsWith("pactester non eseguibile: "));
  use_pac("file://" + (user.dir() / "missing.pac").string());
  EXPECT_THAT(resolve("http://example.com/")->detail.value_or(""),
              StartsWith("script PAC non disponibile: "));
  EXPECT_EQ(base::proxy_env(), base::ProxyEnv{});
}

}  // namespace
}  // namespace orvik::trust
