/*
 * Runs a model's shell command and turns its outcome into the text the model reads. The command is
 * staged as a script on the blocking pool, run by the chosen shell under a time limit and the
 * turn's cancellation, and its output is finished on the pool again. The output carries a marker
 * followed by the folder the command ended in; that part is cut from the text and, if acceptable,
 * becomes the context's shell folder. State between calls lives in the context, not in the tool.
 */
#include "agent/tools/bash_tool.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <system_error>

#include "agent/engine/text_scan.hpp"
#include "agent/tools/script_staging.hpp"
#include "agent/tools/tool_conventions.hpp"
#include "agent/tools/workspace.hpp"
#include "base/async/runtime.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

namespace orvik::agent::tools {

namespace {

using base::Json;
using engine::ToolContext;
using engine::ToolOutcome;

// Set to "1" for each command and named in the split below, so that it travels with the forwarded
// variables.
constexpr std::string_view kLocalAgentVar = "ORVIK_LOCAL_AGENT";

std::string trim_white_end(std::string_view text) {
  return std::string(engine::trim_end_view(text));
}

bool is_blank(std::string_view text) { return engine::trim_view(text).empty(); }

std::string shell_note(const ShellSelection& shell) {
  // Only POSIX shells run on this host.
  return "Commands run in " + shell_name_from_path(shell.program) +
         " on Linux: write POSIX syntax (ls, rm -rf, grep), not PowerShell and not cmd.";
}

// The cast drops the fraction and the decimals that std::to_string would print for a double:
// 120000.0 gives "120000", and 1500.9 gives "1500".
std::string format_timeout(double timeout_ms) {
  return std::to_string(static_cast<std::int64_t>(timeout_ms));
}

// Holds nothing but its options, and its methods are const; what a call changes goes into the
// ToolContext.
class BashTool final : public engine::Tool {
 public:
  explicit BashTool(BashToolOptions options) : options_(std::move(options)) {}

  std::string name() const override { return std::string(kBashName); }
  std::string description() const override { return bash_description(shell()); }
  std::shared_ptr<const Json> parameters() const override {
    // Built once, on the first call, and shared by all instances. It is const because the callers
    // hold the same object.
    static const auto schema = std::make_shared<const Json>(
        Json{{"properties",
              {{"command", {{"description", "The shell command to execute."}, {"type", "string"}}},
               {"timeout_ms",
                {{"description",
                  fmt::format("Optional timeout in milliseconds (default {}, max {}).",
                              format_timeout(kDefaultTimeoutMs), format_timeout(kMaxTimeoutMs))},
                 {"type", "number"}}}}},
             {"required", Json::array({"command"})},
             {"type", "object"}});
    return schema;
  }
  // A command can change files or anything else the user may change, so the tool cannot count as
  // read-only.
  bool is_read_only() const override { return false; }
  tl::expected<std::string, std::string> label(const Json& args) const override {
    return text_argument(args, "command");
  }

  // Failures of staging, starting or running come back as "[error]" text for the model. `args` and
  // `ctx` are references, so the caller must keep them alive until the coroutine ends.
  boost::asio::awaitable<ToolOutcome> execute(const Json& args, ToolContext& ctx) const override {
    const std::string command = text_argument(args, "command");
    const double timeout_ms =
        parse_timeout_ms(argument_member(args, "timeout_ms"), kDefaultTimeoutMs, kMaxTimeoutMs);
    const ShellSelection& sh = shell();
    // The POSIX trap form: on this host $PWD is already the native folder. Writing the script
    // is file work, for the blocking pool.
    auto staging = base::async::run_blocking(
        [script = wrap_shell_script(command, false)] { return stage_command_script(script); });
    auto staged = co_await std::move(staging);
    if (!staged) co_return "[error] Could not stage the command script: " + staged.error();
    std::vector<std::string> argv =
        shell_command_args(sh, base::sanitize_utf8(staged->script_path().string()));
    // The turn may have been cancelled while the script was being written; checking here avoids
    // starting a process for it.
    if (ctx.cancel.is_cancelled()) {
      co_return std::string("[error] Command aborted before it started.");
    }

    // The allow-list never admits kLocalAgentVar, so no inherited copy needs removing.
    EnvList env = allowed_environment();
    env.emplace_back(kLocalAgentVar, "1");
    SplitEnv split = split_forwarded_env(env, {std::string(kLocalAgentVar)});
    ChildEnvironment child_env{std::move(split.inherited), std::move(split.forwarded)};
    HostCommand cmd = spawn_host_command(sh.program, std::move(argv), ctx.cwd, child_env);
    auto run = run_host_command(std::move(cmd), timeout_ms, ctx.cancel, options_.timing);
    CommandOutcome outcome = co_await std::move(run);
    // The script's folder goes, and the reported folder is looked at, on the blocking pool. The
    // work holds copies only: the engine may stop waiting for it.
    struct Finished {
      std::string text;
      std::optional<std::string> shell_cwd;
    };
    // `staged` is moved in just now because the script file must exist while the command runs. The
    // captures are copies or moved values, `sh` included, so the work stays valid if this
    // coroutine is gone.
    auto finishing = base::async::run_blocking(
        [staged = std::move(staged), outcome = std::move(outcome), timeout_ms,
         root = ctx.workspace_root, cwd = ctx.cwd, cancel = ctx.cancel, sh]() mutable {
          // Assigning an error destroys the staged script held until now, so its folder is removed
          // on this pool thread.
          staged = tl::unexpected(std::string());
          // A context of its own takes the new folder, so the worker never writes to the caller's
          // `ctx`.
          engine::ToolContext local(root, cwd, cancel);
          std::string text = finish_command_output(std::move(outcome), timeout_ms, local, sh);
          return Finished{std::move(text), local.shell_cwd()};
        });
    Finished finished = co_await std::move(finishing);
    // Reached only if the wait was not abandoned. Without a folder to take, the caller's context
    // stays as it was.
    if (finished.shell_cwd) ctx.set_shell_cwd(std::move(*finished.shell_cwd));
    co_return std::move(finished.text);
  }

