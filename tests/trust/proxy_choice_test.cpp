// The stored proxy choice, its normalisation rules, and its application to the process's proxy
// state and to the webviews.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "base/process.hpp"
#include "base/proxy_env.hpp"
#include "platform/fake_secret_store.hpp"
#include "platform/fake_system_proxy_settings.hpp"
#include "trust/proxy_choice.hpp"
#include "trust_test_support.hpp"

namespace orvik::trust {

void PrintTo(const EffectiveProxy& e, std::ostream* os) {
  *os << "{" << e.no_proxy << ", " << e.http.value_or("-") << ", " << e.https.value_or("-") << "}";
}

namespace {

using platform::FakeSecretStore;
using platform::FakeSystemProxySettings;
using platform::InternetSettings;
using ::testing::ElementsAre;
using testing::env;
using testing::IsolatedUser;
using testing::ProxyStateGuard;

constexpr std::string_view kApp = "org.orvik.test";
using Opt = std::optional<std::string>;

TEST(NormalizeProxyUrl, TrimsPrefixesAndDropsTrailingSlashes) {
  struct Case {
    const char* in;
    Opt out;
  } cases[] = {
      {"  proxy.local:3128/ \t", "http://proxy.local:3128"},
      {"https://proxy.local:8443///", "https://proxy.local:8443"},
      {"http://", std::nullopt},
      {"   ", std::nullopt},
      {"", std::nullopt},
      {"\u00a0user:pw@proxy\u3000", "http://user:pw@proxy"},
      {"socks5://s.local:1080", "socks5://s.local:1080"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_proxy_url(c.in), c.out) << c.in;
}

TEST(ValidateProxySettings, ChecksInOrderAndKeepsTheTypedText) {
  struct Case {
    const char* in;
    bool ok;
    const char* out;
  } cases[] = {
      {"", false, "Inserisci l'indirizzo del proxy"},
      {" \t", false, "Inserisci l'indirizzo del proxy"},
      {"http://", false, "Indirizzo del proxy non valido"},
      {"http://exa mple:80", false, "Indirizzo del proxy non valido"},
      {"http://proxy:99999", false, "Indirizzo del proxy non valido"},
      {"1http://x", false, "Indirizzo del proxy non valido"},
      {"socks5://proxy.local:1080", false, "Il proxy deve usare http:// o https://"},
      {"ftp://proxy.local", false, "Il proxy deve usare http:// o https://"},
      {"proxy.local:3128", true, "http://proxy.local:3128"},
      {"HTTP://Proxy.Local:80/path", true, "HTTP://Proxy.Local:80/path"},
      {"https://user:p%40ss@[::1]:8443", true, "https://user:p%40ss@[::1]:8443"},
      // The login as libcurl reads it, in a form the URL parser reads the same way.
      {R"(http://CORP\jdoe:Secret@proxy.corp:8080)", true,
       "http://CORP%5Cjdoe:Secret@proxy.corp:8080"},
      {R"(proxy.corp\x@other.corp:1)", true, "http://proxy.corp%5Cx@other.corp:1"},
      {"http://a@b:c@proxy.corp", true, "http://a%40b:c@proxy.corp"},
      // The login ends at the address's last "@", whatever it holds; each character is encoded.
      {R"(http://CORP\jdoe:a#b/c?d@127.0.0.1:18883)", true,
       "http://CORP%5Cjdoe:a%23b%2Fc%3Fd@127.0.0.1:18883"},
      {"http://u:p w:x%@h", true, "http://u:p%20w%3Ax%25@h"},
      {"http://\u00e8:\u00e8@h", true, "http://%C3%A8:%C3%A8@h"},
      // Logins the client could not send.
      {"http://u:a\nb@h", false,
       "Il nome utente e la password del proxy non possono contenere caratteri di controllo"},
      {"http://u:a%00b@h", false,
       "Il nome utente e la password del proxy non possono contenere caratteri di controllo"},
      {"http://a%3Ab:c@h", false, "Il nome utente del proxy non può contenere i due punti"},
      {"http://:pw@h", false, "La password del proxy richiede un nome utente"},
  };
  for (const auto& c : cases) {
    auto r = validate_proxy_settings(c.in);
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    EXPECT_EQ(c.ok ? *r : r.error(), c.out) << c.in;
  }
}

TEST(NormalizeNoProxyList, FollowsTheListRules) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "localhost,127.0.0.1,::1"},
      {"<local>;*.corp.example, 10.*  intranet",
       "localhost,127.0.0.1,::1,.corp.example,10.0.0.0/8,intranet"},
      {"Example.com;example.com", "Example.com,example.com,localhost,127.0.0.1,::1"},
      {"*", "*,localhost,127.0.0.1,::1"},
      {"256.*;1.2.3.4.*", "256.*,1.2.3.4.*,localhost,127.0.0.1,::1"},
      {"192.168.*.*;172.16.5.*;+010.*",
       "192.168.0.0/16,172.16.5.0/24,10.0.0.0/8,localhost,"
       "127.0.0.1,::1"},
      {"*example.com;<LOCAL>;a,,b;;\u2003c", "example.com,localhost,127.0.0.1,::1,a,b,c"},
      {"x;x;localhost", "x,localhost,127.0.0.1,::1"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_no_proxy_list(c.in), c.out) << c.in;
}

// Log lines hide the whole login; answers to the page keep the user name.
TEST(RedactProxyUrl, MasksCredentialsOnly) {
  struct Case {
    Opt in;
    const char* out;
  } cases[] = {
      {std::nullopt, "none"},
      {"http://proxy.local:3128", "http://proxy.local:3128"},
      {"http://alice:s3cret@proxy.local:3128", "http://***@proxy.local:3128"},
      {"http://alice:s3cret@proxy.local:80/path?q", "http://***@proxy.local"},
      {"HTTPS://alice@Proxy.Local:443", "https://***@proxy.local"},
      {"socks5://alice:pw@s.local:1080", "socks5://***@s.local:1080"},
      {"http://a:b@c@[::1]:8080", "http://***@[::1]:8080"},
      {R"(http://CORP\jdoe:Secret@proxy.corp:8080/x)", "http://***@proxy.corp:8080"},
      {"http://CORP%5Cjdoe:Secret@proxy.corp:8080", "http://***@proxy.corp:8080"},
      {"not a url a:b@host", "***@host"},
      {"bad url://a:b@h:x", "bad url://***@h:x"},
      {R"(http://CORP\jdoe:a#b@127.0.0.1:18883)", "http://***@127.0.0.1:18883"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_proxy_url(c.in), c.out) << c.in.value_or("-");

  struct Shown {
    const char* in;
    const char* out;
  } shown[] = {
      {"http://proxy.local:3128", "http://proxy.local:3128"},
      {"http://CORP%5Cjdoe:a%23b@127.0.0.1:18883", "http://CORP%5Cjdoe:***@127.0.0.1:18883"},
      {R"(http://CORP\jdoe:a#b@h)", "http://CORP%5Cjdoe:***@h"},
      {"http://alice@h:1", "http://alice@h:1"},
      {"http://alice:@h:1", "http://alice:@h:1"},
  };
  for (const auto& c : shown) EXPECT_EQ(mask_proxy_password(c.in), c.out) << c.in;
}

class ProxyFileTest : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return user.settings(kApp) / "proxy.json"; }
  void write(std::string_view text) const { testing::write_text(file(), text); }

