#pragma once
// The one HTTP client of the agent (model streaming, token counting, model lookups, the
// appliance assistant): the program's HTTP client with the agent's user agent and, on top of
// the system roots, the certificates of the known CA bundle files.
#include <filesystem>
#include <string_view>
#include <vector>

#include "base/http.hpp"

namespace orvik::agent::engine {

inline constexpr std::string_view kAgentUserAgent = "orvik-agent/0.1.0";
// A candidate bundle larger than this is not read.
inline constexpr std::uintmax_t kMaxCaBundleBytes = 2 * 1024 * 1024;

// The bundle files to read, in order, without duplicates: $ORVIK_CA_BUNDLE,
// $NODE_EXTRA_CA_CERTS, $SSL_CERT_FILE, $ZANDREL_CA_BUNDLE (each when set and not blank,
// trimmed), then trusted-ca-bundle.pem and system-ca-bundle.pem in each agent configuration
// folder, then the trusted CA bundle the desktop imports (in common::cli_config_dir()).
std::vector<std::filesystem::path> ca_bundle_candidates();

// A new client as described above; a candidate that is missing, not a regular file, too large,
// unreadable or not a PEM bundle of certificates adds nothing. Never fails: when the client
// cannot be built with the added roots, the plain default client comes back.
base::HttpClient build_agent_http_client();

// The process-wide client, built on first use (environment and files are read then only).
const base::HttpClient& shared_http_client();

}  // namespace orvik::agent::engine
