// A client built after a proxy choice is applied goes where the choice says, shown with a real
// tinyproxy on loopback. The target listens on 127.0.0.2, outside the local entries that every
// no-proxy list carries.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <thread>

#include "../base/http_test_support.hpp"
#include "base/crypto.hpp"
#include "base/http.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "base/web_url.hpp"
#include "platform/fake_secret_store.hpp"
#include "platform/fake_system_proxy_settings.hpp"
#include "trust/proxy_choice.hpp"
#include "trust/system_proxy.hpp"
#include "trust/trust_commands.hpp"
#include "trust_test_support.hpp"

namespace orvik::trust {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

bool accepts(const char* address, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, address, &addr.sin_addr);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

void wait_for(const char* address, int port) {
  for (int i = 0; i < 1000 && !accepts(address, port); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!accepts(address, port)) throw std::runtime_error("peer not up");
}

class ProxyHttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new base::testing::TempDir();
    base::testing::write_text(*dir / "hello.txt", "hello through the network");
    proxy_port = base::testing::free_port();
    auto conf = *dir / "tinyproxy.conf";
    base::testing::write_text(
        conf, fmt::format("Port {}\nListen 127.0.0.1\nTimeout 30\nLogFile \"{}\"\nLogLevel Info\n"
                          "MaxClients 20\nAllow 127.0.0.1\nViaProxyName \"tinyproxy\"\n",
                          proxy_port, (*dir / "tinyproxy.log").string()));
    proxy = new base::testing::ChildPeer({"/usr/bin/tinyproxy", "-d", "-c", conf.string()});
    target_port = base::testing::free_port();
    target = new base::testing::ChildPeer({"/usr/bin/python3", "-m", "http.server",
                                           std::to_string(target_port), "--bind", "127.0.0.2",
                                           "--directory", dir->path().string()});
    wait_for("127.0.0.1", proxy_port);
    wait_for("127.0.0.2", target_port);
  }
  static void TearDownTestSuite() {
    delete target;
    delete proxy;
    delete dir;
  }

  static std::string proxy_url() { return fmt::format("http://127.0.0.1:{}", proxy_port); }

  // A client built now fetches the target; true when the answer came through tinyproxy.
  static bool through_proxy() {
    auto client = base::HttpClient::build({}).value();
    base::HttpRequest request;
    request.url = fmt::format("http://127.0.0.2:{}/hello.txt", target_port);
    request.total_timeout = std::chrono::seconds(20);
    auto r = base::testing::run(client.send(std::move(request)));
    EXPECT_TRUE(r) << r.error().text();
    if (!r) return false;
    EXPECT_EQ(r->body, "hello through the network");
    const std::string* via = r->header("Via");
    return via != nullptr && via->find("tinyproxy") != std::string::npos;
  }

  testing::ProxyStateGuard guard;
  platform::FakeSystemProxySettings system;
  static base::testing::TempDir* dir;
  static base::testing::ChildPeer* proxy;
  static base::testing::ChildPeer* target;
  static int proxy_port, target_port;
};

base::testing::TempDir* ProxyHttpTest::dir = nullptr;
base::testing::ChildPeer* ProxyHttpTest::proxy = nullptr;
base::testing::ChildPeer* ProxyHttpTest::target = nullptr;
int ProxyHttpTest::proxy_port = 0;
int ProxyHttpTest::target_port = 0;

TEST_F(ProxyHttpTest, EachChoiceReachesTheNextClient) {
  const InheritedProxyEnv none;
  apply_proxy_environment({"manual", proxy_url(), ""}, none, system);
  EXPECT_TRUE(through_proxy()) << "manual";
  EXPECT_THAT(base::testing::read_text(*dir / "tinyproxy.log"), HasSubstr("127.0.0.2"));

  apply_proxy_environment({"manual", proxy_url(), "127.0.0.2"}, none, system);
  EXPECT_FALSE(through_proxy()) << "manual with the target as an exception";

  apply_proxy_environment({"direct", proxy_url(), ""}, none, system);
  EXPECT_FALSE(through_proxy()) << "direct";

  apply_proxy_environment({"system", "", ""}, InheritedProxyEnv{proxy_url(), {}, {}}, system);
  EXPECT_TRUE(through_proxy()) << "system with an inherited proxy";

  system.set(platform::InternetSettings{true, fmt::format("127.0.0.1:{}", proxy_port), "", ""});
  apply_proxy_environment({"system", "", ""}, none, system);
  EXPECT_TRUE(through_proxy()) << "system with the desktop's static proxy";

  system.set(platform::InternetSettings{false, fmt::format("127.0.0.1:{}", proxy_port), "", ""});
  apply_proxy_environment({"system", "", ""}, none, system);
  EXPECT_FALSE(through_proxy()) << "system with the desktop's proxy switched off";
}

