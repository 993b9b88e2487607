/*
 * Locates the runtime executable below the resource folder, prepares the command that starts it
 * and can probe that it runs. The command builder and the probe both go through the same resolver,
 * so they agree on which file is the runtime. Nothing is cached: each call looks at the disk
 * again, and failures come back as text for the user.
 */
#include "agent_host/agent_runtime.hpp"

#include <fmt/format.h>

#include <chrono>
#include <system_error>

#include "base/process.hpp"
#include "base/text.hpp"
#include "framework/app.hpp"
#include "framework/paths.hpp"

namespace orvik::agent_host {

namespace fs = std::filesystem;

std::string runtime_missing_text() {
  return fmt::format(
      "L'agente locale non è incluso in questa build (cercato `{}` nelle risorse dell'app).",
      kRuntimeExecutableName);
}

// For the folder /opt/app this gives /opt/app/resources/cli/orvik, /opt/app/cli/orvik and
// /opt/app/orvik. The order is the priority, since the resolver stops at the first match.
std::vector<fs::path> runtime_candidates(const fs::path& resource_dir) {
  const fs::path name(kRuntimeExecutableName);
  return {resource_dir / "resources" / "cli" / name, resource_dir / "cli" / name,
          resource_dir / name};
}

tl::expected<fs::path, std::string> resolve_local_agent_binary(
    const tl::expected<fs::path, std::string>& resource_dir) {
  if (resource_dir) {
    for (const fs::path& candidate : runtime_candidates(*resource_dir)) {
      std::error_code ec;
      (void)fs::status(candidate, ec);
      // The desktop program is named like the runtime and lies in the resource folder itself:
      // it is never the runtime, however it is reached (a link, a second name).
      if (!ec && !base::is_running_program(candidate)) return candidate;
    }
  }
  return tl::unexpected(runtime_missing_text());
}

tl::expected<fs::path, std::string> resolve_local_agent_binary(const framework::AppHandle& app) {
  return resolve_local_agent_binary(app.path().resource_dir());
}

// Starts no process. The arguments stay empty, and the working folder is set just when one is
// given, without a check that it exists.
tl::expected<LocalAgentLaunch, std::string> local_agent_command(
    const tl::expected<fs::path, std::string>& resource_dir,
    const std::optional<std::string>& cwd) {
  auto runtime = resolve_local_agent_binary(resource_dir);
  if (!runtime) return tl::unexpected(std::move(runtime.error()));
  LocalAgentLaunch launch;
  launch.command.program = std::move(*runtime);
  if (cwd) launch.command.cwd = fs::path(*cwd);
  return launch;
}

tl::expected<void, std::string> check_packaged_runtime(
    const tl::expected<fs::path, std::string>& resource_dir, std::chrono::milliseconds limit) {
  auto runtime = resolve_local_agent_binary(resource_dir);
  if (!runtime) return tl::unexpected(std::move(runtime.error()));
  base::ProcessSpec probe;
  probe.program = runtime->string();
  probe.args = {std::string(kVersionArg)};
  auto ran = base::run_process_blocking(std::move(probe), limit);
  if (!ran)
    return tl::unexpected(fmt::format("Impossibile avviare il runtime Orvik: {}", ran.error()));
  // Both conditions are needed, so that a probe cut off at the limit does not count as a pass.
  if (ran->success() && !ran->timed_out) return {};
  // Standard error of "boom\n" ends up as "...dal pacchetto: boom."; if the default limit also
  // passed, the reason reads "boom; `--version` non è terminato entro 30 s".
  std::string reason = base::trim_text(base::sanitize_utf8(ran->stderr_text));
  if (ran->timed_out) {
    // A runtime that never ends (a program that opens a window, say) does not hold the caller.
    reason =
        fmt::format("{}{}`{}` non è terminato entro {:g} s", reason, reason.empty() ? "" : "; ",
                    kVersionArg, static_cast<double>(limit.count()) / 1000.0);
  }
  // With nothing to quote, the sentence closes without a colon.
  if (reason.empty())
    return tl::unexpected(std::string("Il runtime Orvik non si avvia dal pacchetto."));
  return tl::unexpected(fmt::format("Il runtime Orvik non si avvia dal pacchetto: {}.", reason));
}

}  // namespace orvik::agent_host
