#pragma once
// The agent runtime executable shipped among the application's resources: where it is found,
// the command that starts it, and the start-up probe that a packaged runtime actually runs.
#include <tl/expected.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/fwd.hpp"

namespace orvik::agent_host {

// Linux executables carry no suffix, so the runtime is plain "orvik".
inline constexpr std::string_view kRuntimeExecutableName = "orvik";

// What the start-up probe passes, and how long it waits for the answer.
inline constexpr std::string_view kVersionArg = "--version";
inline constexpr std::chrono::milliseconds kVersionProbeLimit{30000};

// "L'agente locale non è incluso in questa build (cercato `orvik` nelle risorse dell'app)."
std::string runtime_missing_text();

// The places looked at below the resource folder, in order.
std::vector<std::filesystem::path> runtime_candidates(const std::filesystem::path& resource_dir);

// The first candidate whose attributes can be read (any kind of entry, links followed) and that
// is not the running program's own file, or runtime_missing_text(); a resource folder that
// cannot be had gives the same text.
tl::expected<std::filesystem::path, std::string> resolve_local_agent_binary(
    const tl::expected<std::filesystem::path, std::string>& resource_dir);
tl::expected<std::filesystem::path, std::string> resolve_local_agent_binary(
    const framework::AppHandle& app);

// How the runtime is started; callers add arguments, environment and streams.
struct LocalAgentCommand {
  std::filesystem::path program;
  std::optional<std::filesystem::path> cwd;
  std::vector<std::string> args;
};

struct LocalAgentLaunch {
  LocalAgentCommand command;
};

tl::expected<LocalAgentLaunch, std::string> local_agent_command(
    const tl::expected<std::filesystem::path, std::string>& resource_dir,
    const std::optional<std::string>& cwd);

// Runs `runtime --version` and waits for it, at most `limit` (blocking: call it from a
// blocking worker or the start-up thread). Exit code 0 passes; otherwise "Il runtime Orvik non si
// avvia dal pacchetto." with the trimmed standard error before the final period when there is
// one (and, past the limit, a note saying so).
tl::expected<void, std::string> check_packaged_runtime(
    const tl::expected<std::filesystem::path, std::string>& resource_dir,
    std::chrono::milliseconds limit = kVersionProbeLimit);

}  // namespace orvik::agent_host
