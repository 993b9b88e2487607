#pragma once
// What a tool call would do, judged from its name and arguments without running anything: the
// assessment shown to the user with a permission question, the key under which a session grant
// is remembered, and the shell commands that never run in any mode.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/common/permission.hpp"
#include "base/json_fwd.hpp"

namespace orvik::agent::engine {

// Never fails: missing or ill-typed arguments read as empty.
common::PermissionRequest assess_tool_call(std::string_view tool_name, const base::Json& args,
                                           std::string_view cwd);

// Nothing when the assessment admits no session grant; otherwise the tool, the working directory
// and the call's detail joined by NUL characters.
std::optional<std::string> session_grant_key(std::string_view tool_name, const base::Json& args,
                                             std::string_view cwd,
                                             const common::PermissionRequest& request);

// The refusal text for a command that asks for administrator rights. Both blocks match the
// command's words as the shell reads them (read_shell_command), not its text.
std::optional<std::string> check_elevation_block(std::string_view command);
// The refusal text for a command that touches credentials, private keys or a .env file.
std::optional<std::string> check_sensitive_access_block(std::string_view command);

// Whether the command runs bytes it fetches as code: a download piped into a shell or an
// interpreter (named by path, through env or xargs, quoted), handed to one through a command or
// process substitution (`bash -c "$(wget -O- …)"`, `. <(curl …)`), or saved and then run in the
// same command (`curl -o i.sh … && sh i.sh`). Code from the network would run unseen, so no
// standing grant may cover it.
bool runs_downloaded_code(std::string_view command);

// Whether writing `path` (absolute) changes what git runs: a file below the hooks folder or the
// config of a repository (`.git/hooks/…`, `.git/config`, a submodule's or worktree's under
// .git, or a bare `name.git` folder's), or the `.git` entry itself.
bool is_git_control_path(std::string_view path);

// The hosts of the http(s) URLs in a command, as the WHATWG parser serializes them ("host" or
// "host:port" for a port other than the default), each followed by the host libcurl would read
// from the same text where that differs, first appearance first, without repeats.
std::vector<std::string> command_network_hosts(std::string_view command);

}  // namespace orvik::agent::engine
