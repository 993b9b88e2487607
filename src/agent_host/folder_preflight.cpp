/*
 * Answers whether a working folder can be used, in two separate ways that both fill a
 * FolderPreflight. The in-process check goes from a plain rule to real trials: the Flatpak home
 * limit, a probe on the blocking pool, then a file made through the shell, and the first refusal
 * ends it. The runtime check starts the agent binary as a child and turns the JSON on its standard
 * output into the same kind of answer. Neither keeps state between calls.
 */
#include "agent_host/folder_preflight.hpp"

#include <fmt/format.h>

#include <exception>
#include <system_error>
#include <utility>

#include "agent/tools/command_runner.hpp"
#include "agent/tools/folder_probes.hpp"
#include "agent/tools/shell_detect.hpp"
#include "agent_host/agent_runtime.hpp"
#include "base/async/runtime.hpp"
#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/process.hpp"

namespace orvik::agent_host {

namespace fs = std::filesystem;
using agent::hub::WorkspaceCheckStatus;

namespace {

constexpr std::chrono::milliseconds kRuntimeCheckLimit{60000};

// The reason keeps its default Ready and the message stays absent.
FolderPreflight ready_preflight(std::string cwd) {
  FolderPreflight out;
  out.readable = true;
  out.writable = true;
  out.cwd = std::move(cwd);
  return out;
}

// Proves that a command started as the bash tool starts its commands can create a file here.
boost::asio::awaitable<bool> shell_write_probe(const std::string& cwd,
                                               std::chrono::milliseconds limit) {
  // A fresh name for each probe, so that it meets no file of the user's and two checks of one
  // folder do not collide.
  const std::string name = ".orvik-shell-check-" + base::uuid_v4_simple();
  const auto& shell = agent::tools::detect_shell();
  // Only POSIX shells run on this host (see detect_shell).
  std::vector<std::string> args = {"-c", fmt::format("touch '{0}' && rm -f '{0}'", name)};
  auto command = agent::tools::spawn_host_command(shell.program, std::move(args), cwd,
                                                  {local_agent_child_env(), {}});
  // The token is new and shared with nobody, so only the command's own end or the limit stops the
  // wait.
  auto running = agent::tools::run_host_command(
      std::move(command), static_cast<double>(limit.count()), base::async::CancellationToken());
  const agent::tools::CommandOutcome outcome = co_await std::move(running);
  std::error_code ec;
  // Normally the shell has removed the file already; this covers a command stopped between touch
  // and rm. The error is ignored because the outcome above decides the answer.
  fs::remove(fs::path(cwd) / name, ec);
  // The && makes exit code 0 mean that both touch and rm worked, so a folder where files can be
  // created but not deleted fails too.
  co_return !outcome.spawn_error && !outcome.timed_out && outcome.exit_code == 0;
}

// For a check that gave no verdict: readable and writable stay false, while available stays true
// because the runtime was found.
FolderPreflight check_failed(std::string cwd, std::string message) {
  FolderPreflight out;
  out.cwd = std::move(cwd);
  out.reason = WorkspaceCheckStatus::CheckFailed;
  out.message = std::move(message);
  return out;
}

}  // namespace

FolderPreflight refused_preflight(std::string cwd, WorkspaceCheckStatus status, bool readable,
                                  std::string message) {
  FolderPreflight out;
  out.readable = readable;
  out.writable = false;
  out.cwd = std::move(cwd);
  out.reason = status;
  out.message = std::move(message);
  return out;
}

agent::tools::EnvList local_agent_child_env() {
  agent::tools::EnvList env = agent::tools::allowed_environment();
  // Stripped before the append below, so that the list carries ORVIK_LOCAL_AGENT once, with our
  // value.
  agent::tools::strip_local_agent_env(env);
  env.emplace_back("ORVIK_LOCAL_AGENT", "1");
  return env;
}

boost::asio::awaitable<tl::expected<FolderPreflight, std::string>> agent_host_preflight(
    std::string cwd, std::chrono::milliseconds shell_limit) {
  // Decided before anything touches the folder, so the readable=false here is not a measured
  // result.
  if (agent::tools::flatpak_folder_outside_home(cwd)) {
    co_return refused_preflight(std::move(cwd), WorkspaceCheckStatus::OutsideHome, false,
                                std::string(kOutsideHomeText));
  }
  agent::tools::FolderAccess access;
  std::string failure;
  try {
    // The job takes its own copy of cwd, since the answers below still need the string.
    auto probing =
        base::async::run_blocking([cwd] { return agent::tools::probe_dir_writable(cwd); });
    access = co_await std::move(probing);
  } catch (const std::exception& e) {
    // The fixed prefix makes this text non-empty, so the test below is true exactly when the probe
    // threw.
    failure = fmt::format("Verifica della cartella non riuscita: {}", e.what());
  }
  if (!failure.empty()) co_return tl::unexpected(std::move(failure));
  if (!access.readable) {
    co_return refused_preflight(std::move(cwd), WorkspaceCheckStatus::ReadDenied, false,
                                std::string(kReadDeniedText));
  }
  if (!access.writable) {
    co_return refused_preflight(std::move(cwd), WorkspaceCheckStatus::WriteDenied, true,
                                std::string(kWriteDeniedText));
  }
  // The shell may fail where the direct probe passed. A shell that cannot start, a timeout and a
  // non-zero exit code all end as WriteDenied.
  auto probing = shell_write_probe(cwd, shell_limit);
  if (!co_await std::move(probing)) {
    co_return refused_preflight(std::move(cwd), WorkspaceCheckStatus::WriteDenied, true,
                                std::string(kWriteDeniedText));
  }
  co_return ready_preflight(std::move(cwd));
}

FolderPreflight agent_preflight(const tl::expected<fs::path, std::string>& resource_dir,
                                std::string cwd) {
  if (!resolve_local_agent_binary(resource_dir)) {
    FolderPreflight out;
    out.available = false;
    out.cwd = std::move(cwd);
    out.reason = WorkspaceCheckStatus::RuntimeUnavailable;
    out.message = std::string(kRuntimeUnavailableText);
    return out;
  }
  auto launch = local_agent_command(resource_dir, std::nullopt);
  if (!launch) return check_failed(std::move(cwd), std::move(launch.error()));
  base::ProcessSpec spec;
  spec.program = launch->command.program.string();
  // cwd is copied into the arguments, which leaves it free to be moved into the answer later.
  spec.args = {"--filesystem-preflight", "--cwd", cwd};
  // Bounded, so that a runtime that hangs cannot hold a blocking worker for good; its answer
  // then is no valid check.
  auto ran = base::run_process_blocking(std::move(spec), kRuntimeCheckLimit);
  if (!ran) {
    return check_failed(std::move(cwd), fmt::format("Impossibile verificare i permessi di {}: {}",
                                                    "Orvik", ran.error()));
  }
  auto value = base::parse_json(ran->stdout_text);
  if (!value) return check_failed(std::move(cwd), std::string(kInvalidCheckText));
  // Anything but a boolean true under the key counts as false. Thus {"readable":true} alone ends
  // as WriteDenied, and an array ends as ReadDenied.
  auto flag = [&](const char* key) {
    if (!value->is_object()) return false;
    auto it = value->find(key);
    return it != value->end() && it->is_boolean() && it->get<bool>();
  };
  FolderPreflight out;
  out.cwd = std::move(cwd);
  out.readable = flag("readable");
  out.writable = flag("writable");
  // Reading is judged first: readable false with writable true gives ReadDenied, though the answer
  // still carries writable as true.
  if (!out.readable) {
    out.reason = WorkspaceCheckStatus::ReadDenied;
    out.message = std::string(kReadDeniedText);
  } else if (!out.writable) {
    out.reason = WorkspaceCheckStatus::WriteDenied;
    out.message = std::string(kWriteDeniedText);
  }
  return out;
}

}  // namespace orvik::agent_host
