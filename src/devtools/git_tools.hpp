#pragma once
// How the git operations start git and the GitHub CLI: which program, in which folder, under
// which time bound, and what they read back. Every git command line is an argument list, never
// a shell text.
#include <tl/expected.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::devtools {

inline constexpr std::string_view WORKDIR_MISSING = "La cartella di lavoro non esiste.";

// What the operations take from the machine. Tests give their own folders, variables, bounds
// and clock.
struct GitSetup {
  // Searched in this order for git and gh before the search path.
  std::vector<std::string> program_folders{"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin"};
  // Set for every child on top of the process's environment. The children have no terminal
  // anyone looks at (elsewhere they get no console at all), so git must fail rather than wait
  // on a prompt there; askpass and credential helpers still answer.
  std::map<std::string, std::string> child_env{{"GIT_TERMINAL_PROMPT", "0"}};
  // Time bounds of one child: commands on the folder, and commands that talk to a remote.
  std::chrono::milliseconds local_limit = std::chrono::minutes(2);
  std::chrono::milliseconds remote_limit = std::chrono::minutes(10);
  // Bytes kept of each output of a child; the rest is read and dropped.
  std::size_t output_cap = std::size_t{8} << 20;
  // The time agent branch names are stamped with; empty: the system clock.
  std::function<std::time_t()> now;
};

// A finished run, both outputs decoded as UTF-8 (invalid sequences replaced) and trimmed.
struct GitOutput {
  std::string stdout_text;
  bool success = false;  // exit code 0
  std::string stderr_text;
  bool stdout_cut = false;  // more than GitSetup::output_cap bytes were printed
};

// A finished run with standard output as raw bytes.
struct GitBytesOutput {
  std::string stdout_bytes;
  std::uint32_t code = 0;
  std::string stderr_text;
  bool stdout_cut = false;
};

// The folder joined with `name` for the first folder of the setup that has an entry of that
// name, else the bare name (found through the search path when it starts).
std::string find_git_tools(std::string_view name, const GitSetup& setup = {});

// Fails with WORKDIR_MISSING when `cwd` is blank, holds a NUL, or is not an existing directory
// (links followed).
tl::expected<void, std::string> check_git_workdir(std::string_view cwd);

// Starts `program` with `args` in `folder`, input from the null device, and waits for it within
// `limit`. The error is "Impossibile eseguire {program}: {system error}" when it cannot start.
// A run that outlives its bound is stopped and reported as unsuccessful, with a line saying so
// on its standard error.
tl::expected<GitOutput, std::string> run_git(const std::string& program,
                                             const std::vector<std::string>& args,
                                             const std::string& folder, const GitSetup& setup,
                                             std::chrono::milliseconds limit);

// Standard output, a line feed and standard error, trimmed as a whole.
std::string combined_git_message(const GitOutput& output);

// The trimmed text as an unsigned decimal with an optional leading "+"; nullopt for anything
// else (empty, a lone sign, other characters, more than 64 bits).
std::optional<std::uint64_t> parse_git_unsigned(std::string_view text);

// parse_git_unsigned of the standard output.
std::optional<std::uint64_t> parse_git_count(const GitOutput& output);

// The words of the text (what lies between runs of white space), at most `limit` of them.
std::vector<std::string_view> white_space_tokens(std::string_view text,
                                                 std::size_t limit = SIZE_MAX);

// Whether a command may talk to a remote (and gets the longer bound).
enum class Reach { Local, Remote };

// The git of one operation: the program found once, the folder its commands run in, and the
// options every command gets. No command reads a file system monitor from the repository's
// settings, and paths come back unquoted (non-ASCII names as they are). Commands that only look
// (the git view opening) start nothing the repository names either: they take no optional lock
// (so they never write the index), run no hook, and run no filter driver (their diffs also take
// no external diff or text conversion). Commands that change the repository run its hooks and
// filters, as git in a terminal does.
class Git {
 public:
  Git(const GitSetup& setup, std::string folder);

  const GitSetup& setup() const { return setup_; }
  const std::string& program() const { return program_; }
  const std::string& folder() const { return folder_; }
  void set_folder(std::string folder) { folder_ = std::move(folder); }

  tl::expected<GitOutput, std::string> look(std::vector<std::string> args,
                                            Reach reach = Reach::Local) const;
  tl::expected<GitBytesOutput, std::string> look_bytes(std::vector<std::string> args) const;
  tl::expected<GitOutput, std::string> act(std::vector<std::string> args,
                                           Reach reach = Reach::Local) const;

 private:
  const std::map<std::string, std::string>& quiet_filters() const;

  const GitSetup& setup_;
  std::string program_;
  std::string folder_;
  mutable std::optional<std::map<std::string, std::string>> quiet_filters_;
};

// What HEAD names: rev-parse --abbrev-ref HEAD ("HEAD" when detached), or for a branch without
// a commit yet the branch symbolic-ref names. `branch` is nullopt when neither answers (no
// repository); `error` is then rev-parse's standard error. The error of the call: git cannot
// be started.
struct GitHead {
  std::optional<std::string> branch;
  bool unborn = false;
  std::string error;
};
tl::expected<GitHead, std::string> read_git_head(const Git& git);

// The id of the empty tree in the repository's object format: what a branch without a commit
// is compared with. nullopt when git cannot tell.
std::optional<std::string> empty_tree_id(const Git& git);

}  // namespace orvik::devtools
