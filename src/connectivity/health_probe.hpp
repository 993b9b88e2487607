#pragma once
// Whether a URL answers like a healthy appliance: one GET with a bounded time, the program's
// trusted CA bundle added to the client's roots, and a record that says what happened.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::base {
struct HttpError;
}

namespace orvik::connectivity {

struct HealthProbeResult {
  bool ok = false;
  std::string url;
  std::optional<std::uint16_t> status;
  std::uint64_t duration_ms = 0;
  std::optional<std::string> body;  // the parsed JSON body, as compact JSON text
  std::optional<std::string> error_code;
  std::optional<std::string> error_message;
  std::optional<std::string> request_id;
  std::optional<std::string> ca_bundle_path;
  std::uint64_t ca_certificates_loaded = 0;
  std::vector<std::string> ca_bundle_errors;
};

// The eleven camelCase keys in declared order.
nlohmann::ordered_json health_probe_to_json(const HealthProbeResult& result);

// The request's time limit: 5000 ms when none is given, else the value held to 500..30000.
std::chrono::milliseconds probe_time_limit(std::optional<std::uint64_t> timeout_ms);

// "timeout", "dns", "tls", "connection_refused", "network" or "request_failed", from what the
// client reports about the error (never from words in the URL it names).
std::string_view classify_probe_error(const base::HttpError& error);

// The probe with the CA bundle candidates of the application `identifier`.
boost::asio::awaitable<HealthProbeResult> probe_kelvo_health(std::string url,
                                                             std::optional<std::uint64_t> timeout,
                                                             std::string identifier);
// The same over a given candidate list.
boost::asio::awaitable<HealthProbeResult> probe_kelvo_health(
    std::string url, std::optional<std::uint64_t> timeout,
    std::vector<std::filesystem::path> candidates);

}  // namespace orvik::connectivity