  IsolatedUser user;
  FakeSecretStore secrets;
};

TEST_F(ProxyFileTest, MalformedFilesLoadAsTheDefault) {
  const ProxyOverride def;
  EXPECT_EQ(load_proxy_override(kApp, secrets), def) << "no file";
  const char* bad[] = {
      "",
      R"({"mode":"manual","url":"http://p:1"})",
      R"({"mode":"manual","url":null,"noProxy":""})",
      "\xEF\xBB\xBF{\"mode\":\"manual\",\"url\":\"http://p:1\",\"noProxy\":\"\"}",
      R"({"mode":"manual","mode":"direct","url":"","noProxy":""})",
      R"({"mode":"manual","url":"http://p:1","noProxy":""} x)",
      "{\"mode\":\"manual\",\"url\":\"http://p\xff\",\"noProxy\":\"\"}",
      R"(["manual","http://p:1"])",
      R"({"mode":1,"url":"","noProxy":""})",
  };
  for (const char* text : bad) {
    write(text);
    EXPECT_EQ(load_proxy_override(kApp, secrets), def) << text;
  }
}

TEST_F(ProxyFileTest, ReadsObjectsWithExtraMembersAndThreeStringArrays) {
  write(
      " {\"comment\": [1, {}], \"noProxy\": \"a.example\", \"url\": \"http://p:1\",\n"
      " \"mode\": \"manual\"} \n");
  EXPECT_EQ(load_proxy_override(kApp, secrets),
            (ProxyOverride{"manual", "http://p:1", "a.example"}));
  write(R"(["manual", "http://p:2", ""])");
  EXPECT_EQ(load_proxy_override(kApp, secrets), (ProxyOverride{"manual", "http://p:2", ""}));
}

TEST_F(ProxyFileTest, SavesPrettyJsonWithoutThePassword) {
  ProxyOverride choice{"manual", "http://alice:s3cret@proxy.local:3128", "a.example"};
  ASSERT_TRUE(save_proxy_override(kApp, choice, secrets));
  EXPECT_EQ(testing::read_text(file()),
            "{\n  \"mode\": \"manual\",\n  \"url\": \"http://alice@proxy.local:3128\",\n"
            "  \"noProxy\": \"a.example\"\n}");
  EXPECT_EQ(secrets.secrets().at("org.orvik.test/proxy-password"), "s3cret");
  EXPECT_EQ(std::filesystem::status(file()).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(std::filesystem::status(file().parent_path()).permissions(),
            std::filesystem::perms::owner_all);
  // Loading puts the password back.
  EXPECT_EQ(load_proxy_override(kApp, secrets), choice);
  // No temporary file is left beside it.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(file().parent_path())) {
    ++entries;
  }
  EXPECT_EQ(entries, 1u);

  // A save without a password deletes the stored one.
  ASSERT_TRUE(save_proxy_override(kApp, {"manual", "http://alice@proxy.local:3128", ""}, secrets));
  EXPECT_TRUE(secrets.secrets().empty());
  EXPECT_EQ(load_proxy_override(kApp, secrets).url, "http://alice@proxy.local:3128");
}

TEST_F(ProxyFileTest, PasswordComesBackOnlyForAUserWithoutOne) {
  ASSERT_TRUE(secrets.store("org.orvik.test/proxy-password", "", "kept"));
  struct Case {
    const char* stored;
    const char* loaded;
  } cases[] = {
      {"http://alice@p:1", "http://alice:kept@p:1"},
      {"http://alice:@p:1", "http://alice:kept@p:1"},
      {"http://alice:typed@p:1", "http://alice:typed@p:1"},
      {"http://p:1", "http://p:1"},
      {"http://:x@p:1", "http://:x@p:1"},
      {"http://@p:1", "http://@p:1"},
  };
  for (const auto& c : cases) {
    write(fmt::format(R"({{"mode":"manual","url":"{}","noProxy":""}})", c.stored));
    EXPECT_EQ(load_proxy_override(kApp, secrets).url, c.loaded) << c.stored;
  }
}

TEST_F(ProxyFileTest, SaveFailuresSayWhatFailed) {
  secrets.fail_with("no secret service is running: test");
  auto r = save_proxy_override(kApp, {"manual", "http://a:b@p:1", ""}, secrets);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "Impossibile salvare le impostazioni proxy: no secret service is running: test");
  EXPECT_FALSE(std::filesystem::exists(file())) << "a first save that fails leaves no file";

  // The settings folder's parent is a file.
  testing::ScopedEnv config("XDG_CONFIG_HOME", (user.dir() / "plain-file").string());
  testing::write_text(user.dir() / "plain-file", "x");
  secrets.fail_with(std::nullopt);
  r = save_proxy_override(kApp, {}, secrets);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(),
              ::testing::StartsWith("Impossibile creare la cartella di configurazione: "));
}