// Every text under `dir` (the program's settings and home), for a search.
std::string all_files_under(const std::filesystem::path& dir) {
  std::string all;
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir, ec)) {
    if (entry.is_regular_file()) all += testing::read_text(entry.path()) + "\n";
  }
  return all;
}

// Logins in any characters, each saved through the command, then used by the program's own
// client and by a child (curl, which reads the inherited variable): the proxy (the scripted
// peer, which records the request) receives exactly that user and password, and no file the
// program wrote, no log line and no answer holds the password, typed or encoded.
TEST(ProxyLogins, AnyCharactersReachTheProxyAndAreNeverShown) {
  testing::IsolatedUser user;
  testing::ProxyStateGuard guard;
  platform::FakeSecretStore secrets;
  platform::FakeSystemProxySettings system;
  base::testing::HttpPeer peer(user.dir(), {{"default", {{"body", "through the proxy"}}}});
  constexpr std::string_view kApp = "org.orvik.logins";
  struct Login {
    const char* user;
    const char* password;
  } logins[] = {
      {"jdoe", "Zqplain9"},         {"jdoe", "Zq@at"},
      {"jdoe", "Zq100%"},           {"jdoe", "Zq sp ace"},
      {"jdoe", "Zq:colon"},         {"jdoe", "Zq#hash"},
      {"jdoe", "Zq/slash"},         {"jdoe", "Zq?query"},
      {"jdoe", R"(Zq\back)"},       {"jdoe", "Zq\u00e8\u00fc\u20ac"},
      {R"(CORP\jdoe)", "ZqDomain"},
  };
  for (const auto& login : logins) {
    SCOPED_TRACE(login.password);
    const std::string typed =
        fmt::format("http://{}:{}@127.0.0.1:{}", login.user, login.password, peer.port());
    const std::string expected =
        "Basic " + base::base64_encode(std::string(login.user) + ":" + login.password);
    const std::string encoded = base::encode_login_part(login.password);
    testing::LogCapture log;
    auto set = set_proxy_settings(kApp, "manual", typed, std::nullopt, system, secrets);
    ASSERT_TRUE(set) << set.error();
    const std::size_t seen = peer.records().size();

    auto client = base::HttpClient::build({}).value();
    base::HttpRequest request;
    request.url = "http://target.example/x";
    request.total_timeout = std::chrono::seconds(20);
    auto r = base::testing::run(client.send(std::move(request)));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->body, "through the proxy");
    auto child =
        base::run_process_blocking({.program = "/usr/bin/curl",
                                    .args = {"-sS", "--max-time", "20", "http://target.example/y"}},
                                   std::chrono::seconds(30));
    ASSERT_TRUE(child && child->success()) << (child ? child->stderr_text : child.error());
    EXPECT_EQ(child->stdout_text, "through the proxy");
    auto records = peer.records();
    ASSERT_EQ(records.size(), seen + 2);
    for (std::size_t i = seen; i < records.size(); ++i) {
      EXPECT_EQ(base::testing::HttpPeer::header_of(records[i], "Proxy-Authorization"), expected);
    }

    // After a restart the stored choice gives the same login.
    EXPECT_EQ(base::parse_web_url(load_proxy_override(kApp, secrets).url)->password, encoded);
    const std::string answers = to_json_text(*set) + "\n" +
                                to_json_text(get_proxy_settings(kApp, system, secrets)) + "\n" +
                                base::join(log.lines(), "\n");
    for (const std::string& secret : {std::string(login.password), encoded}) {
      EXPECT_THAT(all_files_under(user.dir() / "config"), Not(HasSubstr(secret)));
      EXPECT_THAT(all_files_under(user.home()), Not(HasSubstr(secret)));
      EXPECT_THAT(answers, Not(HasSubstr(secret)));
    }
    // The page sees the user name it saved.
    EXPECT_THAT(to_json_text(*set),
                HasSubstr(fmt::format(R"("url":"http://{}:***@127.0.0.1:{}")",
                                      base::encode_login_part(login.user), peer.port())));
  }
}

