#pragma once
// Runs one external program for a command tool: no standard input, both outputs captured and
// decoded, under a time limit and the turn's cancellation. The child leads a process group of
// its own, and a time-out or a cancellation kills that whole group, background processes
// included (the process-group form of a Windows job object). Inside a Flatpak sandbox the
// program runs on the host through flatpak-spawn.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tools/script_staging.hpp"
#include "base/async/cancellation.hpp"
#include "base/async/clock.hpp"

namespace orvik::base {
class ChildProcess;
}  // namespace orvik::base

namespace orvik::agent::tools {

inline constexpr std::size_t kReadBufferSize = 8192;
// A stream longer than this is cut back to kOutputKeepUnits (UTF-16 units) while it is read.
inline constexpr std::size_t kOutputCutUnits = 120000;
inline constexpr std::size_t kOutputKeepUnits = 60000;
inline constexpr std::chrono::milliseconds kKillGrace{5000};

struct ChildEnvironment {
  EnvList inherited;  // taken over from the agent's environment
  EnvList forwarded;  // set by the tool for this command
};

// A prepared, not yet started command.
struct HostCommand {
  std::string program;
  std::vector<std::string> args;
  std::string cwd;  // empty: ours
  // nullopt: ours; otherwise exactly these variables.
  std::optional<std::map<std::string, std::string>> env;
};

struct CommandOutcome {
  std::string stdout_text;
  std::string stderr_text;
  // Only when the program could not be started; then everything else is empty.
  std::optional<std::string> spawn_error;
  // The exit code; 128 + the signal for a child ended by a signal, as shells report it; absent
  // when the run gave up before the child ended.
  std::optional<int> exit_code;
  bool timed_out = false;
  bool aborted = false;
};

// The state of one captured stream. Once the text has been cut it is held as three parts (the
// head, which a cut never moves again, the notice of the last cut, and the recent text), so a
// cut only moves the tail it keeps and costs the same whatever came before.
class OutputAccumulator {
 public:
  // Adds one read: decodes what is complete (U+FFFD for invalid bytes), keeps an unfinished
  // character for the next read, and cuts the text back (truncate_middle to kOutputKeepUnits)
  // when it grows past kOutputCutUnits.
  void append(std::string_view bytes);
  // The final text: an unfinished character at the end becomes U+FFFD. Not cut again.
  std::string finish();

  // UTF-16 length of the text so far.
  std::size_t units() const { return head_units_ + notice_.size() + back_units_; }
  // The text so far, without the unfinished character.
  std::string text() const;
  // Raw bytes not yet decoded: an unfinished UTF-8 sequence at the end of what was read.
  const std::string& pending() const { return pending_; }

 private:
  // One decoded read inside `back_`: where it ends and its UTF-16 length.
  struct Piece {
    std::size_t end = 0;
    std::size_t units = 0;
  };
  void take(std::string_view bytes);
  void cut();
  struct Tail {
    std::size_t begin = 0;
    std::size_t units = 0;
  };
  Tail tail_of(std::size_t keep) const;

  std::string pending_;
  bool cut_ = false;
  std::string head_;  // empty until the first cut
  std::size_t head_units_ = 0;
  std::string notice_;  // ASCII, so its length is its UTF-16 length
  std::string back_;
  std::size_t back_units_ = 0;
  std::vector<Piece> pieces_;
};

// The same as free functions, the runner's own names for the two steps.
inline void append_output_chunk(OutputAccumulator& acc, std::string_view bytes) {
  acc.append(bytes);
}
inline std::string flush_output(OutputAccumulator& acc) { return acc.finish(); }

// The program with its folder and exactly the given environment; with FLATPAK_ID present (any
// value) "flatpak-spawn --host" with the folder, the forwarded variables and TMPDIR on its
// command line, and the agent's own environment for flatpak-spawn itself. Cannot fail.
HostCommand spawn_host_command(std::string program, std::vector<std::string> args,
                               std::string folder, const ChildEnvironment& env);

// Ends the child and every process of its group; does not wait.
void kill_process_tree(base::ChildProcess& child);

struct RunnerTiming {
  base::async::Clock* clock = nullptr;  // nullptr: the system clock
  std::chrono::milliseconds grace = kKillGrace;
};

// Starts the command and waits for its end and the end of both outputs. When `timeout_ms`
// passes or `cancel` fires, the tree is killed and the run ends once the outputs close, at the
// latest `grace` later with what was read by then. Never fails.
boost::asio::awaitable<CommandOutcome> run_host_command(HostCommand command, double timeout_ms,
                                                        base::async::CancellationToken cancel,
                                                        RunnerTiming timing = {});

}  // namespace orvik::agent::tools
