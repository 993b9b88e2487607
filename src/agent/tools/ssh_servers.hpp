#pragma once
// The user's remote servers, as the settings screen keeps them in ssh.json: where the file is
// looked for, how one entry is read, how the server name the model passes finds an entry, and
// the system-prompt section that lists them. Nothing is cached and nothing here fails: every
// caller reads the file afresh, and an unusable file gives an empty list.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.hpp"

namespace orvik::agent::tools {

struct SshServer {
  std::string name;  // as written; not blank once trimmed
  std::string host;  // the same
  std::optional<std::string> port;
  std::optional<std::string> id;
  std::optional<std::string> user;
  std::optional<std::string> identity_file;
  std::optional<std::string> password;
  std::optional<std::string> notes;

  bool operator==(const SshServer&) const = default;
};

struct SshServerLookup {
  std::optional<SshServer> found;
  // Without a match: empty when nothing matched, two or more for an ambiguous name.
  std::vector<SshServer> candidates;
};

// One entry of the file; nullopt when it is not an object or its name or host is blank.
std::optional<SshServer> read_ssh_server(const base::Json& entry);

// The ssh.json paths to try, in order.
std::vector<std::filesystem::path> ssh_config_candidates();
// The list of the first usable file among `paths` (empty when none is).
std::vector<SshServer> load_ssh_servers_from(const std::vector<std::filesystem::path>& paths);

// Exact name or id first, then the loose alias rules.
SshServerLookup resolve_ssh_server(const std::vector<SshServer>& servers, std::string_view name);
// Lower-cased, NFKD, only a-z and 0-9 kept, other runs between them one space.
std::string ssh_server_alias(std::string_view text);
// "Prod (deploy@10.0.0.5:2222)".
std::string describe_ssh_server(const SshServer& server);
// The "# Remote servers (SSH)" section, empty for an empty list.
std::string ssh_prompt_section(const std::vector<SshServer>& servers);

}  // namespace orvik::agent::tools
