#pragma once
// The configuration folder that the terminal agent, the terminal command and the desktop share,
// home/.zandrel/agent, and its JSON files: models.json (the provider record that points the
// agents at the user's appliance), settings.json (the user's agent settings) and ssh.json (the
// SSH server list). The desktop never writes the login token there: the provider record names
// the environment variable that carries it.
//
// Every file is written in one form (pretty JSON, two-space indent, members in ascending byte
// order of their names, no line end at the end) by atomic replacement, owner-only (0600) in an
// owner-only folder, since ssh.json holds passwords and settings.json the user's settings. A
// reader sees the old or the new file, never a cut one.
#include <tl/expected.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_fwd.hpp"

namespace orvik::agent::common {

inline constexpr std::string_view kHomeDirMissing = "Cannot resolve the home directory.";
// The environment variable that the provider record names in place of the key.
inline constexpr std::string_view kApiKeyEnvName = "ORVIK_API_KEY";
// The trusted CA bundle's file name in an agent configuration folder.
inline constexpr std::string_view kTrustedCaBundleFile = "trusted-ca-bundle.pem";

// home/.zandrel/agent, or kHomeDirMissing without a home. Only computed, never created.
tl::expected<std::filesystem::path, std::string> cli_config_dir();
// cli_config_dir()/ssh.json.
tl::expected<std::filesystem::path, std::string> ssh_servers_path();

// The file's JSON object; an empty object when the file cannot be read, is not one JSON
// document (a byte order mark included) or holds anything but an object. Never fails.
base::Json read_json_config_file(const std::filesystem::path& path);

// Writes `value` in the file form above; the error is the system's text.
tl::expected<void, std::string> write_json_config_file(const std::filesystem::path& path,
                                                       const base::Json& value);

// Reads the file, lets `change` edit the value (an empty object for a missing or broken file),
// and writes it back, with every other update of a configuration file through here held off
// meanwhile, so that two patches of one file cannot lose each other. `change` answers whether
// to write. The error is write_json_config_file's.
tl::expected<void, std::string> update_json_config_file(
    const std::filesystem::path& path, const std::function<bool(base::Json&)>& change);

// Creates the configuration folder (owner only) with its parents; the error is the system's text.
tl::expected<void, std::string> create_cli_config_dir(const std::filesystem::path& dir);

// JSON Merge Patch, except that an object the patch brings for a member that is absent or no
// object in the target keeps its null members: objects merge member by member in ascending
// name order, a null member removes the target's member, and anything else replaces the target
// by a copy of the patch.
void merge_json_values(base::Json& target, const base::Json& patch);

// Writes models.json (the provider "zlx" for `appliance_address` with every trailing "/"
// removed, plus "/api/v1", and an "x-organization-id" header when `organization_id` is not
// empty) and sets the default provider and model in settings.json, keeping its other members.
// Answers the configuration folder, or "Cannot create the CLI config directory: {}",
// "Cannot write models.json: {}", "Cannot write settings.json: {}" or kHomeDirMissing.
tl::expected<std::filesystem::path, std::string> write_cli_provider_config(
    std::string_view appliance_address, const std::optional<std::string>& organization_id);

// When models.json holds providers.zlx as an object whose apiKey and apiKeyEnv are not both
// "ORVIK_API_KEY", both are set to it and the file is written back. Every failure is silent and
// leaves the file as it was.
void scrub_cli_models_api_key();

}  // namespace orvik::agent::common
