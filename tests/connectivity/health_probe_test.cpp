// The health probe against a scripted local server: JSON and other answers, request ids,
// redirects, TLS with a test CA, a refused port and a listener that never answers.
#include "connectivity/health_probe.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../base/http_test_support.hpp"
#include "base/http.hpp"

namespace orvik::connectivity {
namespace {

using base::testing::HttpPeer;
using base::testing::run;
using base::testing::TempDir;
using nlohmann::json;
using namespace std::chrono_literals;

// An absent limit becomes 5000 ms and a given one is clamped to 500..30000 ms: 0 and 100 rise to
// 500, 45000 falls to 30000, and 1234 lies inside the range and passes unchanged.
TEST(HealthProbe, TimeLimitIsHeldToItsRange) {
  EXPECT_EQ(probe_time_limit(std::nullopt), 5000ms);
  const std::pair<std::uint64_t, std::chrono::milliseconds> cases[] = {
      {0, 500ms}, {100, 500ms}, {500, 500ms}, {30000, 30000ms}, {45000, 30000ms}, {1234, 1234ms}};
  for (auto [given, limit] : cases) EXPECT_EQ(probe_time_limit(given), limit) << given;
}

// The class comes from what failed, whatever words the URL in the error's text holds.
TEST(HealthProbe, ErrorClassComesFromTheErrorNotTheUrl) {
  using base::HttpErrorKind;
  // The URL holds dns, ssl, certificate, refused and tls at once, so a classifier that searched
  // the text would give a wrong class for at least the timeout and network cases below.
  const std::vector<std::string> words = {
      "error sending request for url (http://dns-ssl-certificate.refused/tls)", "failure"};
  // Each error gets the same words; only the kind, the unresolved-name flag and the errno vary, so
  // a difference in class can come from nothing else.
  auto error = [&](HttpErrorKind kind, bool unresolved = false, int os = 0) {
    base::HttpError e{kind, words};
    e.name_not_resolved = unresolved;
    e.os_error = os;
    return e;
  };
  EXPECT_EQ(classify_probe_error(error(HttpErrorKind::Timeout)), "timeout");
  // The unresolved-name flag decides before any errno is looked at, and it does so for a proxy's
  // name as well as for the target's.
  EXPECT_EQ(classify_probe_error(error(HttpErrorKind::Connect, true)), "dns");
  EXPECT_EQ(classify_probe_error(error(HttpErrorKind::Proxy, true)), "dns");
  EXPECT_EQ(classify_probe_error(error(HttpErrorKind::Tls)), "tls");
  EXPECT_EQ(classify_probe_error(error(HttpErrorKind::Connect, false, ECONNREFUSED)),
            "connection_refused");
  // For a Connect error the errno picks the class: ETIMEDOUT joins the Timeout kind, ECONNREFUSED
  // has a class of its own, and other values, including 0 for none, end as "network".
  EXPECT_EQ(classify_probe_error(error(HttpErrorKind::Connect, false, ETIMEDOUT)), "timeout");
  EXPECT_EQ(classify_probe_error(error(HttpErrorKind::Connect, false, ENETUNREACH)), "network");
  EXPECT_EQ(classify_probe_error(error(HttpErrorKind::Connect)), "network");
  // ECONNREFUSED is set on purpose: for these kinds the errno must not count, so the answer stays
  // "request_failed" and not "connection_refused".
  for (HttpErrorKind k : {HttpErrorKind::Request, HttpErrorKind::Redirect, HttpErrorKind::Transport,
                          HttpErrorKind::Other}) {
    EXPECT_EQ(classify_probe_error(error(k, false, ECONNREFUSED)), "request_failed");
  }
}

// The tests check the JSON form of a probe's result, not the struct, so the key names and the null
// values are part of what is held fixed here.
class HealthProbeTest : public ::testing::Test {
 protected:
  // Converting to plain json sorts the keys, so results from this helper can't show key order. The
  // default empty candidate list means that no CA bundle is tried.
  json probe(const std::string& url, std::optional<std::uint64_t> timeout = std::nullopt,
             std::vector<std::filesystem::path> candidates = {}) {
    return json(health_probe_to_json(run(probe_kelvo_health(url, timeout, std::move(candidates)))));
  }