 private:
  // A shell given in the options wins over the detected one. The description and the run both ask
  // here, so the model is told about the shell that is used.
  const ShellSelection& shell() const { return options_.shell ? *options_.shell : detect_shell(); }
  BashToolOptions options_;
};

}  // namespace

bool set_shell_cwd(ToolContext& ctx, const std::string& dir) {
  if (!is_within_workspace_real(ctx.workspace_root, dir)) return false;
  ctx.set_shell_cwd(dir);
  return true;
}

std::string bash_description(const ShellSelection& shell) {
  return "Run a shell command on the user machine. " + shell_note(shell) +
         " The working directory persists between calls (use `cd` freely). Output is truncated "
         "when very long. Prefer the dedicated file tools (read_file, write_file, edit_file, "
         "grep, glob) over cat/sed/echo/find for file work.";
}

// Works in a fixed order: cut the marker, decide on the folder, choose one status line, then join
// and shorten. It touches the file system, which is why execute calls it on the blocking pool.
std::string finish_command_output(CommandOutcome outcome, double timeout_ms, ToolContext& ctx,
                                  const ShellSelection& shell) {
  std::string& out = outcome.stdout_text;
  std::string reported;
  // The last marker counts, since the command's own output may contain the same text earlier. For
  // "hi\n", the marker and "/w/src\n", `reported` is "/w/src" and the output becomes "hi". Without
  // a marker the output stays whole and no folder is taken.
  if (const auto at = out.rfind(kCwdMarker); at != std::string::npos) {
    reported = trim_white(std::string_view(out).substr(at + kCwdMarker.size()));
    std::size_t cut = at;
    if (cut > 0 && out[cut - 1] == '\n') --cut;
    out.resize(cut);
  }

  const bool cancelled = ctx.cancel.is_cancelled();
  bool left_workspace = false;
  // After a timeout, an abort or a cancel the reported folder is ignored, so an interrupted
  // command does not move the next one.
  if (!reported.empty() && !outcome.timed_out && !outcome.aborted && !cancelled) {
    std::error_code ec;
    // The error_code form does not throw. A folder that no longer exists, say one the command
    // itself deleted, is skipped without a message.
    const bool exists = std::filesystem::exists(reported, ec);
    if (exists && !set_shell_cwd(ctx, reported)) left_workspace = true;
  }

  const std::string body = command_output_body(out, outcome.stderr_text);

  std::string message;
  const bool has_output = !is_blank(out) || !is_blank(outcome.stderr_text);
  // The first case that fits gives the only status line, so causes stand before their effects: a
  // killed command is reported as timed out, not by its exit code. A command that leaves the
  // workspace and exits with 2 reports the code alone; with exit code 0 it reports the folder,
  // still as an "[error]" line.
  if (outcome.spawn_error) {
    message = fmt::format("{} could not run the command: {}", shell_display_name(shell),
                          *outcome.spawn_error);
  } else if (outcome.timed_out) {
    message = "Command timed out after " + format_timeout(timeout_ms) + "ms and was killed.";
  } else if (outcome.aborted || cancelled) {
    message = "Command aborted.";
  } else if (outcome.exit_code && *outcome.exit_code != 0 && has_output) {
    message = fmt::format("Command exited with code {}.", *outcome.exit_code);
  } else if (outcome.exit_code && *outcome.exit_code != 0) {
    message = fmt::format("Command exited with code {} and produced no output (shell: {}).",
                          *outcome.exit_code, shell_display_name(shell));
  } else if (left_workspace) {
    message =
        "The command left the selected workspace; the agent working directory was not "
        "changed.";
  }

  // The limit covers the status line and both streams together. Cutting in the middle keeps the
  // status at the start and the end of the output.
  return base::truncate_middle(command_result_text(message, body), kBashResultLimit);
}

// For "a\n" and "warn\n" the result is "a\n[stderr]\nwarn". White space at the start of a stream
// is kept, since indentation may matter.
std::string command_output_body(std::string_view out, std::string_view err) {
  std::string body;
  if (!is_blank(out)) body = trim_white_end(out);
  if (!is_blank(err)) {
    if (!body.empty()) body += '\n';
    body += "[stderr]\n" + trim_white_end(err);
  }
  return body;
}

std::string command_result_text(std::string_view note, const std::string& body) {
  if (note.empty()) return body.empty() ? std::string("(no output)") : body;
  std::string text = "[error] " + std::string(note);
  if (!body.empty()) text += "\n" + body;
  return text;
}

engine::ToolPtr make_bash_tool() { return make_bash_tool(BashToolOptions{}); }

engine::ToolPtr make_bash_tool(BashToolOptions options) {
  register_prompt_shell();
  return std::make_shared<const BashTool>(std::move(options));
}

}  // namespace orvik::agent::tools