// A real proxy that asks for a login: tinyproxy with Basic authentication refuses a request
// without the login and passes one with the login saved through the command.
TEST(ProxyLogins, TinyproxyWithBasicAuthTakesTheSavedLogin) {
  testing::IsolatedUser user;
  testing::ProxyStateGuard guard;
  platform::FakeSecretStore secrets;
  platform::FakeSystemProxySettings system;
  base::testing::write_text(user.dir() / "hello.txt", "hello through the network");
  const int port = base::testing::free_port();
  const auto conf = user.dir() / "tinyproxy.conf";
  base::testing::write_text(
      conf, fmt::format("Port {}\nListen 127.0.0.1\nTimeout 30\nLogLevel Info\nMaxClients 20\n"
                        "Allow 127.0.0.1\nBasicAuth jdoe Zq.plain-9_x\n",
                        port));
  base::testing::ChildPeer proxy({"/usr/bin/tinyproxy", "-d", "-c", conf.string()});
  const int target_port = base::testing::free_port();
  base::testing::ChildPeer target({"/usr/bin/python3", "-m", "http.server",
                                   std::to_string(target_port), "--bind", "127.0.0.2",
                                   "--directory", user.dir().path().string()});
  wait_for("127.0.0.1", port);
  wait_for("127.0.0.2", target_port);
  auto fetch = [&] {
    auto client = base::HttpClient::build({}).value();
    base::HttpRequest request;
    request.url = fmt::format("http://127.0.0.2:{}/hello.txt", target_port);
    request.total_timeout = std::chrono::seconds(20);
    return base::testing::run(client.send(std::move(request)));
  };
  testing::LogCapture log;
  ASSERT_TRUE(set_proxy_settings("org.orvik.tiny", "manual", fmt::format("127.0.0.1:{}", port),
                                 std::nullopt, system, secrets));
  auto refused = fetch();
  ASSERT_TRUE(refused) << refused.error().text();
  EXPECT_EQ(refused->status, 407);
  ASSERT_TRUE(set_proxy_settings("org.orvik.tiny", "manual",
                                 fmt::format("http://jdoe:Zq.plain-9_x@127.0.0.1:{}", port),
                                 std::nullopt, system, secrets));
  auto passed = fetch();
  ASSERT_TRUE(passed) << passed.error().text();
  EXPECT_EQ(passed->status, 200);
  EXPECT_EQ(passed->body, "hello through the network");
}

// The page shows the stored address with its password masked; a save of that address keeps the
// stored password, and only for the same user and proxy.
TEST(ProxyLogins, TheMaskedAddressSavedAgainKeepsThePassword) {
  testing::IsolatedUser user;
  testing::ProxyStateGuard guard;
  platform::FakeSecretStore secrets;
  platform::FakeSystemProxySettings system;
  constexpr std::string_view kApp = "org.orvik.masked";
  ASSERT_TRUE(set_proxy_settings(kApp, "manual", R"(http://CORP\jdoe:a#b@p.local:1)", std::nullopt,
                                 system, secrets));
  const std::string shown = get_proxy_settings(kApp, system, secrets).url;
  EXPECT_EQ(mask_proxy_password(shown), "http://CORP%5Cjdoe:***@p.local:1");
  ASSERT_TRUE(
      set_proxy_settings(kApp, "manual", mask_proxy_password(shown), "a.example", system, secrets));
  EXPECT_EQ(load_proxy_override(kApp, secrets).url, "http://CORP%5Cjdoe:a%23b@p.local:1");
  EXPECT_EQ(base::proxy_env().http_proxy, "http://CORP%5Cjdoe:a%23b@p.local:1");
  // Another proxy does not get the stored password.
  ASSERT_TRUE(set_proxy_settings(kApp, "manual", "http://CORP%5Cjdoe:***@q.local:1", std::nullopt,
                                 system, secrets));
  EXPECT_EQ(load_proxy_override(kApp, secrets).url, "http://CORP%5Cjdoe:%2A%2A%2A@q.local:1");
}

}  // namespace
}  // namespace orvik::trust