  TempDir dir;
};

TEST_F(HealthProbeTest, AnswersOfTheServer) {
  // The redirect routes form one chain, /r0 to /r1 to /r2 to /ok, so the starting path sets the
  // number of hops: two from /r1, three from /r0. The brace depth matters: a list whose elements
  // are all pairs starting with a string becomes an object, so one level fewer would turn a list
  // of replies into something else.
  const json script = {
      {"routes",
       {{{"path", "/ok"},
         {"replies",
          {{{"status", 200},
            {"headers", {{"X-Request-Id", "def"}, {"x-correlation-id", "abc"}}},
            {"body", R"( {"status": "healthy", "z": 1, "a": [2]} )"}}}}},
        {{"path", "/empty"},
         {"replies", {{{"status", 204}, {"headers", {{"x-request-id", "def"}}}}}}},
        {{"path", "/html"},
         {"replies",
          {{{"status", 200}, {"body", "<html></html>"}, {"headers", {{"X-REQUEST-ID", "def"}}}}}}},
        {{"path", "/busy"},
         {"replies",
          {{{"status", 503},
            {"body", R"({"error": "starting"})"},
            {"headers", {{"x-correlation-id", "caf\xC3\xA9"}, {"x-request-id", "def"}}}}}}},
        {{"path", "/r1"}, {"replies", {{{"status", 302}, {"headers", {{"Location", "/r2"}}}}}}},
        {{"path", "/r2"}, {"replies", {{{"status", 301}, {"headers", {{"Location", "/ok"}}}}}}},
        {{"path", "/r0"}, {"replies", {{{"status", 307}, {"headers", {{"Location", "/r1"}}}}}}}}}};
  HttpPeer server(dir, script);

  json r = probe(server.url("/ok"));
  const std::vector<std::string> keys = {"ok",
                                         "url",
                                         "status",
                                         "durationMs",
                                         "body",
                                         "errorCode",
                                         "errorMessage",
                                         "requestId",
                                         "caBundlePath",
                                         "caCertificatesLoaded",
                                         "caBundleErrors"};
  std::vector<std::string> got;
  for (auto it = r.begin(); it != r.end(); ++it) got.push_back(it.key());
  EXPECT_EQ(got.size(), 11u);
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["status"], 200);
  EXPECT_EQ(r["body"]["status"], "healthy");
  EXPECT_TRUE(r["errorCode"].is_null() && r["errorMessage"].is_null());
  // Both id headers are present, and x-correlation-id wins over x-request-id.
  EXPECT_EQ(r["requestId"], "abc");
  EXPECT_TRUE(r["caBundlePath"].is_null());
  EXPECT_EQ(r["caCertificatesLoaded"], 0);
  EXPECT_EQ(r["caBundleErrors"], json::array());
  // This looks at the result before any conversion to sorted json: the server's own key order
  // (status, z, a) must survive, where sorting would put "a" first.
  EXPECT_EQ(health_probe_to_json(run(probe_kelvo_health(server.url("/ok"), std::nullopt,
                                                        std::vector<std::filesystem::path>{})))
                    .dump()
                    .find(R"("body":{"status":"healthy","z":1,"a":[2]})") != std::string::npos,
            true);

  r = probe(server.url("/empty"));
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["status"], 204);
  // A 2xx status is not enough for ok: the body must also parse as JSON. The status and the
  // request id are still reported with the failure.
  EXPECT_EQ(r["errorCode"], "invalid_response");
  EXPECT_EQ(r["errorMessage"],
            "La risposta non contiene JSON valido: potrebbe non essere kelvo-server");
  EXPECT_TRUE(r["body"].is_null());
  EXPECT_EQ(r["requestId"], "def");

