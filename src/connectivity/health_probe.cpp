/*
 * Sends one GET to a server and turns the outcome into a result record. Both public overloads wrap
 * their way of loading the CA bundle in a function and hand it to `probe`, which loads the bundle,
 * builds the client from it, sends the request and judges the response. A failure to build the
 * client, to get a response or to get acceptable content becomes an error code and message in the
 * record. Only a 2xx response whose body parses as JSON counts as ok.
 */
#include "connectivity/health_probe.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <utility>

#include "base/async/runtime.hpp"
#include "base/http.hpp"
#include "base/json.hpp"
#include "base/json_reader.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "connectivity/json_text.hpp"
#include "trust/trusted_ca.hpp"

namespace orvik::connectivity {

namespace log = base::log;

namespace {

constexpr std::string_view kProbeLogTarget = "app_core";
constexpr long kMaxRedirects = 2;  // three URLs requested at most
constexpr std::string_view kNoJson =
    "La risposta non contiene JSON valido: potrebbe non essere kelvo-server";

using SteadyClock = std::chrono::steady_clock;

// Measured on the steady clock, so a change of the system time cannot distort it.
std::uint64_t elapsed_ms(SteadyClock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count());
}

// The first value of the header, when every byte of it is visible ASCII or a tab.
std::optional<std::string> request_id(const base::HttpHeaders& headers) {
  // x-correlation-id wins whenever it is present: if its value is unusable the result is empty,
  // and x-request-id is not tried.
  const std::string* value = base::find_header(headers, "x-correlation-id");
  if (value == nullptr) value = base::find_header(headers, "x-request-id");
  if (value == nullptr) return std::nullopt;
  const bool usable = std::all_of(value->begin(), value->end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 32 && b <= 126);
  });
  // An empty header value passes the test, since all_of holds for no characters, and comes back as
  // an empty string.
  if (!usable) return std::nullopt;
  return *value;
}

// One line for the log, with "none" for what is missing; the errors "a" and "b" are joined as "a |
// b".
std::string tls_summary(const trust::CaBundleLoad& load) {
  std::string errors = "none";
  if (!load.ca_bundle_errors.empty())
    errors = fmt::format("{}", fmt::join(load.ca_bundle_errors, " | "));
  return fmt::format("ca_bundle={} ca_certificates_loaded={} ca_bundle_errors={}",
                     load.ca_bundle_path.value_or("none"), load.ca_certificates_loaded, errors);
}

// The record for a probe that got no response: status, body and request id keep their defaults.
// The caller adds duration_ms, because the start time is known only there.
HealthProbeResult failed(std::string url, const trust::CaBundleLoad& load, std::string code,
                         std::string message) {
  HealthProbeResult r;
  r.url = std::move(url);
  r.error_code = std::move(code);
  r.error_message = std::move(message);
  r.ca_bundle_path = load.ca_bundle_path;
  r.ca_certificates_loaded = load.ca_certificates_loaded;
  r.ca_bundle_errors = load.ca_bundle_errors;
  return r;
}

boost::asio::awaitable<HealthProbeResult> probe(std::string url,
                                                std::optional<std::uint64_t> timeout,
                                                std::function<trust::CaBundleLoad()> load_bundle) {
  // Taken before the CA bundle is loaded, so duration_ms includes that work while `limit` covers
  // only the request. A 200 ms load and a request that runs for 5000 ms report about 5200.
  const SteadyClock::time_point start = SteadyClock::now();
  const std::chrono::milliseconds limit = probe_time_limit(timeout);
  // The candidates are files: read on the blocking pool.
  const trust::CaBundleLoad load = co_await base::async::run_blocking(std::move(load_bundle));
  const std::string tls = tls_summary(load);
  // Bundle errors raise the log level but do not stop the probe.
  log::write(load.ca_bundle_errors.empty() ? log::Level::Debug : log::Level::Warn, kProbeLogTarget,
             "health_probe tls " + tls);

  auto client = base::HttpClient::build(load.builder);
  if (!client) {
    log::warn(kProbeLogTarget, fmt::format("health_probe client_error url={} error={} tls {}", url,
                                           client.error(), tls));
    HealthProbeResult r = failed(url, load, "client_error", client.error());
    r.duration_ms = elapsed_ms(start);
    co_return r;
  }
  log::debug(kProbeLogTarget, "health_probe start url=" + url);
  base::HttpRequest request("GET", url);
  request.total_timeout = limit;
  auto response = co_await client->send(std::move(request));
  // Reached when there is no HTTP response at all; a response with status 500 goes on to the code
  // below.
  if (!response) {
    const std::string code(classify_probe_error(response.error()));
    const std::string text = response.error().text();
    log::warn(kProbeLogTarget,
              fmt::format("health_probe failed url={} code={} duration_ms={} error={} tls {}", url,
                          code, elapsed_ms(start), text, tls));
    HealthProbeResult r = failed(url, load, code, text);
    r.duration_ms = elapsed_ms(start);
    co_return r;
  }

  HealthProbeResult r;
  r.url = url;
  r.status = static_cast<std::uint16_t>(response->status);
  r.request_id = request_id(response->headers);
  r.ca_bundle_path = load.ca_bundle_path;
  r.ca_certificates_loaded = load.ca_certificates_loaded;
  r.ca_bundle_errors = load.ca_bundle_errors;
  auto body = base::json::read_document<base::OrderedJson>(base::sanitize_utf8(response->body));
  // Kept whatever the status, so the JSON details of an error response reach the caller too.
  if (body) r.body = base::to_compact(*body);
  const bool success = response->status >= 200 && response->status <= 299;
  // 200 with JSON is ok, 200 with an HTML page is "invalid_response", and 404 is "http_status"
  // even when its body is JSON.
  if (success && body) {
    r.ok = true;
  } else if (success) {
    r.error_code = "invalid_response";
    r.error_message = std::string(kNoJson);
  } else {
    r.error_code = "http_status";
    r.error_message = fmt::format("Il server ha risposto con HTTP {}", response->status);
  }
  const std::string finish =
      fmt::format("health_probe finish url={} status={} ok={} duration_ms={} request_id={}", url,
                  response->status, r.ok, elapsed_ms(start), r.request_id.value_or("-"));
  // The TLS summary is added only for a failed probe, where it may help to explain the result.
  if (r.ok) {
    log::debug(kProbeLogTarget, finish);
  } else {
    log::warn(kProbeLogTarget, finish + " tls " + tls);
  }
  r.duration_ms = elapsed_ms(start);
  co_return r;
}

