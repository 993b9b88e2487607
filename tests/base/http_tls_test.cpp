// Trust and TLS settings of the HTTP client, against TLS peers whose CAs the openssl CLI makes
// at test time, and HTTP/2 against nghttpd.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <vector>

#include "base/http.hpp"
#include "http_test_support.hpp"

namespace orvik::base {
namespace {

using nlohmann::json;
using testing::get;
using ::testing::HasSubstr;
using testing::HttpPeer;
using testing::run;
using testing::TempDir;

const json kTlsScript = {{"default", {{"body", "hello over tls"}}}};

// Two CAs: "sys" stands for the system's bundle, "corp" for a bundle the user adds.
class HttpTrustTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new TempDir();
    testing::make_test_ca(*dir, "sys");
    testing::make_test_ca(*dir, "corp");
    sys_peer = new HttpPeer(*dir, kTlsScript, testing::tls_args(*dir, "sys"), "sys");
    corp_peer = new HttpPeer(*dir, kTlsScript, testing::tls_args(*dir, "corp"), "corp");
  }
  static void TearDownTestSuite() {
    delete sys_peer;
    delete corp_peer;
    delete dir;
  }

  static std::string pem(std::string_view name) {
    return testing::read_text(*dir / (std::string(name) + "-ca.pem"));
  }

  static TempDir* dir;
  static HttpPeer* sys_peer;
  static HttpPeer* corp_peer;
};

TempDir* HttpTrustTest::dir = nullptr;
HttpPeer* HttpTrustTest::sys_peer = nullptr;
HttpPeer* HttpTrustTest::corp_peer = nullptr;

struct TrustCase {
  const char* name;
  bool add_corp;
  bool only_extra;
  bool sys_trusted;
  bool corp_trusted;
};
// What gtest prints for the case: its name, not its bytes.
void PrintTo(const TrustCase& c, std::ostream* os) { *os << c.name; }

class HttpTrustCases : public HttpTrustTest, public ::testing::WithParamInterface<TrustCase> {};

