/*
 * Reads and patches settings.json in the folder that cli_config_dir names; the folder is looked up
 * on each call, no state is kept between calls, and only patching creates the folder.
 */
#include "devtools/cli_settings.hpp"

#include <nlohmann/json.hpp>

#include "agent/common/cli_config.hpp"
#include "base/json.hpp"

namespace orvik::devtools {

namespace common = agent::common;
using base::Json;

tl::expected<Json, std::string> get_cli_settings() {
  auto dir = common::cli_config_dir();
  if (!dir) return tl::unexpected(std::move(dir.error()));
  return common::read_json_config_file(*dir / "settings.json");
}

tl::expected<Json, std::string> set_cli_settings(const Json& patch) {
  auto dir = common::cli_config_dir();
  if (!dir) return tl::unexpected(std::move(dir.error()));
  if (auto made = common::create_cli_config_dir(*dir); !made) {
    return tl::unexpected("Cannot create the CLI config directory: " + made.error());
  }
  Json merged;
  auto written = common::update_json_config_file(*dir / "settings.json", [&](Json& current) {
    common::merge_json_values(current, patch);
    // The callback's value is copied out so that the answer is what was written, patch and
    // untouched members together.
    merged = current;
    return true;
  });
  if (!written) return tl::unexpected("Cannot write settings.json: " + written.error());
  return merged;
}

}  // namespace orvik::devtools
