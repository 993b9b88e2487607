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
#include "platform/fake_secret_store.hpp"
#include "platform/fake_system_proxy_settings.hpp"
#include "trust/proxy_choice.hpp"
#include "trust/system_proxy.hpp"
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

// A DOMAIN\user login, as corporate proxies want it. The proxy (here the scripted peer, which
// records the request) receives user CORP\jdoe and the password, as libcurl reads the address;
// proxy.json, the start-up line and the status never hold the password.
TEST(DomainProxyLogin, ReachesTheProxyAndIsNeverShown) {
  testing::IsolatedUser user;
  testing::ProxyStateGuard guard;
  platform::FakeSecretStore secrets;
  platform::FakeSystemProxySettings system;
  base::testing::HttpPeer peer(user.dir(), {{"default", {{"body", "through the proxy"}}}});
  const std::string typed = fmt::format(R"(http://CORP\jdoe:Secret@127.0.0.1:{})", peer.port());
  constexpr std::string_view kApp = "org.orvik.domain";

  auto url = validate_proxy_settings(typed);
  ASSERT_TRUE(url) << url.error();
  ASSERT_TRUE(save_proxy_override(kApp, {"manual", *url, ""}, secrets));
  const std::string file = testing::read_text(user.settings(kApp) / "proxy.json");
  EXPECT_THAT(file, Not(HasSubstr("Secret")));
  EXPECT_THAT(file, HasSubstr("jdoe"));
  EXPECT_EQ(secrets.secrets().at("org.orvik.domain/proxy-password"), "Secret");

  const ProxyOverride loaded = load_proxy_override(kApp, secrets);
  apply_proxy_environment(loaded, {}, system);
  auto client = base::HttpClient::build({}).value();
  base::HttpRequest request;
  request.url = "http://target.example/x";
  request.total_timeout = std::chrono::seconds(20);
  auto r = base::testing::run(client.send(std::move(request)));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->body, "through the proxy");
  auto records = peer.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(base::testing::HttpPeer::header_of(records[0], "Proxy-Authorization"),
            "Basic " + base::base64_encode(R"(CORP\jdoe:Secret)"));

  const std::string status = to_json_text(read_system_proxy_state(loaded, system, {}));
  EXPECT_THAT(status, Not(HasSubstr("Secret")));
  EXPECT_THAT(status, HasSubstr(fmt::format(R"("url":"http://***@127.0.0.1:{}")", peer.port())));

  // A file that still holds the password as typed (written by hand or by an older version).
  testing::write_text(
      user.settings(kApp) / "proxy.json",
      base::to_compact(base::Json{{"mode", "manual"}, {"url", typed}, {"noProxy", ""}}));
  testing::LogCapture log;
  configure_startup_proxy(kApp);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_THAT(log.lines()[0], Not(HasSubstr("Secret")));
  EXPECT_THAT(log.lines()[0], HasSubstr(fmt::format("http=http://***@127.0.0.1:{} ", peer.port())));
  EXPECT_EQ(redact_proxy_url(typed), fmt::format("http://***@127.0.0.1:{}", peer.port()));
}

}  // namespace
}  // namespace orvik::trust
