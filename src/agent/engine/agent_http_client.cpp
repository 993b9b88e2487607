#include "agent/engine/agent_http_client.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <system_error>

#include "agent/common/cli_config.hpp"
#include "agent/common/paths.hpp"
#include "base/fixed_file.hpp"
#include "base/fs.hpp"

namespace orvik::agent::engine {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCaVariables[] = {"ORVIK_CA_BUNDLE", "NODE_EXTRA_CA_CERTS",
                                             "SSL_CERT_FILE", "ZANDREL_CA_BUNDLE"};

std::optional<std::string> read_bundle(const fs::path& path) {
  // A regular file only: a FIFO or a device would block the read or never end.
  auto bytes = base::read_fixed_file(path, kMaxCaBundleBytes);
  if (!bytes) return std::nullopt;
  // One or more certificate blocks and nothing that fails to parse, as the client reads them.
  if (!base::count_pem_certificates(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace

std::vector<fs::path> ca_bundle_candidates() {
  std::vector<fs::path> out;
  auto add = [&](fs::path p) {
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(p));
  };
  std::span<const std::string_view> names(kCaVariables);
  while (auto value = common::first_set_env_var(names)) add(fs::path(*value));
  for (const auto& dir : common::agent_config_dir()) {
    add(dir / common::kTrustedCaBundleFile);
    add(dir / "system-ca-bundle.pem");
  }
  // Where the desktop imports the trusted CA, also when $ORVIK_CONFIG_DIR or the app selector
  // points the agent's own settings elsewhere.
  if (auto dir = common::cli_config_dir()) add(*dir / common::kTrustedCaBundleFile);
  return out;
}

base::HttpClient build_agent_http_client() {
  base::HttpClientConfig config;
  config.user_agent = std::string(kAgentUserAgent);
  for (const auto& candidate : ca_bundle_candidates()) {
    if (auto pem = read_bundle(candidate)) config.extra_root_pems.push_back(std::move(*pem));
  }
  auto client = base::HttpClient::build(std::move(config));
  if (client) return std::move(*client);
  return base::HttpClient();
}

const base::HttpClient& shared_http_client() {
  static const base::HttpClient client = build_agent_http_client();
  return client;
}

}  // namespace orvik::agent::engine