// The secret store failing during a save: the previous file and secret are kept, whether the
// new address has a password to store or none, so that the old one is to be deleted.
TEST_F(ProxyFileTest, FailedSecretStepLeavesFileAndSecretAsTheyWere) {
  const ProxyOverride before{"manual", "http://alice:old@proxy.local:3128", "a.example"};
  ASSERT_TRUE(save_proxy_override(kApp, before, secrets));
  const std::string file_before = testing::read_text(file());
  const auto secrets_before = secrets.secrets();
  secrets.fail_with("no secret service is running: test");
  for (const ProxyOverride& next : {ProxyOverride{"manual", "http://bob:new@other.local:1", ""},
                                    ProxyOverride{"direct", "", ""}}) {
    ASSERT_FALSE(save_proxy_override(kApp, next, secrets)) << next.mode;
    EXPECT_EQ(testing::read_text(file()), file_before) << next.mode;
    EXPECT_EQ(secrets.secrets(), secrets_before) << next.mode;
  }
  secrets.fail_with(std::nullopt);
  EXPECT_EQ(load_proxy_override(kApp, secrets), before);
}

TEST_F(ProxyFileTest, WebviewSettingFollowsTheStoredMode) {
  EXPECT_EQ(webview_proxy_browser_args(kApp, secrets), std::nullopt) << "system by default";
  struct Case {
    ProxyOverride choice;
    std::optional<WebviewProxy> proxy;
  } cases[] = {
      {{"direct", "", ""}, WebviewProxy{.direct = true}},
      {{"manual", "http://proxy.local:3128", "a.example,b.example"},
       WebviewProxy{false,
                    "http://proxy.local:3128",
                    {"a.example", "b.example", "localhost", "127.0.0.1", "::1"}}},
      {{"manual", "http://alice:pw@proxy.local:3128/", ""},
       WebviewProxy{false, "http://alice:pw@proxy.local:3128", {"localhost", "127.0.0.1", "::1"}}},
      {{"manual", "", "a.example"}, std::nullopt},
      {{"Manual", "http://proxy.local:3128", ""}, std::nullopt},
      {{"system", "http://proxy.local:3128", ""}, std::nullopt},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(save_proxy_override(kApp, c.choice, secrets));
    EXPECT_EQ(webview_proxy_browser_args(kApp, secrets), c.proxy) << c.choice.mode << c.choice.url;
  }
}

