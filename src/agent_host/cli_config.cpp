#include "agent_host/cli_config.hpp"

#include <nlohmann/json.hpp>

#include "agent/common/paths.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/json_reader.hpp"

namespace orvik::agent_host {

namespace fs = std::filesystem;
using agent::common::cli_config_dir;

tl::expected<fs::path, std::string> ssh_servers_path() {
  auto dir = cli_config_dir();
  if (!dir) return tl::unexpected(std::move(dir.error()));
  return *dir / "ssh.json";
}

void scrub_cli_models_api_key() {
  auto dir = cli_config_dir();
  if (!dir) return;
  const fs::path file = *dir / "models.json";
  auto text = base::read_file(file);
  if (!text) return;
  // Declared order, so that the file keeps its shape apart from the two members; read with the
  // strict reader's rules (nesting limit, number kinds) like every other outside JSON.
  auto parsed = base::json::read_document<base::OrderedJson>(*text);
  if (!parsed || !parsed->is_object()) return;
  base::OrderedJson doc = std::move(*parsed);
  auto providers = doc.find("providers");
  if (providers == doc.end() || !providers->is_object()) return;
  auto entry = providers->find("zlx");
  if (entry == providers->end() || !entry->is_object()) return;
  const std::string name(kApiKeyEnvName);
  auto holds_name = [&](const char* member) {
    auto it = entry->find(member);
    return it != entry->end() && it->is_string() && it->get<std::string>() == name;
  };
  if (holds_name("apiKey") && holds_name("apiKeyEnv")) return;
  (*entry)["apiKey"] = name;
  (*entry)["apiKeyEnv"] = name;
  (void)base::atomic_write_json(file, doc);
}

}  // namespace orvik::agent_host
