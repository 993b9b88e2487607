// Proxies: the client takes HTTP_PROXY, HTTPS_PROXY and NO_PROXY from the process's proxy
// state, shown against a real tinyproxy on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "base/http.hpp"
#include "base/log.hpp"
#include "base/proxy_env.hpp"
#include "http_test_support.hpp"

namespace orvik::base {
namespace {

using nlohmann::json;
using testing::get;
using ::testing::HasSubstr;
using testing::HttpPeer;
using ::testing::Not;
using testing::run;
using testing::TempDir;

const json kProxyScript = {{"default", {{"body", "from the peer"}}}};

class Tinyproxy {
 public:
  Tinyproxy(const TempDir& dir, std::string name, std::string extra_config = {})
      : port_(testing::free_port()), log_(dir / (name + ".log")) {
    auto conf = dir / (name + ".conf");
    testing::write_text(conf, fmt::format("Port {}\nListen 127.0.0.1\nTimeout 30\n"
                                          "LogFile \"{}\"\nLogLevel Info\nMaxClients 20\n"
                                          "Allow 127.0.0.1\nViaProxyName \"tinyproxy\"\n{}",
                                          port_, log_.string(), extra_config));
    child_ = std::make_unique<testing::ChildPeer>(
        std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", conf.string()});
    testing::wait_for_port(port_);
  }

  std::string url(std::string_view userinfo = {}) const {
    return userinfo.empty() ? fmt::format("http://127.0.0.1:{}", port_)
                            : fmt::format("http://{}@127.0.0.1:{}", userinfo, port_);
  }
  std::string log() const { return testing::read_text(log_); }

 private:
  int port_;
  std::filesystem::path log_;
  std::unique_ptr<testing::ChildPeer> child_;
};

// Puts the process's proxy state back as it was.
class ProxyEnvGuard {
 public:
  ProxyEnvGuard() : saved_(proxy_env()) {}
  ~ProxyEnvGuard() { set_proxy_env(saved_); }

 private:
  ProxyEnv saved_;
};

std::string dead_proxy() { return fmt::format("http://127.0.0.1:{}", testing::free_port()); }

class HttpProxyTest : public ::testing::Test {
 protected:
  TempDir dir;
  ProxyEnvGuard guard;
};

TEST_F(HttpProxyTest, PlainRequestsGoThroughHttpProxy) {
  Tinyproxy proxy(dir, "tp");
  HttpPeer peer(dir, kProxyScript);
  auto client = HttpClient::build({}).value();
  set_proxy_env({.http_proxy = proxy.url(), .https_proxy = dead_proxy()});
  auto res = run(client.send(get(peer.url("/via"))));
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->body, "from the peer");
  auto recs = peer.records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_THAT(HttpPeer::header_of(recs[0], "Via"), HasSubstr("tinyproxy"));
  EXPECT_THAT(proxy.log(), HasSubstr(fmt::format("GET {} HTTP/1.1", peer.url("/via"))));
}

TEST_F(HttpProxyTest, NoProxyBypassesTheProxy) {
  Tinyproxy proxy(dir, "tp");
  HttpPeer peer(dir, kProxyScript);
  auto client = HttpClient::build({}).value();
  struct Case {
    const char* no_proxy;
    bool direct;
  };
  for (auto c : {Case{"127.0.0.1", true}, Case{"example.com, 127.0.0.1", true}, Case{"*", true},
                 Case{"127.0.0.0/8", true}, Case{"example.com", false}, Case{"", false}}) {
    SCOPED_TRACE(c.no_proxy);
    set_proxy_env({.http_proxy = proxy.url(), .no_proxy = c.no_proxy});
    auto before = peer.records().size();
    auto res = run(client.send(get(peer.url("/np"))));
    ASSERT_TRUE(res) << res.error().text();
    auto recs = peer.records();
    ASSERT_EQ(recs.size(), before + 1);
    EXPECT_EQ(HttpPeer::header_of(recs.back(), "Via").empty(), c.direct);
  }
}

TEST_F(HttpProxyTest, TlsRequestsTunnelThroughHttpsProxy) {
  testing::make_test_ca(dir, "ca");
  Tinyproxy proxy(dir, "tp");
  HttpPeer peer(dir, kProxyScript, testing::tls_args(dir, "ca"));
  auto client =
      HttpClient::build({.extra_root_pems = {testing::read_text(dir / "ca-ca.pem")}}).value();
  set_proxy_env({.http_proxy = dead_proxy(), .https_proxy = proxy.url()});
  auto res = run(client.send(get(peer.url("/tunnel", "https"))));
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->body, "from the peer");
  EXPECT_THAT(proxy.log(), HasSubstr(fmt::format("CONNECT 127.0.0.1:{}", peer.port())));

  // With HTTPS_PROXY pointing nowhere the same request fails at the proxy.
  set_proxy_env({.https_proxy = dead_proxy()});
  auto failed = run(client.send(get(peer.url("/tunnel", "https"))));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, HttpErrorKind::Connect);
}

TEST_F(HttpProxyTest, ClientTakesTheCurrentProxyStateForEachRequest) {
  Tinyproxy proxy(dir, "tp");
  HttpPeer peer(dir, kProxyScript);
  auto client = HttpClient::build({}).value();
  set_proxy_env({});
  ASSERT_TRUE(run(client.send(get(peer.url("/a")))));
  set_proxy_env({.http_proxy = proxy.url()});
  ASSERT_TRUE(run(client.send(get(peer.url("/b")))));
  auto recs = peer.records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(HttpPeer::header_of(recs[0], "Via"), "");
  EXPECT_THAT(HttpPeer::header_of(recs[1], "Via"), HasSubstr("tinyproxy"));
}

TEST_F(HttpProxyTest, ProxyCredentialsAreSentButNeverShown) {
  Tinyproxy proxy(dir, "auth", "BasicAuth alice s3cret\n");
  HttpPeer peer(dir, kProxyScript);
  auto client = HttpClient::build({}).value();
  std::mutex mutex;
  std::vector<std::string> lines;
  log::set_min_level(log::Level::Debug);
  log::set_sink_for_tests([&](std::string_view line) {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  });

  set_proxy_env({.http_proxy = proxy.url("alice:s3cret")});
  auto ok = run(client.send(get(peer.url("/auth"))));
  set_proxy_env({.http_proxy = proxy.url("alice:wrong")});
  auto refused = run(client.send(get(peer.url("/auth"))));
  set_proxy_env(
      {.http_proxy = "http://alice:s3cret@127.0.0.1:" + std::to_string(testing::free_port())});
  auto down = run(client.send(get(peer.url("/auth"))));

  log::set_sink_for_tests({});
  log::set_min_level(log::Level::Warn);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->body, "from the peer");
  ASSERT_TRUE(refused) << refused.error().text();
  EXPECT_EQ(refused->status, 401);  // tinyproxy answers a wrong password with 401
  ASSERT_FALSE(down);
  EXPECT_THAT(down.error().text(), Not(HasSubstr("s3cret")));

  std::lock_guard lock(mutex);
  ASSERT_FALSE(lines.empty());
  bool masked = false;
  for (const auto& line : lines) {
    EXPECT_THAT(line, Not(HasSubstr("s3cret")));
    masked = masked || line.find("via proxy http://***@127.0.0.1:") != std::string::npos;
  }
  EXPECT_TRUE(masked);
}

}  // namespace
}  // namespace orvik::base