// ---- application to the process ----

struct EnvNow {
  Opt http, https, no_proxy;
  bool operator==(const EnvNow&) const = default;
};

EnvNow process_env() { return {env("HTTP_PROXY"), env("HTTPS_PROXY"), env("NO_PROXY")}; }

void PrintTo(const EnvNow& e, std::ostream* os) {
  *os << "{" << e.http.value_or("-") << ", " << e.https.value_or("-") << ", "
      << e.no_proxy.value_or("-") << "}";
}

class ApplyProxyTest : public ::testing::Test {
 protected:
  // The process variables and the locked state agree after every application.
  EnvNow applied(const ProxyOverride& choice, const InheritedProxyEnv& inherited,
                 EffectiveProxy* effective = nullptr) {
    auto e = apply_proxy_environment(choice, inherited, system);
    if (effective) *effective = e;
    EnvNow now = process_env();
    base::ProxyEnv state = base::proxy_env();
    EXPECT_EQ(state.http_proxy, now.http.value_or(""));
    EXPECT_EQ(state.https_proxy, now.https.value_or(""));
    EXPECT_EQ(state.no_proxy, now.no_proxy.value_or(""));
    EXPECT_EQ((EnvNow{env("http_proxy"), env("https_proxy"), env("no_proxy")}), now)
        << "the lower-case twins hold the same";
    return now;
  }

  ProxyStateGuard guard;
  FakeSystemProxySettings system;
  const InheritedProxyEnv parent{"http://parent:1", "http://parent:2", "parent.example"};
};

