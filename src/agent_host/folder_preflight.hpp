#pragma once
// Whether a working folder can be used before an agent is pointed at it: checked from this
// process, as the in-process agent's tools will meet it (listing, a file created and removed,
// then the same through the bash tool's shell and environment), or by the agent runtime with
// its own permissions.
#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agent/hub/agent_data.hpp"
#include "agent/tools/script_staging.hpp"

namespace orvik::agent_host {

inline constexpr std::string_view kReadDeniedText =
    "L'app non può leggere la cartella selezionata. Scegline un'altra o abilita l'accesso nelle "
    "impostazioni di sistema.";
inline constexpr std::string_view kWriteDeniedText =
    "L'app non può modificare la cartella selezionata. Scegline un'altra o abilita l'accesso "
    "nelle impostazioni di sistema.";
inline constexpr std::string_view kOutsideHomeText =
    "Nella versione Flatpak l'agente lavora solo nelle cartelle della tua Home. Sposta il "
    "progetto nella Home o usa la versione AppImage.";
inline constexpr std::string_view kRuntimeUnavailableText =
    "L'agente locale non è incluso in questa build.";
inline constexpr std::string_view kInvalidCheckText =
    "L'agente locale non ha restituito una verifica valida.";
// The host this build runs on, as the answers name it.
inline constexpr std::string_view kPreflightPlatform = "linux";

struct FolderPreflight {
  bool supported = true;
  bool available = true;
  bool readable = false;
  bool writable = false;
  std::string platform{kPreflightPlatform};
  std::string cwd;
  agent::hub::WorkspaceCheckStatus reason = agent::hub::WorkspaceCheckStatus::Ready;
  std::optional<std::string> message;
};

FolderPreflight refused_preflight(std::string cwd, agent::hub::WorkspaceCheckStatus status,
                                  bool readable, std::string message);

// The bash tool's environment for a local agent child: the allowed variables of ours, without
// ORVIK_LOCAL_AGENT, then ORVIK_LOCAL_AGENT=1.
agent::tools::EnvList local_agent_child_env();

// The check from this process. The one failure is the listing task's own.
boost::asio::awaitable<tl::expected<FolderPreflight, std::string>> agent_host_preflight(
    std::string cwd, std::chrono::milliseconds shell_limit = std::chrono::seconds(15));

// The runtime's own check (`--filesystem-preflight --cwd <folder>`); every outcome is an answer.
// Blocking: for a blocking worker.
FolderPreflight agent_preflight(
    const tl::expected<std::filesystem::path, std::string>& resource_dir, std::string cwd);

}  // namespace orvik::agent_host