  r = probe(server.url("/html"));
  EXPECT_EQ(r["errorCode"], "invalid_response");
  EXPECT_EQ(r["status"], 200);
  // The server sent X-REQUEST-ID in capitals, so header names are matched without regard to case.
  EXPECT_EQ(r["requestId"], "def");

  r = probe(server.url("/busy"));
  // For a status outside 2xx the code is http_status even though the body is valid JSON, and the
  // parsed body is kept for the caller.
  EXPECT_EQ(r["errorCode"], "http_status");
  EXPECT_EQ(r["errorMessage"], "Il server ha risposto con HTTP 503");
  EXPECT_EQ(r["body"], json({{"error", "starting"}}));
  EXPECT_TRUE(r["requestId"].is_null());  // an unusable correlation id does not fall back

  r = probe(server.url("/r1"));  // two redirects are followed
  EXPECT_EQ(r["ok"], true);
  r = probe(server.url("/r0"));  // a third is not
  EXPECT_EQ(r["errorCode"], "request_failed");
  EXPECT_TRUE(r["status"].is_null());

  // Text that is no URL comes back as an ordinary result with an error code, not as an exception,
  // and the input is echoed unchanged.
  r = probe("plain words");
  EXPECT_EQ(r["errorCode"], "request_failed");
  EXPECT_TRUE(r["status"].is_null());
  EXPECT_EQ(r["url"], "plain words");
}

TEST_F(HealthProbeTest, RefusedPortAndSilentListener) {
  // Words of the other classes in the URL change nothing.
  json r =
      probe(fmt::format("http://127.0.0.1:{}/dns/ssl/certificate", base::testing::free_port()));
  EXPECT_EQ(r["errorCode"], "connection_refused");
  EXPECT_TRUE(r["status"].is_null());
  EXPECT_FALSE(r["errorMessage"].get<std::string>().empty());

  HttpPeer silent(dir, {{"default", {{"hang_before_head", true}}}}, {}, "silent");
  // The requested 100 ms is raised to the minimum of 500 ms, which the lower bound on durationMs
  // shows; the upper bound shows that the 5000 ms default was not used instead.
  r = probe(silent.url("/tls-refused"), 100);
  EXPECT_EQ(r["errorCode"], "timeout");
  EXPECT_GE(r["durationMs"].get<std::uint64_t>(), 500u);
  EXPECT_LT(r["durationMs"].get<std::uint64_t>(), 5000u);
}

TEST_F(HealthProbeTest, TlsWithTheTrustedBundle) {
  base::testing::make_test_ca(dir, "kelvo");
  HttpPeer server(
      dir, {{"routes", {{{"path", "/health"}, {"replies", {{{"status", 200}, {"body", "{}"}}}}}}}},
      base::testing::tls_args(dir, "kelvo"), "tls");
  const std::string url = server.url("/health", "https");
  // The BEGIN line has no matching END, so this file exists and can be read but yields no
  // certificate.
  base::testing::write_text(dir / "broken.pem", "-----BEGIN CERTIFICATE-----\nnope\n");
  const std::filesystem::path ca = dir / "kelvo-ca.pem";

  // Candidates are tried in order until one loads. The missing file is passed over without an
  // entry, the broken one leaves one error that starts with its path, and neither keeps the third
  // from being used.
  json r = probe(url, std::nullopt, {dir / "missing.pem", dir / "broken.pem", ca});
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["caBundlePath"], ca.string());
  EXPECT_EQ(r["caCertificatesLoaded"], 1);
  ASSERT_EQ(r["caBundleErrors"].size(), 1u);
  EXPECT_TRUE(r["caBundleErrors"][0].get<std::string>().starts_with((dir / "broken.pem").string()));

  // The same server without the test CA: its certificate has no known issuer, so the handshake
  // fails before there is any HTTP status to report.
  r = probe(url);
  EXPECT_EQ(r["errorCode"], "tls") << r.dump();
  EXPECT_TRUE(r["status"].is_null());
}

}  // namespace
}  // namespace orvik::connectivity