TEST_F(ApplyProxyTest, DirectAndManualIgnoreWhatWasInherited) {
  EffectiveProxy e;
  EXPECT_EQ(applied({"direct", "http://ignored:1", "x"}, parent, &e), (EnvNow{{}, {}, "*"}));
  EXPECT_EQ(e, (EffectiveProxy{"*", {}, {}}));

  EXPECT_EQ(applied({"manual", " proxy.local:3128/ ", "<local>;*.corp"}, parent, &e),
            (EnvNow{"http://proxy.local:3128", "http://proxy.local:3128",
                    "localhost,127.0.0.1,::1,.corp"}));
  EXPECT_EQ(e, (EffectiveProxy{"localhost,127.0.0.1,::1,.corp", "http://proxy.local:3128",
                               "http://proxy.local:3128"}));

  EXPECT_EQ(applied({"manual", "", "a.example"}, parent, &e),
            (EnvNow{{}, {}, "a.example,localhost,127.0.0.1,::1"}));
  EXPECT_EQ(e, (EffectiveProxy{"a.example,localhost,127.0.0.1,::1", {}, {}}));
  EXPECT_EQ(system.reads(), 0);
}

TEST_F(ApplyProxyTest, SystemModeRestoresTheInheritedValues) {
  EffectiveProxy e;
  applied({"manual", "http://p:1", ""}, parent);
  EXPECT_EQ(applied({"system", "", ""}, parent, &e),
            (EnvNow{"http://parent:1", "http://parent:2", "parent.example"}));
  EXPECT_EQ(e, (EffectiveProxy{"parent.example", "http://parent:1", "http://parent:2"}));

  InheritedProxyEnv https_only{{}, "http://only:3", {}};
  EXPECT_EQ(applied({"Manual", "http://p:1", ""}, https_only, &e),
            (EnvNow{{}, "http://only:3", {}}));
  EXPECT_EQ(e, (EffectiveProxy{"", {}, "http://only:3"}));
  EXPECT_EQ(system.reads(), 0) << "inherited values win over the desktop settings";
}

TEST_F(ApplyProxyTest, SystemModeWithoutInheritedValuesReadsTheDesktopSettings) {
  const InheritedProxyEnv none;
  EffectiveProxy e;
  system.set(InternetSettings{true, "proxy.local:8080", "<local>;*.corp", ""});
  EXPECT_EQ(applied({"system", "", ""}, none, &e),
            (EnvNow{"http://proxy.local:8080", "http://proxy.local:8080",
                    "localhost,127.0.0.1,::1,.corp"}));
  EXPECT_EQ(e.http, "http://proxy.local:8080");

  system.set(InternetSettings{true, "http=a.local:80;socks=s:1", "", ""});
  EXPECT_EQ(applied({"system", "", ""}, none, &e),
            (EnvNow{"http://a.local:80", {}, "localhost,127.0.0.1,::1"}));

  system.set(InternetSettings{false, "proxy.local:8080", "intranet", "http://wpad/proxy.pac"});
  EXPECT_EQ(applied({"system", "", ""}, none, &e),
            (EnvNow{{}, {}, "intranet,localhost,127.0.0.1,::1"}));

  system.set(std::nullopt);
  EXPECT_EQ(applied({"system", "", ""}, none, &e), (EnvNow{{}, {}, {}}));
  EXPECT_EQ(e, (EffectiveProxy{"", {}, {}}));
}

TEST_F(ApplyProxyTest, ValuesThatCannotBeVariablesAreLeftOut) {
  EffectiveProxy e;
  EXPECT_EQ(applied({"manual", std::string("http://p\0q:1", 12), ""}, {}, &e),
            (EnvNow{{}, {}, "localhost,127.0.0.1,::1"}));
  EXPECT_EQ(e.http, std::nullopt);
}