// The redirect limit goes in before the bundle is loaded, because the client is built from the
// builder that the load returns.
base::HttpClientConfig probe_client_config() {
  base::HttpClientConfig config;
  config.max_redirects = kMaxRedirects;
  return config;
}

}  // namespace

std::chrono::milliseconds probe_time_limit(std::optional<std::uint64_t> timeout_ms) {
  if (!timeout_ms) return std::chrono::milliseconds(5000);
  // 0 and 100 both become 500, and 60000 becomes 30000; only an absent value gets the default of
  // 5000.
  return std::chrono::milliseconds(std::clamp<std::uint64_t>(*timeout_ms, 500, 30000));
}

std::string_view classify_probe_error(const base::HttpError& error) {
  // Decided by the kind of failure the client met, not by searching the error's text: that text
  // names the URL, and a host called "ssl-gateway" or "dns1" would otherwise decide the class.
  switch (error.kind) {
    case base::HttpErrorKind::Timeout:
      return "timeout";
    case base::HttpErrorKind::Tls:
      return "tls";
    case base::HttpErrorKind::Connect:
    case base::HttpErrorKind::Proxy:
      // Name resolution is tested before the system error, so a failed lookup is "dns" whatever
      // os_error holds. Proxy failures share these codes: a proxy that refuses the connection also
      // gives "connection_refused".
      if (error.name_not_resolved) return "dns";
      if (error.os_error == ECONNREFUSED) return "connection_refused";
      if (error.os_error == ETIMEDOUT) return "timeout";
      return "network";
    default:
      return "request_failed";
  }
}

// Every key is written on each call, with null for an absent value, and ordered_json keeps them in
// the order written here.
nlohmann::ordered_json health_probe_to_json(const HealthProbeResult& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["ok"] = r.ok;
  j["url"] = r.url;
  j["status"] = r.status ? nlohmann::ordered_json(*r.status) : nlohmann::ordered_json(nullptr);
  j["durationMs"] = r.duration_ms;
  j["body"] = nullptr;
  if (r.body) {
    // The record holds the body as compact text, so it is parsed again to be sent as JSON and not
    // as a quoted string. Text that does not parse leaves null.
    if (auto body = base::json::read_document<base::OrderedJson>(*r.body)) j["body"] = *body;
  }
  j["errorCode"] = text_or_null(r.error_code);
  j["errorMessage"] = text_or_null(r.error_message);
  j["requestId"] = text_or_null(r.request_id);
  j["caBundlePath"] = text_or_null(r.ca_bundle_path);
  j["caCertificatesLoaded"] = r.ca_certificates_loaded;
  j["caBundleErrors"] = r.ca_bundle_errors;
  return j;
}

boost::asio::awaitable<HealthProbeResult> probe_kelvo_health(std::string url,
                                                             std::optional<std::uint64_t> timeout,
                                                             std::string identifier) {
  // Named: g++ 12 destroys a lambda made inside a co_await expression twice.
  std::function<trust::CaBundleLoad()> load = [identifier = std::move(identifier)] {
    // Runs later, on the blocking pool, so the lambda owns its copy of the identifier.
    return trust::load_ca_bundle_for_client(probe_client_config(), identifier);
  };
  co_return co_await probe(std::move(url), timeout, std::move(load));
}

// Takes the bundle paths to try from the caller in place of an application identifier; everything
// after the load is the same.
boost::asio::awaitable<HealthProbeResult> probe_kelvo_health(
    std::string url, std::optional<std::uint64_t> timeout,
    std::vector<std::filesystem::path> candidates) {
  std::function<trust::CaBundleLoad()> load = [candidates = std::move(candidates)] {
    return trust::load_ca_bundle_for_client(probe_client_config(), candidates);
  };
  co_return co_await probe(std::move(url), timeout, std::move(load));
}

}  // namespace orvik::connectivity
