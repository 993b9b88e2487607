/*
 * Runs git and other programs as child processes and turns what they print into results. Looking
 * commands go through Git::look or Git::look_bytes, which add the read-only options and the
 * variables from quiet_filters; changing commands go through Git::act, which leaves both out. Both
 * routes meet in run_child, where the environment, output caps and time bound are applied;
 * decode_run then makes text of the outcome, while look_bytes keeps raw bytes. A program that
 * cannot start is the error of the call, whereas one that ran and failed is a value the caller
 * must inspect.
 */
#include "devtools/git_tools.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/path_text.hpp"
#include "base/process.hpp"
#include "base/proxy_env.hpp"
#include "base/text.hpp"

namespace orvik::devtools {

namespace {

using base::WhiteSpace;

// The options every git command of these operations gets, before its own arguments.
constexpr std::string_view EVERY_COMMAND[] = {"-c", "core.fsmonitor=false", "-c",
                                              "core.quotePath=false"};
// /dev/null is not a folder, so git finds no hook under it.
constexpr std::string_view LOOKING_COMMAND[] = {"--no-optional-locks", "-c",
                                                "core.hooksPath=/dev/null"};

// Trims both ends, so output whose leading blank matters, such as a short status entry " M a.txt",
// has to come through look_bytes.
std::string decoded(std::string_view bytes) {
  return std::string(base::trim_view(base::sanitize_utf8(bytes), WhiteSpace::UnicodeOnly));
}

// The process's environment with the setup's variables over it; nothing of its own when the
// setup adds none.
std::optional<std::map<std::string, std::string>> child_environment(
    const GitSetup& setup, const std::map<std::string, std::string>& extra) {
  if (setup.child_env.empty() && extra.empty()) return std::nullopt;
  std::map<std::string, std::string> env;
  for (const std::string& entry : base::copy_process_environment()) {
    const auto eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    // Splits at the first "=" only, so "A=b=c" gives A the value "b=c"; of two entries with one
    // name, the first is kept.
    env.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  for (const auto& [name, value] : setup.child_env) env[name] = value;
  // Applied last, so the configuration variables of quiet_filters win over the same names from the
  // setup or the process.
  for (const auto& [name, value] : extra) env[name] = value;
  return env;
}

// Standard output stays raw in `result`, for decode_run or look_bytes to treat as each needs;
// `stderr_text` is already decoded and may carry the time-bound notice.
struct Finished {
  base::ProcessResult result;
  std::string stderr_text;
};

tl::expected<Finished, std::string> run_child(
    const std::string& program, const std::vector<std::string>& args, const std::string& folder,
    const GitSetup& setup, std::chrono::milliseconds limit,
    const std::map<std::string, std::string>& extra = {}) {
  base::ProcessSpec spec;
  spec.program = program;
  spec.args = args;
  spec.env = child_environment(setup, extra);
  spec.cwd = folder;
  spec.stdout_cap = setup.output_cap;
  spec.stderr_cap = setup.output_cap;
  auto run = base::run_process_blocking(std::move(spec), limit);
  if (!run) return tl::unexpected(fmt::format("Impossibile eseguire {}: {}", program, run.error()));
  Finished done{std::move(*run), {}};
  done.stderr_text = done.result.stderr_text;
  // A timeout is still a value, not an error. The notice is added before decoding, so its leading
  // line feed is trimmed away when the child printed nothing; a limit of 120000 ms reads as "120
  // s".
  if (done.result.timed_out) {
    done.stderr_text += fmt::format("\n{} interrotto: nessuna risposta entro {:g} s.", program,
                                    static_cast<double>(limit.count()) / 1000.0);
  }
  done.stderr_text = decoded(done.stderr_text);
  return done;
}

tl::expected<GitOutput, std::string> decode_run(tl::expected<Finished, std::string> done) {
  if (!done) return tl::unexpected(std::move(done.error()));
  GitOutput out;
  out.stdout_text = decoded(done->result.stdout_text);
  // A child stopped at its bound may still report exit code 0, so the timeout is tested as well.
  out.success = done->result.success() && !done->result.timed_out;
  out.stderr_text = std::move(done->stderr_text);
  out.stdout_cut = done->result.stdout_truncated;
  return out;
}

// Git takes these options only before the subcommand, so the caller's arguments, subcommand first,
// must come last.
std::vector<std::string> git_arguments(bool looking, std::vector<std::string> args) {
  std::vector<std::string> all(std::begin(EVERY_COMMAND), std::end(EVERY_COMMAND));
  if (looking) all.insert(all.end(), std::begin(LOOKING_COMMAND), std::end(LOOKING_COMMAND));
  all.insert(all.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  return all;
}

std::chrono::milliseconds bound(const GitSetup& setup, Reach reach) {
  return reach == Reach::Remote ? setup.remote_limit : setup.local_limit;
}

}  // namespace

std::string find_git_tools(std::string_view name, const GitSetup& setup) {
  for (const std::string& folder : setup.program_folders) {
    std::string candidate = folder + "/" + std::string(name);
    struct stat st {};
    // Links are followed, so a dangling link is passed over and the next folder is tried.
    if (::stat(candidate.c_str(), &st) == 0) return candidate;
  }
  return std::string(name);
}

tl::expected<void, std::string> check_git_workdir(std::string_view cwd) {
  const std::string folder(cwd);
  struct stat st {};
  // The NUL test must come before stat, which would read only the part of the path before it.
  // Trimming serves the blank test alone; the folder is checked exactly as given.
  if (base::trim_view(cwd, WhiteSpace::UnicodeOnly).empty() || !base::is_path_text(folder) ||
      ::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return tl::unexpected(std::string(WORKDIR_MISSING));
  }
  return {};
}

// Passes `args` on unchanged; the common git options are there only if the caller put them in, as
// Git::act does.
tl::expected<GitOutput, std::string> run_git(const std::string& program,
                                             const std::vector<std::string>& args,
                                             const std::string& folder, const GitSetup& setup,
                                             std::chrono::milliseconds limit) {
  return decode_run(run_child(program, args, folder, setup, limit));
}

std::string combined_git_message(const GitOutput& output) {
  return decoded(output.stdout_text + "\n" + output.stderr_text);
}

std::optional<std::uint64_t> parse_git_unsigned(std::string_view text) {
  text = base::trim_view(text, WhiteSpace::UnicodeOnly);
  // Drops a single sign: "+5" gives 5, while "++5" fails at the second sign and "+" is left empty.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the value never wraps: after 1844674407370955161 a digit 5
    // still fits (the 64-bit maximum), a 6 does not.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::uint64_t> parse_git_count(const GitOutput& output) {
  return parse_git_unsigned(output.stdout_text);
}

// The tokens are views into `text`, whose storage must outlive them. Whatever follows the last
// allowed word is dropped: "3 5 x" with a limit of 2 gives "3" and "5".
std::vector<std::string_view> white_space_tokens(std::string_view text, std::size_t limit) {
  std::vector<std::string_view> tokens;
  while (tokens.size() < limit) {
    text = base::trim_start_view(text, WhiteSpace::UnicodeOnly);
    if (text.empty()) break;
    std::size_t end = 0;
    while (end < text.size() && base::white_space_at(text, end, WhiteSpace::UnicodeOnly) == 0) {
      ++end;
    }
    tokens.push_back(text.substr(0, end));
    text.remove_prefix(end);
  }
  return tokens;
}

// Only a reference to `setup` is kept, so it must outlive this object.
Git::Git(const GitSetup& setup, std::string folder)
    : setup_(setup), program_(find_git_tools("git", setup)), folder_(std::move(folder)) {}

// Every filter driver the settings define gets no clean, smudge or process program and is not
// required, as command-line settings (which win over the repository's). They go through the
// environment, which takes any name, where "-c" would stop at a "=" in it.
const std::map<std::string, std::string>& Git::quiet_filters() const {
  if (quiet_filters_) return *quiet_filters_;
  // Filled before git is asked, so a failed query is remembered as an empty map and not repeated.
  // Nothing locks this cache, so one Git must not be used from several threads at once.
  quiet_filters_.emplace();
  // Calls run_child directly, because look would call quiet_filters again.
  auto names = run_child(
      program_,
      git_arguments(true, {"config", "--null", "--name-only", "--get-regexp", "^filter\\."}),
      folder_, setup_, setup_.local_limit);
  // git config also exits with a failure when no key matches, the usual case of a repository
  // without filters.
  if (!names || !names->result.success()) return *quiet_filters_;
  std::vector<std::string> drivers;
  std::string_view rest = names->result.stdout_text;
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    const std::string_view key = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const auto dot = key.rfind('.');
    // "filter." is 7 characters long. In "filter.lfs.clean" the last dot is at 10, giving the
    // driver "lfs"; searching from the end keeps dots inside a name, so "filter.a.b.clean" gives
    // "a.b". "filter.clean" has its last dot at 6 and names no driver.
    if (!key.starts_with("filter.") || dot <= 7) continue;
    std::string driver(key.substr(7, dot - 7));
    // A driver turns up once for each of its settings, but needs one set of overrides.
    if (std::find(drivers.begin(), drivers.end(), driver) == drivers.end()) {
      drivers.push_back(std::move(driver));
    }
  }
  std::map<std::string, std::string>& env = *quiet_filters_;
  std::size_t count = 0;
  for (const std::string& driver : drivers) {
    // Four numbered pairs per driver: the first takes 0 to 3, the second 4 to 7. "required" must
    // become false, or git would fail on a driver that has no program.
    for (const char* key : {"clean", "smudge", "process", "required"}) {
      env[fmt::format("GIT_CONFIG_KEY_{}", count)] = fmt::format("filter.{}.{}", driver, key);
      env[fmt::format("GIT_CONFIG_VALUE_{}", count)] =
          std::string_view(key) == "required" ? "false" : "";
      ++count;
    }
  }
  // Git reads the numbered pairs only up to this count.
  if (count > 0) env["GIT_CONFIG_COUNT"] = std::to_string(count);
  return env;
}

tl::expected<GitOutput, std::string> Git::look(std::vector<std::string> args, Reach reach) const {
  return decode_run(run_child(program_, git_arguments(true, std::move(args)), folder_, setup_,
                              bound(setup_, reach), quiet_filters()));
}

tl::expected<GitOutput, std::string> Git::act(std::vector<std::string> args, Reach reach) const {
  return run_git(program_, git_arguments(false, std::move(args)), folder_, setup_,
                 bound(setup_, reach));
}

tl::expected<GitBytesOutput, std::string> Git::look_bytes(std::vector<std::string> args) const {
  auto done = run_child(program_, git_arguments(true, std::move(args)), folder_, setup_,
                        setup_.local_limit, quiet_filters());
  if (!done) return tl::unexpected(std::move(done.error()));
  GitBytesOutput out;
  out.stdout_bytes = std::move(done->result.stdout_text);
  // A child ended by a signal (or by its time bound) has no exit code; as a shell reports it.
  const base::ProcessResult& r = done->result;
  // Exit code 1 stays 1, signal 15 gives 143, and a timeout with no signal recorded counts as
  // signal 9, giving 137.
  out.code = r.exit_code && !r.timed_out ? static_cast<std::uint32_t>(*r.exit_code)
                                         : 128u + static_cast<std::uint32_t>(r.signal.value_or(9));
  out.stderr_text = std::move(done->stderr_text);
  out.stdout_cut = r.stdout_truncated;
  return out;
}

tl::expected<GitHead, std::string> read_git_head(const Git& git) {
  auto abbrev = git.look({"rev-parse", "--abbrev-ref", "HEAD"});
  if (!abbrev) return tl::unexpected(std::move(abbrev.error()));
  GitHead head;
  if (abbrev->success) {
    head.branch = std::move(abbrev->stdout_text);
    return head;
  }
  // A branch with no commit yet: HEAD names it, but it resolves to nothing.
  auto symbolic = git.look({"symbolic-ref", "--quiet", "--short", "HEAD"});
  // If this second command fails or cannot start, the call still succeeds, with no branch and the
  // first command's message.
  if (symbolic && symbolic->success && !symbolic->stdout_text.empty()) {
    head.branch = std::move(symbolic->stdout_text);
    head.unborn = true;
    return head;
  }
  head.error = std::move(abbrev->stderr_text);
  return head;
}

// Hashing empty input as a tree gives the id in the repository's own hash format, which a fixed
// constant could not; without -w nothing is written to the repository.
std::optional<std::string> empty_tree_id(const Git& git) {
  auto id = git.look({"hash-object", "-t", "tree", "/dev/null"});
  if (!id || !id->success || id->stdout_text.empty()) return std::nullopt;
  return std::move(id->stdout_text);
}

}  // namespace orvik::devtools
