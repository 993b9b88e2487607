#pragma once
// The terminal agent's configuration folder as the desktop sees it: where it is, where its SSH
// server list is, and keeping the login key out of its models.json.
#include <tl/expected.hpp>

#include <filesystem>
#include <string>
#include <string_view>

namespace orvik::agent_host {

// The environment variable that the provider entry names in place of the key.
inline constexpr std::string_view kApiKeyEnvName = "ORVIK_API_KEY";

// cli_config_dir()/ssh.json (agent/common/paths.hpp).
tl::expected<std::filesystem::path, std::string> ssh_servers_path();

// When models.json holds providers.zlx as an object whose apiKey and apiKeyEnv are not both
// "ORVIK_API_KEY", both are set to it and the file is written back. Every failure is silent and
// leaves the file as it was.
void scrub_cli_models_api_key();

}  // namespace orvik::agent_host