// A child started after an application sees the result under both spellings, whichever
// spelling its parent handed down.
TEST(ChildProxyEnvironment, EveryModeReplacesBothSpellings) {
  using testing::ScopedEnv;
  ProxyStateGuard guard;
  ScopedEnv a("HTTP_PROXY", "http://inherited-upper:1"), b("http_proxy", "http://dead-lower:1");
  ScopedEnv c("HTTPS_PROXY", std::nullopt), d("https_proxy", "http://inherited-lower:2");
  ScopedEnv e("NO_PROXY", std::nullopt), f("no_proxy", "inherited.example");
  const InheritedProxyEnv inherited = read_inherited_proxy_env();
  FakeSystemProxySettings system;
  system.set(InternetSettings{true, "desktop.local:8080", "", ""});

  struct Case {
    const char* name;
    ProxyOverride choice;
    InheritedProxyEnv inherited;
    EnvNow expected;
  } cases[] = {
      {"direct", {"direct", "", ""}, inherited, {{}, {}, "*"}},
      {"manual",
       {"manual", "http://chosen:3128", ""},
       inherited,
       {"http://chosen:3128", "http://chosen:3128", "localhost,127.0.0.1,::1"}},
      {"manual without address",
       {"manual", "", ""},
       inherited,
       {{}, {}, "localhost,127.0.0.1,::1"}},
      {"system, inherited",
       {"system", "", ""},
       inherited,
       {"http://inherited-upper:1", "http://inherited-lower:2", "inherited.example"}},
      {"system, desktop settings",
       {"system", "", ""},
       {},
       {"http://desktop.local:8080", "http://desktop.local:8080", "localhost,127.0.0.1,::1"}},
  };
  for (const auto& c : cases) {
    apply_proxy_environment(c.choice, c.inherited, system);
    auto run = base::run_process_blocking({.program = "/usr/bin/env"}, std::chrono::seconds(30));
    ASSERT_TRUE(run && run->success()) << c.name;
    std::map<std::string, std::string> seen;
    std::istringstream lines(run->stdout_text);
    for (std::string line; std::getline(lines, line);) {
      auto eq = line.find('=');
      if (eq != std::string::npos) seen[line.substr(0, eq)] = line.substr(eq + 1);
    }
    auto var = [&](const char* name) -> Opt {
      auto it = seen.find(name);
      return it == seen.end() ? Opt() : Opt(it->second);
    };
    EXPECT_EQ((EnvNow{var("HTTP_PROXY"), var("HTTPS_PROXY"), var("NO_PROXY")}), c.expected)
        << c.name;
    EXPECT_EQ((EnvNow{var("http_proxy"), var("https_proxy"), var("no_proxy")}), c.expected)
        << c.name;
  }
}

TEST(InheritedProxyEnv, UpperCaseFirstThenLowerCase) {
  using testing::ScopedEnv;
  ScopedEnv a("HTTP_PROXY", "http://upper:1"), b("http_proxy", "http://lower:1");
  ScopedEnv c("HTTPS_PROXY", ""), d("https_proxy", "http://lower:2");
  ScopedEnv e("NO_PROXY", "\xff"), f("no_proxy", std::nullopt);
  EXPECT_EQ(read_inherited_proxy_env(),
            (InheritedProxyEnv{"http://upper:1", "http://lower:2", std::nullopt}));
  ScopedEnv g("HTTP_PROXY", std::nullopt), h("http_proxy", std::nullopt);
  ScopedEnv i("https_proxy", std::nullopt);
  EXPECT_FALSE(read_inherited_proxy_env().any());
}

TEST(StartupProxy, AppliesTheStoredChoiceAndSaysSo) {
  IsolatedUser user;
  ProxyStateGuard guard;
  testing::write_text(user.settings("org.orvik.startup") / "proxy.json",
                      R"({"mode":"manual","url":"http://alice:pw@proxy.local:3128","noProxy":""})");
  testing::LogCapture log;
  auto effective = configure_startup_proxy("org.orvik.startup");
  EXPECT_EQ(effective.http, "http://alice:pw@proxy.local:3128");
  EXPECT_EQ(env("HTTPS_PROXY"), "http://alice:pw@proxy.local:3128");
  EXPECT_THAT(log.lines(), ElementsAre(fmt::format(
                               "native_http proxy configured mode=manual inherited={} "
                               "http=http://***@proxy.local:3128 https=http://***@proxy.local:3128 "
                               "no_proxy=localhost,127.0.0.1,::1",
                               snapshot_inherited_proxy_env().any() ? "true" : "false")));
}

}  // namespace
}  // namespace orvik::trust