TEST_P(HttpTrustCases, TrustsExactlyTheExpectedRoots) {
  const auto& c = GetParam();
  HttpClientConfig config;
  config.default_roots_file = *dir / "sys-ca.pem";
  if (c.add_corp) config.extra_root_pems = {pem("corp")};
  config.only_extra_roots = c.only_extra;
  auto client = HttpClient::build(config).value();
  for (auto [peer, trusted] :
       {std::pair{sys_peer, c.sys_trusted}, std::pair{corp_peer, c.corp_trusted}}) {
    auto res = run(client.send(get(peer->url("/", "https"))));
    if (trusted) {
      ASSERT_TRUE(res) << res.error().text();
      EXPECT_EQ(res->body, "hello over tls");
    } else {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().kind, HttpErrorKind::Tls);
      EXPECT_THAT(res.error().text(), HasSubstr("SSL certificate problem"));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Roots, HttpTrustCases,
                         ::testing::Values(TrustCase{"DefaultsOnly", false, false, true, false},
                                           TrustCase{"AddedOnTop", true, false, true, true},
                                           TrustCase{"ExactlyTheGivenSet", true, true, false,
                                                     true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HttpTrustTest, SeveralBundlesAllCount) {
  HttpClientConfig config;
  config.only_extra_roots = true;
  config.extra_root_pems = {pem("sys"), pem("corp")};
  auto client = HttpClient::build(config).value();
  for (auto* peer : {sys_peer, corp_peer}) {
    auto res = run(client.send(get(peer->url("/", "https"))));
    EXPECT_TRUE(res) << res.error().text();
  }
  // Both certificates of one concatenated bundle count as well.
  config.extra_root_pems = {pem("sys") + pem("corp")};
  auto joined = HttpClient::build(config).value();
  for (auto* peer : {sys_peer, corp_peer}) {
    auto res = run(joined.send(get(peer->url("/", "https"))));
    EXPECT_TRUE(res) << res.error().text();
  }
}

TEST_F(HttpTrustTest, DefaultRootsAreTheSystemBundle) {
  // Without an override the client reads the system bundle, so public hosts stay trusted when
  // a bundle is added on top of it.
  auto path = default_root_bundle();
  ASSERT_FALSE(path.empty());
  std::string text = testing::read_text(path);
  std::size_t certs = 0;
  for (auto at = text.find("BEGIN CERTIFICATE"); at != std::string::npos;
       at = text.find("BEGIN CERTIFICATE", at + 1)) {
    ++certs;
  }
  EXPECT_GT(certs, 10u) << path;
  // A client with added roots leaves the default location as it is.
  auto client = HttpClient::build({.extra_root_pems = {pem("corp")}}).value();
  EXPECT_FALSE(client.config().default_roots_file.has_value());
  EXPECT_FALSE(client.config().only_extra_roots);
}

TEST_F(HttpTrustTest, BundlesThatDoNotParseAreRefused) {
  struct Case {
    std::string pem;
    const char* text;
  };
  std::string corrupt = pem("corp");
  corrupt.replace(corrupt.find("\n") + 5, 8, "!!!!!!!!");
  for (const auto& c : {Case{"just text\n", "extra root bundle 1: no certificate found"},
                        Case{corrupt, "extra root bundle 1: invalid certificate: "}}) {
    auto client = HttpClient::build({.extra_root_pems = {c.pem}});
    ASSERT_FALSE(client);
    EXPECT_THAT(client.error(), ::testing::StartsWith(c.text));
  }
  auto second = HttpClient::build({.extra_root_pems = {pem("sys"), "nothing"}});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "extra root bundle 2: no certificate found");
  // The same reading, for callers that skip a bundle that does not parse.
  EXPECT_EQ(count_pem_certificates(pem("sys") + "\n" + pem("corp")).value_or(0), 2u);
  EXPECT_FALSE(count_pem_certificates(corrupt));
  EXPECT_FALSE(count_pem_certificates("nothing"));
}

struct SuiteCase {
  const char* name;
  std::vector<std::string> server_args;
  bool accepted;
};
// What gtest prints for the case: its name, not its bytes.
void PrintTo(const SuiteCase& c, std::ostream* os) { *os << c.name; }

class HttpTlsSettingsTest : public ::testing::TestWithParam<SuiteCase> {
 protected:
  static void SetUpTestSuite() {
    dir = new TempDir();
    testing::make_test_ca(*dir, "rsa", "rsa");
  }
  static void TearDownTestSuite() { delete dir; }
  static TempDir* dir;
};

TempDir* HttpTlsSettingsTest::dir = nullptr;

TEST_P(HttpTlsSettingsTest, OnlyTheProgramsSuitesAndGroups) {
  auto args = testing::tls_args(*dir, "rsa");
  args.insert(args.end(), GetParam().server_args.begin(), GetParam().server_args.end());
  HttpPeer peer(*dir, kTlsScript, args, GetParam().name);
  auto client =
      HttpClient::build({.extra_root_pems = {testing::read_text(*dir / "rsa-ca.pem")}}).value();
  auto res = run(client.send(get(peer.url("/", "https"))));
  if (GetParam().accepted) {
    EXPECT_TRUE(res) << res.error().text();
  } else {
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind, HttpErrorKind::Tls) << res.error().text();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Suites, HttpTlsSettingsTest,
    ::testing::Values(
        SuiteCase{"Tls13", {}, true},
        SuiteCase{"Tls12EcdheGcm",
                  {"--tls-max-version", "1.2", "--tls-ciphers", "ECDHE-RSA-AES128-GCM-SHA256"},
                  true},
        SuiteCase{"Tls12EcdheChacha",
                  {"--tls-max-version", "1.2", "--tls-ciphers", "ECDHE-RSA-CHACHA20-POLY1305"},
                  true},
        SuiteCase{"Tls12Cbc",
                  {"--tls-max-version", "1.2", "--tls-ciphers", "ECDHE-RSA-AES128-SHA256"},
                  false},
        SuiteCase{"Tls12StaticRsa",
                  {"--tls-max-version", "1.2", "--tls-ciphers", "AES256-GCM-SHA384"},
                  false},
        SuiteCase{"GroupP521", {"--tls-curve", "secp521r1"}, false},
        SuiteCase{
            "Tls12GroupP384", {"--tls-max-version", "1.2", "--tls-curve", "secp384r1"}, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HttpTwoTest, NegotiatesHttp2WithNghttpd) {
  TempDir dir;
  testing::make_test_ca(dir, "h2");
  std::filesystem::create_directory(dir / "www");
  std::string content(300000, 'q');
  testing::write_text(dir / "www" / "file.txt", content);
  int port = testing::free_port();
  testing::ChildPeer nghttpd({"/usr/sbin/nghttpd", "-d", (dir / "www").string(),
                              "--address=127.0.0.1", std::to_string(port),
                              (dir / "h2-leaf.key").string(), (dir / "h2-leaf.pem").string()});
  testing::wait_for_port(port);
  // A small body buffer makes the transfer pause and resume on the shared connection.
  auto client = HttpClient::build({.extra_root_pems = {testing::read_text(dir / "h2-ca.pem")},
                                   .body_buffer_limit = 16 * 1024})
                    .value();
  for (int i = 0; i < 2; ++i) {
    auto res = run(client.send(get(fmt::format("https://127.0.0.1:{}/file.txt", port))));
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(res->version, HttpVersion::Http2);
    EXPECT_EQ(res->status, 200);
    EXPECT_TRUE(res->body == content);
  }
  // Once HTTP/2 is agreed, requests at once share that one connection.
  std::vector<std::future<tl::expected<HttpResponse, HttpError>>> all;
  for (int i = 0; i < 10; ++i) {
    all.push_back(
        boost::asio::co_spawn(async::Runtime::shared().executor(),
                              client.send(get(fmt::format("https://127.0.0.1:{}/file.txt", port))),
                              boost::asio::use_future));
  }
  for (auto& f : all) {
    auto res = f.get();
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_TRUE(res->body == content);
  }
  EXPECT_EQ(testing::client_connections_to(port), 1);
}

}  // namespace
}  // namespace orvik::base
