#pragma once
// The launcher overrides as the desktop fills them on every agent connect: the names, the
// configuration folder, the SSH server list and the askpass program of the in-process agent.
#include <tl/expected.hpp>

#include <filesystem>
#include <string>

#include "agent/common/launcher_overrides.hpp"
#include "framework/fwd.hpp"

namespace orvik::agent_host {

// The record for a resource folder (where the runtime, which doubles as the askpass program,
// is looked for). Failed lookups leave the folder fields absent and the askpass program empty.
agent::common::LauncherOverrides desktop_launcher_overrides(
    const tl::expected<std::filesystem::path, std::string>& resource_dir);

// Builds that record and stores it with set_launcher_overrides. Never fails.
void configure_agent_launcher(const tl::expected<std::filesystem::path, std::string>& resource_dir);
void configure_agent_launcher(const framework::AppHandle& app);

}  // namespace orvik::agent_host
