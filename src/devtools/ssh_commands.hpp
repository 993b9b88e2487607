#pragma once
// The user's SSH server list as the settings screen edits it (ssh.json in the CLI configuration
// folder, the file the agents read), and the connection test of one entry: one login with the
// OpenSSH client that runs a marker command. A password reaches ssh only through the agent's
// askpass hand-off (a private file in a private temporary folder, removed once ssh has ended).
#include <tl/expected.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_fwd.hpp"
#include "devtools/launcher_install.hpp"

namespace orvik::devtools {

// The stored "servers" value (an empty array when there is none).
tl::expected<base::Json, std::string> get_ssh_servers();
// Replaces the list; answers it unchanged.
tl::expected<base::Json, std::string> set_ssh_servers(const base::Json& servers);

// The next line of `rest` that is not blank and does not begin with "Warning:" once trimmed,
// trimmed; `rest` moves past it. nullopt at the end.
std::optional<std::string> next_ssh_output_line(std::string_view& rest);

struct SshTestResult {
  bool ok = false;
  std::string message;

  base::OrderedJson to_json() const;  // ok, message
};

struct SshTestSetup {
  std::string ssh_program = "ssh";
  // ssh bounds its connect by itself; this bounds the whole run (a login that hangs after it).
  std::chrono::milliseconds limit = std::chrono::seconds(60);
};

// Tries the entry; every outcome of a finished ssh run is an SshTestResult, the problems on this
// side are error texts.
boost::asio::awaitable<tl::expected<SshTestResult, std::string>> test_ssh_server(
    base::Json server, ResourceDir resources, SshTestSetup setup = {});

}  // namespace orvik::devtools
