/*
 * Keeps the CLI's JSON configuration files in a folder below the user's home. Changes go through
 * read, modify and atomic write under one mutex, so two threads cannot lose each other's edits.
 * The install path writes the provider record and then points the settings at it, while the update
 * path lets a callback decide whether a file is written at all. Reading falls back to an empty
 * object, so callers can add members without checking first.
 */
#include "agent/common/cli_config.hpp"

#include <nlohmann/json.hpp>

#include <mutex>

#include "base/fixed_file.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"

namespace orvik::agent::common {

namespace fs = std::filesystem;
using base::Json;

namespace {

// One writer of a configuration file at a time: an install and a settings patch both read,
// change and write settings.json.
std::mutex& config_files_lock() {
  // Guards threads of this process only, and is not recursive.
  static std::mutex lock;
  return lock;
}

Json provider_record(std::string_view appliance_address,
                     const std::optional<std::string>& organization_id) {
  // Trailing slashes go first so the join has exactly one: "host//" becomes "host/api/v1".
  std::string base_url(appliance_address);
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  base_url += "/api/v1";
  Json model = {
      {"contextWindow", 200000}, {"id", "default"},   {"input", Json::array({"text", "image"})},
      {"maxTokens", 32768},      {"name", "Zandrel"}, {"reasoning", true}};
  // An empty id counts as none, so no blank header is configured.
  if (organization_id && !organization_id->empty()) {
    model["headers"] = {{"x-organization-id", *organization_id}};
  }
  // Both key members get this same constant, the pair that scrub_cli_models_api_key looks for.
  const std::string key_env(kApiKeyEnvName);
  Json zlx = {{"api", "openai-completions"},
              {"apiKey", key_env},
              {"apiKeyEnv", key_env},
              {"baseUrl", base_url},
              {"compat", {{"supportsDeveloperRole", false}, {"supportsReasoningEffort", false}}},
              {"models", Json::array({std::move(model)})}};
  return {{"providers", {{"zlx", std::move(zlx)}}}};
}

}  // namespace

tl::expected<fs::path, std::string> cli_config_dir() {
  const fs::path home = base::home_dir();
  if (home.empty()) return tl::unexpected(std::string(kHomeDirMissing));
  return home / ".zandrel" / "agent";
}

tl::expected<fs::path, std::string> ssh_servers_path() {
  auto dir = cli_config_dir();
  if (!dir) return tl::unexpected(std::move(dir.error()));
  return *dir / "ssh.json";
}

// A file that is absent, unreadable, malformed or not an object reads as {}. The callers here hold
// config_files_lock() around this and the write that follows.
Json read_json_config_file(const fs::path& path) {
  base::remove_stale_temporaries(path);  // of a write killed mid-way
  auto text = base::read_fixed_file(path);
  if (!text) return Json::object();
  auto value = base::parse_json(*text);
  if (!value || !value->is_object()) return Json::object();
  return std::move(*value);
}

tl::expected<void, std::string> write_json_config_file(const fs::path& path, const Json& value) {
  base::AtomicWriteOptions options;
  // Read and write for the owner only.
  options.mode = 0600;
  return base::atomic_write(path, base::to_pretty(value), options);
}

// `change` runs with the lock held, so it must not call this function or
// write_cli_provider_config. When it returns false nothing is written and the result is still
// success.
tl::expected<void, std::string> update_json_config_file(const fs::path& path,
                                                        const std::function<bool(Json&)>& change) {
  std::lock_guard hold(config_files_lock());
  Json value = read_json_config_file(path);
  if (!change(value)) return {};
  return write_json_config_file(path, value);
}

tl::expected<void, std::string> create_cli_config_dir(const fs::path& dir) {
  return base::create_private_dir(dir);
}

// Null removes a member, two objects merge, and anything else replaces. With target
// {"a":1,"b":{"c":2}} and patch {"a":null,"b":{"d":3}}, "a" is erased and "b" is merged a level
// down, giving {"b":{"c":2,"d":3}}.
void merge_json_values(Json& target, const Json& patch) {
  if (!target.is_object() || !patch.is_object()) {
    target = patch;
    return;
  }
  // Json keeps its members in ascending byte order, so this walks them in that order.
  for (const auto& [name, value] : patch.items()) {
    if (value.is_null()) {
      target.erase(name);
      continue;
    }
    // A null member is no object, so the call below takes the replacing branch and a new name
    // simply receives the patch's value.
    Json& member = target[name];  // null when it was absent
    merge_json_values(member, value);
  }
}

tl::expected<fs::path, std::string> write_cli_provider_config(
    std::string_view appliance_address, const std::optional<std::string>& organization_id) {
  auto dir = cli_config_dir();
  if (!dir) return dir;
  if (auto made = create_cli_config_dir(*dir); !made) {
    return tl::unexpected("Cannot create the CLI config directory: " + made.error());
  }
  const Json models = provider_record(appliance_address, organization_id);
  // Held over the read and both writes. That is why the unlocked read and write helpers are used
  // below: update_json_config_file would take the same mutex again.
  std::lock_guard hold(config_files_lock());
  // Only three members of the settings change and the rest are kept, whereas models.json is
  // replaced whole.
  Json settings = read_json_config_file(*dir / "settings.json");
  settings["defaultProvider"] = "zlx";
  settings["defaultModel"] = "default";
  settings["enabledModels"] = Json::array({"zlx/default"});
  // Written before the settings, so they do not name a provider that models.json has yet to
  // define; if this fails, settings.json stays as it was.
  if (auto written = write_json_config_file(*dir / "models.json", models); !written) {
    return tl::unexpected("Cannot write models.json: " + written.error());
  }
  if (auto written = write_json_config_file(*dir / "settings.json", settings); !written) {
    return tl::unexpected("Cannot write settings.json: " + written.error());
  }
  return dir;
}

// Puts kApiKeyEnvName into both key members of the provider entry, replacing whatever they held.
// Errors are dropped, and a missing file is not created, because {} has no "providers" and the
// callback returns false.
void scrub_cli_models_api_key() {
  auto dir = cli_config_dir();
  if (!dir) return;
  const fs::path file = *dir / "models.json";
  (void)update_json_config_file(file, [](Json& doc) {
    auto providers = doc.find("providers");
    if (providers == doc.end() || !providers->is_object()) return false;
    auto entry = providers->find("zlx");
    if (entry == providers->end() || !entry->is_object()) return false;
    const std::string name(kApiKeyEnvName);
    auto holds_name = [&](const char* member) {
      auto it = entry->find(member);
      // The type test comes first because get<std::string>() throws on a value that is not a
      // string.
      return it != entry->end() && it->is_string() && it->get<std::string>() == name;
    };
    // Both members are already right, so the file is not rewritten.
    if (holds_name("apiKey") && holds_name("apiKeyEnv")) return false;
    (*entry)["apiKey"] = name;
    (*entry)["apiKeyEnv"] = name;
    return true;
  });
}

}  // namespace orvik::agent::common
