/*
 * Fills one record of launcher overrides from fixed names, path look-ups and the agent runtime's
 * location, then stores it through set_launcher_overrides. Each look-up stands alone, so one that
 * fails does not keep the others from being filled in.
 */
#include "agent_host/launcher_setup.hpp"

#include "agent/common/cli_config.hpp"
#include "agent_host/agent_runtime.hpp"
#include "base/text.hpp"
#include "framework/app.hpp"
#include "framework/paths.hpp"

namespace orvik::agent_host {

agent::common::LauncherOverrides desktop_launcher_overrides(
    const tl::expected<std::filesystem::path, std::string>& resource_dir) {
  agent::common::LauncherOverrides overrides;
  overrides.assistant_name = "Orvik";
  overrides.product_name = "Zandrel";
  if (auto dir = agent::common::cli_config_dir()) overrides.config_dir = std::move(*dir);
  if (auto file = agent::common::ssh_servers_path()) overrides.ssh_config_path = std::move(*file);
  // Linux file names may hold bytes that are not UTF-8, so the path passes through sanitize_utf8
  // before it is stored as text.
  auto runtime = resolve_local_agent_binary(resource_dir);
  // Present and empty when the runtime is missing: the askpass reader then falls back.
  overrides.ssh_askpass_executable = runtime ? base::sanitize_utf8(runtime->string()) : "";
  return overrides;
}

void configure_agent_launcher(
    const tl::expected<std::filesystem::path, std::string>& resource_dir) {
  agent::common::set_launcher_overrides(desktop_launcher_overrides(resource_dir));
}

void configure_agent_launcher(const framework::AppHandle& app) {
  configure_agent_launcher(app.path().resource_dir());
}

}  // namespace orvik::agent_host
