#pragma once
// One command line of the user's shell, run on this machine for the frontend, and the probe that
// tells beforehand whether commands can run in a folder at all. The command goes to /bin/sh -c
// (what cmd /C is elsewhere). A run ends when the shell exits: what the command left running in
// the background is killed with the shell's process group then, as it is when a run outlives its
// time limit. Only a bounded part of each output is kept in memory.
#include <tl/expected.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/json_fwd.hpp"

namespace orvik::devtools {

inline constexpr std::uint64_t kDefaultShellTimeoutMs = 30000;
inline constexpr std::size_t kShellOutputLimit = 50000;

// What the runner and the probe start. Tests bring their own shell and bounds.
struct ShellSetup {
  std::string shell = "/bin/sh";
  std::string switch_arg = "-c";
  // The probe's command line: a builtin, so that it only shows the shell can start.
  std::string probe_command = "true";
  std::chrono::milliseconds probe_limit = std::chrono::seconds(10);
  // Bytes read and kept of each output; what follows is read and dropped. Above the answer's
  // limit, so that a cut answer is always marked as cut.
  std::size_t output_cap = 64 * 1024;
};

// The text decoded as UTF-8 (invalid sequences as U+FFFD); above kShellOutputLimit bytes, cut on
// a character boundary and followed by "...\n[output truncated at 50000 chars]".
std::string shell_output_text(std::string_view bytes);

// The runner's answer {exitCode, stderr, stdout, success}, or one of its Italian error texts.
boost::asio::awaitable<tl::expected<base::Json, std::string>> execute_shell_command(
    std::string command, std::optional<std::string> working_directory,
    std::optional<std::uint64_t> timeout_ms, ShellSetup setup = {});

// The probe's answer object: ok, platform and shell always, and on failure a code with the
// members of its kind. Never an error.
boost::asio::awaitable<base::Json> probe_command_execution(
    std::optional<std::string> working_directory, ShellSetup setup = {});

}  // namespace orvik::devtools
