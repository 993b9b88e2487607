// The desktop's proxy settings as the proxy code reads them, the status and detection records,
// and the Linux platform services behind them (GSettings, the Secret Service).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "../base/http_test_support.hpp"
#include "platform/fake_system_proxy_settings.hpp"
#include "platform/secret_store.hpp"
#include "trust/system_proxy.hpp"
#include "trust_test_support.hpp"

namespace orvik::trust {
namespace {

using platform::FakeSystemProxySettings;
using ::testing::HasSubstr;
using testing::ProxyStateGuard;
using Opt = std::optional<std::string>;

TEST(ParseProxyServerValue, ReadsOneAddressOrPerSchemeEntries) {
  struct Case {
    const char* value;
    Opt http, https;
  } cases[] = {
      {"proxy.local:8080", "http://proxy.local:8080", "http://proxy.local:8080"},
      {"http=a.local:80;https=b.local:443", "http://a.local:80", "http://b.local:443"},
      {" HTTP = a.local:80 ; socks=s.local:1080", "http://a.local:80", std::nullopt},
      {"http=a.local:80;b.local:3128", "http://a.local:80", "http://b.local:3128"},
      {"socks=s.local:1080", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"http=;c.local:1", "http://c.local:1", "http://c.local:1"},
      {"http=a:1;http=;d:2", "http://d:2", "http://d:2"},
      {" ; ;e:1;f:2", "http://e:1", "http://e:1"},
      {"https=https://s.local:443/", std::nullopt, "https://s.local:443"},
  };
  for (const auto& c : cases) {
    auto [http, https] = parse_proxy_server_value(c.value);
    EXPECT_EQ(http, c.http) << c.value;
    EXPECT_EQ(https, c.https) << c.value;
  }
}

TEST(ProxySettingsStatus, ShowsTheChoiceBesideWhatIsInForce) {
  ProxyStateGuard guard;
  FakeSystemProxySettings system;
  const ProxyOverride choice{"system", "", ""};
  const InheritedProxyEnv none;
  struct Case {
    const char* name;
    std::optional<InternetSettings> settings;
    Opt system_proxy, system_bypass;
  } cases[] = {
      {"static proxy without https entry", InternetSettings{true, "http=a.local:80", "", ""},
       std::nullopt, std::nullopt},
      {"static proxy", InternetSettings{true, "proxy.local:8080", "<local>", "http://pac"},
       "http://proxy.local:8080", "<local>"},
      {"PAC address", InternetSettings{false, "", "", "http://wpad/proxy.pac"},
       "http://wpad/proxy.pac", std::nullopt},
      {"bypass only", InternetSettings{false, "", "<local>", ""}, std::nullopt, "<local>"},
      {"unreadable", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    system.set(c.settings);
    auto s = read_system_proxy_state(choice, system, none);
    EXPECT_EQ(s.system_proxy, c.system_proxy) << c.name;
    EXPECT_EQ(s.system_bypass, c.system_bypass) << c.name;
    EXPECT_TRUE(s.system_detection) << c.name;
    EXPECT_FALSE(s.inherited_environment) << c.name;
  }

  // After the direct mode has been applied.
  apply_proxy_environment({"direct", "", ""}, none, system);
  auto s = read_system_proxy_state({"direct", "", ""}, system,
                                   InheritedProxyEnv{std::nullopt, std::nullopt, "x"});
  EXPECT_EQ(s.effective_http, std::nullopt);
  EXPECT_EQ(s.effective_https, std::nullopt);
  EXPECT_EQ(s.effective_no_proxy, "*");
  EXPECT_TRUE(s.inherited_environment);
}

TEST(ProxySettingsStatus, SerializesInOrderWithPasswordsMasked) {
  ProxySettingsStatus s{"manual",     "http://alice:pw@proxy.local:3128",
                        "a.example",  "http://alice:pw@proxy.local:3128",
                        std::nullopt, "a.example,localhost,127.0.0.1,::1",
                        std::nullopt, "<local>",
                        true,         false};
  EXPECT_EQ(to_json_text(s),
            R"({"mode":"manual","url":"http://alice:***@proxy.local:3128","noProxy":"a.example",)"
            R"("effectiveHttp":"http://alice:***@proxy.local:3128","effectiveHttps":null,)"
            R"("effectiveNoProxy":"a.example,localhost,127.0.0.1,::1","systemProxy":null,)"
            R"("systemBypass":"<local>","systemDetection":true,"inheritedEnvironment":false})");
}

TEST(ProxyDetection, SerializesNullsAsNull) {
  EXPECT_EQ(to_json_text(direct_proxy_detection("none")),
            R"({"mode":"direct","proxy":null,"source":"none","detail":null})");
  EXPECT_EQ(
      to_json_text(direct_proxy_detection("manual", "Configurazione proxy impostata manualmente")),
      R"({"mode":"direct","proxy":null,"source":"manual",)"
      R"("detail":"Configurazione proxy impostata manualmente"})");
  EXPECT_EQ(to_json_text(ProxyDetection{"proxy", "http://u:p@p.local:8080", "pac", std::nullopt}),
            R"({"mode":"proxy","proxy":"http://u:***@p.local:8080","source":"pac","detail":null})");
}

// The real GSettings reader over a key file in the backend's format.
TEST(GsettingsProxySettings, MapsTheDesktopProxyToTheFourValues) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    const char* keyfile;
    InternetSettings expected;
  } cases[] = {
      {"manual",
       "[system/proxy]\nmode='manual'\nignore-hosts=['localhost', '*.corp', '10.0.0.0/8']\n"
       "[system/proxy/http]\nhost='proxy.local'\nport=3128\n"
       "[system/proxy/https]\nhost='::1'\nport=8443\n",
       {true, "http=proxy.local:3128;https=[::1]:8443", "localhost;*.corp;10.0.0.0/8", ""}},
      {"auto",
       "[system/proxy]\nmode='auto'\nautoconfig-url='http://wpad/proxy.pac'\nignore-hosts=@as []\n"
       "[system/proxy/http]\nhost='ignored'\n",
       {false, "", "", "http://wpad/proxy.pac"}},
      // use-same-proxy is true by default: an HTTP proxy alone serves HTTPS as well.
      {"manual, http only",
       "[system/proxy]\nmode='manual'\n[system/proxy/http]\nhost='proxy.local'\nport=3128\n",
       {true, "http=proxy.local:3128;https=proxy.local:3128", "localhost;127.0.0.0/8;::1", ""}},
      {"manual, http only, use-same-proxy false",
       "[system/proxy]\nmode='manual'\nuse-same-proxy=false\n"
       "[system/proxy/http]\nhost='proxy.local'\nport=3128\n",
       {true, "http=proxy.local:3128", "localhost;127.0.0.0/8;::1", ""}},
      {"manual, own https proxy beside use-same-proxy true",
       "[system/proxy]\nmode='manual'\nuse-same-proxy=true\nignore-hosts=@as []\n"
       "[system/proxy/http]\nhost='a.local'\nport=1\n"
       "[system/proxy/https]\nhost='b.local'\nport=2\n",
       {true, "http=a.local:1;https=b.local:2", "", ""}},
      {"none keeps the bypass list",
       "[system/proxy]\nmode='none'\nautoconfig-url='http://ignored'\n",
       {false, "", "localhost;127.0.0.0/8;::1", ""}},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto file = dir / fmt::format("keyfile-{}", n++);
    testing::write_text(file, c.keyfile);
    auto settings = platform::gsettings_keyfile_proxy_settings(file)->read();
    ASSERT_TRUE(settings) << c.name << ": is gsettings-desktop-schemas installed?";
    EXPECT_EQ(*settings, c.expected) << c.name;
  }
}

TEST(SecretServiceStore, SaysClearlyThatNoServiceRuns) {
  testing::TempDir dir;
  testing::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string());
  auto& store = platform::secret_store();
  auto stored = store.store("org.orvik.test/x", "label", "secret");
  ASSERT_FALSE(stored);
  EXPECT_THAT(stored.error(), HasSubstr("no secret service is running"));
  auto looked = store.lookup("org.orvik.test/x");
  ASSERT_FALSE(looked);
  EXPECT_THAT(looked.error(), HasSubstr("no secret service is running"));
  EXPECT_TRUE(store.remove("org.orvik.test/x")) << "nothing can be stored there";
}

// Against gnome-keyring on a private session bus.
TEST(SecretServiceStore, StoresLooksUpAndRemovesWithARealService) {
  testing::TempDir dir;
  for (const char* sub : {"home", "data", "run"}) std::filesystem::create_directories(dir / sub);
  ::chmod((dir / "run").c_str(), 0700);
  // The login keyring, made unlocked from the password below, is the default collection.
  testing::write_text(dir / "data" / "keyrings" / "default", "login");
  testing::ScopedEnv home("HOME", (dir / "home").string()),
      data("XDG_DATA_HOME", (dir / "data").string()),
      run("XDG_RUNTIME_DIR", (dir / "run").string());
  // A bus without service files, so that only the keyring started here can own the name.
  testing::write_text(
      dir / "bus.conf",
      "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
      "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
      "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>");
  const std::string address = "unix:path=" + (dir / "bus").string();
  base::testing::ChildPeer bus_daemon({"/usr/bin/dbus-daemon",
                                       "--config-file=" + (dir / "bus.conf").string(), "--nofork",
                                       "--address=" + address, "--print-address=1"});
  bus_daemon.first_line();
  testing::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", address);
  base::testing::ChildPeer keyring(
      {"/bin/bash", "-c",
       "printf test-password | exec /usr/bin/gnome-keyring-daemon --foreground --unlock "
       "--components=secrets >/dev/null 2>&1"});

  auto& store = platform::secret_store();
  const std::string target = "org.orvik.test/proxy-password";
  auto looked = store.lookup(target);
  for (int i = 0; i < 200 && !looked; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    looked = store.lookup(target);
  }
  ASSERT_TRUE(looked) << looked.error();
  EXPECT_EQ(*looked, std::nullopt);
  ASSERT_TRUE(store.store(target, "org.orvik.test proxy password", "s3cret"));
  EXPECT_EQ(store.lookup(target).value(), "s3cret");
  ASSERT_TRUE(store.store(target, "org.orvik.test proxy password", "changed"));
  EXPECT_EQ(store.lookup(target).value(), "changed");
  EXPECT_EQ(store.lookup("org.orvik.test/other").value(), std::nullopt);
  ASSERT_TRUE(store.remove(target));
  EXPECT_EQ(store.lookup(target).value(), std::nullopt);
  EXPECT_TRUE(store.remove(target));
}

}  // namespace
}  // namespace orvik::trust
