#pragma once
// The persistent allowlist: allowlist.json in the allowlist folder, one entry per workspace
// (keyed by the workspace's project key) with the tools allowed for good and the bash command
// prefixes that run without asking. Also the two command rules of the gate: the few harmless
// commands that never need approval, and the word-wise prefix match of stored bash prefixes.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "base/json_fwd.hpp"

namespace orvik::agent::engine {

inline constexpr std::string_view kAllowlistFileName = "allowlist.json";

struct AllowlistEntry {
  std::vector<std::string> tools;
  std::vector<std::string> bash_prefixes;

  bool operator==(const AllowlistEntry&) const = default;
};

// The key of a workspace folder in allowlist.json.
std::string allowlist_workspace_key(std::string_view workspace);

// The file's root object. A missing file and a value that is not an object give an empty
// object; a file that cannot be read or is not JSON is an error, so that a save never replaces
// grants it could not see.
tl::expected<base::Json, std::string> read_allowlist_file(const std::filesystem::path& folder);

// The workspace's lists: only non-empty strings count. Any problem with the file means no
// grants.
AllowlistEntry load_allowlist_entry(std::string_view workspace,
                                    const std::filesystem::path& folder);

// Adds the grant to the workspace's entry and rewrites the file in one step (the folder is
// created when missing). Saves within the process are serialized, so two grants saved at the
// same moment both survive. Fails, leaving the old file, when it cannot be read or written.
tl::expected<void, std::string> save_allowlist_grant(std::string_view workspace,
                                                     const std::optional<std::string>& tool_name,
                                                     const std::optional<std::string>& bash_prefix,
                                                     const std::filesystem::path& folder);

// True when the command, free of shell metacharacters and "$(", starts with all the words of one
// non-empty prefix (exact, case-sensitive).
bool match_bash_prefix_grant(std::string_view command, const std::vector<std::string>& prefixes);

// The harmless commands: pwd; npm or node with --version or -v; git branch with listing options.
bool is_read_only_command(std::string_view command);

}  // namespace orvik::agent::engine
