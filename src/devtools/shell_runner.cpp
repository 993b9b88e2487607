/*
 * Runs one command line through a shell and turns the outcome into JSON or an Italian error text;
 * a probe with a small command tells beforehand whether such a run can work. Both coroutines check
 * the working folder first, build the process description with the same helper and await
 * base::run_process under a time bound. They then sort the result in the same order: not started,
 * timed out, ended with a code. They share no state and differ in how a failure is told: an error
 * text for the command, an object with a code for the probe.
 */
#include "devtools/shell_runner.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <exception>
#include <utility>

#include "base/async/cancellation.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "base/text.hpp"

namespace orvik::devtools {

namespace {

using base::Json;

constexpr std::string_view kPlatform = "linux";
constexpr std::string_view kShellName = "sh";
// Longer limits mean "no limit" in practice and would overflow the clock's nanoseconds.
constexpr std::uint64_t kLongestLimitMs = std::uint64_t{1} << 40;

// The errno at the end of base's error texts ("... (os error 2)"); 0 when there is none.
int os_error_number(std::string_view text) {
  // "Permission denied (os error 13)" gives 13: the last marker counts, and the digits between it
  // and the closing bracket are read.
  constexpr std::string_view marker = "(os error ";
  const auto at = text.rfind(marker);
  if (at == std::string_view::npos || !text.ends_with(')')) return 0;
  int value = 0;
  for (char c : text.substr(at + marker.size(), text.size() - at - marker.size() - 1)) {
    // Tested before the next digit is added, so value never passes 1000009 and the int cannot
    // overflow. A character that is no digit makes the whole text count as having no number.
    if (c < '0' || c > '9' || value > 100000) return 0;
    value = value * 10 + (c - '0');
  }
  return value;
}

bool is_not_found(int err) { return err == ENOENT || err == ENOTDIR; }
bool is_access_denied(int err) { return err == EACCES || err == EPERM; }

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// What a child that ended shows as its exit code: its own, or 128 plus the signal that ended it,
// as a shell reports it.
int exit_code_of(const base::ProcessResult& result) {
  if (result.exit_code) return *result.exit_code;
  // Signal 9 shows as 137; -1 is left for a result with neither a code nor a signal.
  if (result.signal) return 128 + *result.signal;
  return -1;
}

base::ProcessSpec shell_spec(const ShellSetup& setup, std::string command,
                             const std::optional<std::string>& working_directory) {
  base::ProcessSpec spec;
  spec.program = setup.shell;
  // The command line stays one argument, so splitting, quoting and expansion are the shell's work.
  spec.args = {setup.switch_arg, std::move(command)};
  if (working_directory) spec.cwd = *working_directory;
  spec.stdout_cap = setup.output_cap;
  spec.stderr_cap = setup.output_cap;
  // The answer is the shell's: once it exits, what it left running in the background ends as on
  // a time-out, and what was written so far is kept.
  spec.end_with_child = true;
  return spec;
}

std::string run_error_text(std::string_view description) {
  const int err = os_error_number(description);
  std::string_view hint;
  if (is_not_found(err)) {
    hint = " \u2014 shell o comando non trovato.";
  } else if (is_access_denied(err)) {
    hint = " \u2014 accesso negato: controlla i permessi e usa una cartella di lavoro scrivibile.";
  }
  return fmt::format("Errore nell'esecuzione del comando: {}{}", description, hint);
}

Json probe_object() { return {{"platform", kPlatform}, {"shell", kShellName}}; }

Json probe_failure(std::string_view code) {
  Json out = probe_object();
  out["ok"] = false;
  out["code"] = code;
  return out;
}

}  // namespace

std::string shell_output_text(std::string_view bytes) {
  // Decoding comes before measuring because it can lengthen the text: an invalid byte may become
  // the three bytes of U+FFFD.
  std::string text = base::sanitize_utf8(bytes);
  if (text.size() <= kShellOutputLimit) return text;
  // text[cut] is the first byte to be dropped. If a three-byte character starts at 49999, byte
  // 50000 is a continuation byte, so the cut moves back to 49999 and the character goes as a
  // whole.
  std::size_t cut = kShellOutputLimit;
  // Back to the start of the character that crosses the limit.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  text += fmt::format("...\n[output truncated at {} chars]", kShellOutputLimit);
  return text;
}

// A command that ran and failed is still a value, with its exit code and success false. Errors are
// for a run that was refused, could not start, timed out or threw.
boost::asio::awaitable<tl::expected<Json, std::string>> execute_shell_command(
    std::string command, std::optional<std::string> working_directory,
    std::optional<std::uint64_t> timeout_ms, ShellSetup setup) {
  if (working_directory && !is_directory(*working_directory)) {
    co_return tl::unexpected("La cartella di lavoro non esiste o non è accessibile: " +
                             *working_directory);
  }
  // No argument of a process can hold U+0000: the command would not be the one asked for.
  if (command.find('\0') != std::string::npos) {
    co_return tl::unexpected("Errore nell'esecuzione del comando: " + base::os_error_text(EINVAL));
  }
  const std::uint64_t limit = timeout_ms.value_or(kDefaultShellTimeoutMs);
  // The cap of 2^40 ms is about 1.1e18 ns, which fits a signed 64-bit count. The time-out text
  // below names the limit as asked, not the capped one.
  const std::chrono::milliseconds bound(
      static_cast<std::int64_t>(std::min(limit, kLongestLimitMs)));
  std::string failure;
  try {
    auto running = base::run_process(shell_spec(setup, std::move(command), working_directory),
                                     base::async::CancellationToken(), bound);
    auto done = co_await std::move(running);
    if (!done) co_return tl::unexpected(run_error_text(done.error()));
    if (done->timed_out)
      co_return tl::unexpected(fmt::format("Il comando è scaduto dopo {} ms", limit));
    const int code = exit_code_of(*done);
    Json out = Json::object();
    out["exitCode"] = code;
    out["stderr"] = shell_output_text(done->stderr_text);
    out["stdout"] = shell_output_text(done->stdout_text);
    out["success"] = code == 0;
    co_return out;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return tl::unexpected("Errore del task: " + failure);
}

boost::asio::awaitable<Json> probe_command_execution(std::optional<std::string> working_directory,
                                                     ShellSetup setup) {
  if (working_directory) {
    // The answer tells a path that cannot be looked up from one that is not a folder, so stat is
    // called here and not through is_directory, which merges the two.
    struct stat st {};
    if (::stat(working_directory->c_str(), &st) != 0) {
      Json out = probe_failure("INVALID_WORKING_DIR");
      out["workingDirectory"] = *working_directory;
      co_return out;
    }
    if (!S_ISDIR(st.st_mode)) {
      Json out = probe_failure("WORKING_DIR_NOT_DIR");
      out["workingDirectory"] = *working_directory;
      co_return out;
    }
  }
  std::string failure;
  try {
    auto spec = shell_spec(setup, setup.probe_command, working_directory);
    auto running =
        base::run_process(std::move(spec), base::async::CancellationToken(), setup.probe_limit);
    auto done = co_await std::move(running);
    if (!done) {
      const int err = os_error_number(done.error());
      // The same error groups as in run_error_text, told as codes; a text without an error number
      // gives 0 and ends as SPAWN_ERROR.
      Json out = probe_failure(is_not_found(err)       ? "SHELL_NOT_FOUND"
                               : is_access_denied(err) ? "PERMISSION_DENIED"
                                                       : "SPAWN_ERROR");
      out["message"] = done.error();
      co_return out;
    }
    if (done->timed_out) co_return probe_failure("TIMEOUT");
    const int code = exit_code_of(*done);
    // A shell ended by a signal also lands here, since its code is then 128 plus the signal.
    if (code != 0) {
      Json out = probe_failure("PROBE_FAILED");
      out["exitCode"] = code;
      out["stderr"] = base::sanitize_utf8(done->stderr_text);
      co_return out;
    }
    Json out = probe_object();
    out["ok"] = true;
    co_return out;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  Json out = probe_failure("TASK_ERROR");
  out["message"] = failure;
  co_return out;
}

}  // namespace orvik::devtools
