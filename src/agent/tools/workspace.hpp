#pragma once
// The workspace path guard: every path a file or search tool receives passes here before
// anything is read or written. It keeps the agent inside the folder the user selected, away from
// credentials and from the agent's own control files, and refuses paths that leave the
// workspace through a symbolic link.
//
// Linux paths are case-sensitive: containment compares the exact bytes of each component, so a
// workspace /w/proj never admits /w/PROJ. Drive letters, UNC and extended-length forms do not
// exist here. A path is inside when it lies in the workspace as written or by its real location,
// so a workspace opened through a symbolic link works from either side of the link.
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "agent/common/paths.hpp"

namespace orvik::agent::tools {

inline constexpr std::string_view kEmptyPathText = "path must not be empty.";
inline constexpr std::string_view kOutsideWorkspaceText =
    "path is outside the selected workspace: ";
inline constexpr std::string_view kCredentialText =
    "access to credential or private-key files is blocked: ";
inline constexpr std::string_view kSymlinkEscapeText =
    "path escapes the selected workspace through a symlink: ";

struct PathGuardOptions {
  // Used when the path argument is empty after trimming.
  std::optional<std::string> default_path;
  // True when the target may not exist yet (a file about to be created).
  bool allow_missing = false;
};

// The absolute, lexically normalized path, or the failure text the tool reports. A component
// written as the tools show a name that needs quoting names that file (common/shown_names.hpp);
// the path returned keeps bytes that are not UTF-8, so it is for the file system, not for text.
tl::expected<std::string, std::string> resolve_workspace_path(std::string_view path,
                                                              std::string_view cwd,
                                                              std::string_view workspace_root,
                                                              const PathGuardOptions& options);

// Absolute and lexically normalized; no file-system access ("." dropped, ".." removes the name
// before it, never the root). A relative base is taken against the process's current folder.
std::string resolve_path(const std::optional<std::string>& base, std::string_view path);

// The containment test and the real paths are the agent's shared ones.
using common::is_within_workspace_real;
using common::path_is_within;
using common::real_or_nearest;
using common::real_path;

// The canonical form of the resolved workspace root; the resolved root when it cannot be
// resolved on disk.
std::string real_workspace_root(std::string_view workspace_root);

// Files that hold credentials or private keys (.env files, key files, .ssh, .aws, ...).
bool is_credential_path(std::string_view path);

// What no tool may touch: a credential path or one of the agent's control files.
bool is_denied_path(std::string_view path);

// The agent's own control files wherever its folders are configured to be: allowlist.json,
// settings.json, ssh.json, active.json and the CA bundles in the agent's configuration, harness
// and selector folders, the configured SSH servers file, every saved session under the harness
// folder, and the program's own trust and network settings (common::program_settings_files).
// Writing them would let the agent grant itself permissions, rewrite a saved session, trust a
// certificate or change where the program's traffic goes. `path` is absolute and normalized.
// Reads the environment at each call.
bool is_agent_control_path(std::string_view path);

}  // namespace orvik::agent::tools
