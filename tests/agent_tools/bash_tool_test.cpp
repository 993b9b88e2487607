/*
 * Runs real commands through the tool made by make_bash_tool and compares the complete result
 * text, the folder left in the ToolContext and the files left on disk. A test builds a context,
 * lets the tool execute with it, then reads shell_cwd() from the same context, which is how a `cd`
 * reaches the next call. The fixture points TMPDIR into its own tree, so a staged script that was
 * not removed can be seen there. Timeouts run on a manual clock, and a fake flatpak-spawn stands
 * in for the host side. The last tests start no process: they check the tool's interface and feed
 * hand-made outcomes to finish_command_output.
 */
#include "agent/tools/bash_tool.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "agent/common/paths.hpp"
#include "agent/tools/file_tools.hpp"
#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"
#include "base/text.hpp"
#include "shell_test_support.hpp"
#include "tools_test_support.hpp"

namespace orvik::agent::tools {
namespace {

using base::async::CancellationToken;
using base::async::ManualClock;
using nlohmann::json;
namespace fs = std::filesystem;

// Three programs under the same ShellKind, which must exist at these paths. Tests that need just
// one shell take an entry by index: 0 is bash, 1 is dash.
const std::vector<ShellSelection> kShells = {
    {"/usr/bin/bash", ShellKind::GitBash, false},
    {"/usr/bin/dash", ShellKind::GitBash, false},
    {"/usr/bin/zsh", ShellKind::GitBash, false},
};

// A workspace with a subfolder, and the staged scripts kept inside the tree.
class BashToolTest : public ::testing::Test {
 protected:
  // FLATPAK_ID is unset so that the shell is started directly even if the test run itself has the
  // variable; the flatpak test sets it again to get the other route. TMPDIR must name an existing
  // folder before a command runs, because staging fails otherwise.
  BashToolTest() {
    env_.set("TMPDIR", tree_.str("tmp"));
    env_.set("FLATPAK_ID", std::nullopt);
    fs::create_directories(tree_.root() / "tmp");
    fs::create_directories(tree_.root() / "ws" / "sub");
  }

  std::string ws() const { return tree_.str("ws"); }

  // Runs the tool to its end and returns its text. A non-zero exit, a timeout or a failed start
  // still counts as a value here, with the text beginning "[error]"; an error in the outcome
  // itself fails the test. EXPECT is used because ASSERT cannot return from a function that yields
  // a string.
  std::string call(const ShellSelection& shell, const json& args, engine::ToolContext& ctx,
                   RunnerTiming timing = {}) {
    auto tool = make_bash_tool(BashToolOptions{shell, timing});
    auto outcome = testing::run(tool->execute(args, ctx));
    EXPECT_TRUE(outcome) << outcome.error();
    return outcome.value_or("<failed>");
  }
  // Makes a new context for each call, starting in the workspace unless a folder is given. The
  // context is dropped at the end, so a `cd` in one command has no effect on the next; tests that
  // care about the folder use the overload above.
  std::string call(const ShellSelection& shell, const std::string& command,
                   std::optional<std::string> cwd = std::nullopt) {
    engine::ToolContext ctx(ws(), cwd.value_or(ws()), CancellationToken());
    return call(shell, json{{"command", command}}, ctx);
  }

  // Looks at the folder TMPDIR names by default. A test that points TMPDIR elsewhere learns
  // nothing from it about that other place.
  bool staged_folders_left() const { return !fs::is_empty(tree_.root() / "tmp"); }

  // Declared before env_, so it is destroyed after it: the tree still exists while the environment
  // guard is torn down.
  testing::TempTree tree_;
  testing::ScopedEnv env_;
};

TEST_F(BashToolTest, ResultTextsInEveryShell) {
  struct Case {
    std::string command;
    std::string want;  // {shell} stands for the display name
  };
  // Rows worth knowing: the printf row keeps leading blanks and loses trailing ones; the row
  // echoing __ORVIK_CWD__ shows that output resembling the folder marker is not swallowed; and `cd
  // /; exit 2` reports the exit code alone, without the sentence about leaving the workspace.
  const std::vector<Case> cases = {
      {"echo hello", "hello"},
      {"", "(no output)"},
      {"true", "(no output)"},
      {"printf '  a  \\n\\n'", "  a"},
      {"echo oops >&2", "[stderr]\noops"},
      {"echo out; echo err >&2", "out\n[stderr]\nerr"},
      {"echo out; exit 3", "[error] Command exited with code 3.\nout"},
      {"exit 3", "[error] Command exited with code 3 and produced no output (shell: {shell})."},
      {"echo __ORVIK_CWD__/nowhere", "__ORVIK_CWD__/nowhere"},
      {"cd /",
       "[error] The command left the selected workspace; the agent working directory "
       "was not changed."},
      {"cd /; exit 2",
       "[error] Command exited with code 2 and produced no output (shell: {shell})."},
      {"cd /nonexistent-dir-for-test 2>/dev/null; echo still", "still"},
      {"printf 'no newline'", "no newline"},
  };
  for (const ShellSelection& shell : kShells) {
    for (const Case& c : cases) {
      std::string want = c.want;
      // The placeholder is 7 characters long, which is the length replaced. One replacement is
      // enough, as no row holds it twice.
      if (auto at = want.find("{shell}"); at != std::string::npos) {
        want.replace(at, 7, shell_display_name(shell));
      }
      EXPECT_EQ(call(shell, c.command), want) << shell.program << ": " << c.command;
    }
  }
  // Checked once after all 39 runs (3 shells by 13 commands), so a folder left by any of them,
  // failing commands included, shows up here.
  EXPECT_FALSE(staged_folders_left());
}

TEST_F(BashToolTest, CdCarriesOverToTheNextCall) {
  for (const ShellSelection& shell : kShells) {
    engine::ToolContext first(ws(), ws(), CancellationToken());
    // The text is exactly "moved": the tool learns the final folder without its marker appearing
    // in the result.
    EXPECT_EQ(call(shell, json{{"command", "cd sub && echo moved"}}, first), "moved");
    ASSERT_EQ(first.shell_cwd(), ws() + "/sub") << shell.program;

    // The engine adopts the folder; the next call starts there.
    engine::ToolContext second(ws(), *first.shell_cwd(), CancellationToken());
    EXPECT_EQ(call(shell, json{{"command", "pwd"}}, second), ws() + "/sub");

    // The text for this command is checked in the table above. What matters here is that
    // shell_cwd() stays empty, so a caller has no folder to adopt and keeps the old one.
    engine::ToolContext outside(ws(), ws(), CancellationToken());
    call(shell, json{{"command", "cd /"}}, outside);
    EXPECT_FALSE(outside.shell_cwd()) << shell.program;
  }
}

// A workspace opened through a link: after `cd "$(pwd -P)"` (or the repository's top level,
// which git reports by its real path) the session works from the real folder, and relative
// reads go on as before.
TEST_F(BashToolTest, LinkedWorkspaceWorksFromTheRealFolder) {
  const fs::path real = tree_.root() / "ws";
  const fs::path link = tree_.root() / "ws_link";
  fs::create_directory_symlink(real, link);
  testing::write_text(real / "sub" / "notes.txt", "hello");
  // Makes the real folder the top of a repository, so that show-toplevel below prints this folder
  // and not some repository further up.
  ASSERT_TRUE(testing::command_line("git -C " + testing::shell_quote(real.string()) +
                                    " init -q && echo ok"));
  auto read = make_read_file_tool();
  const ShellSelection& shell = kShells[0];
  for (const std::string command :
       {"cd \"$(pwd -P)\"", "cd \"$(git rev-parse --show-toplevel)\""}) {
    SCOPED_TRACE(command);
    // Root and working directory are both spelled through the link, as they are before any command
    // has run.
    engine::ToolContext before(link.string(), (link / "sub").string(), CancellationToken());
    EXPECT_EQ(testing::run(read->execute(json{{"path", "notes.txt"}}, before)).value_or("?"),
              "     1\thello");
    // Both commands end in the real sub folder by different ways. From link/sub, `pwd -P` leads to
    // ws/sub, where the added `cd sub` finds nothing and the shell stays put; show-toplevel leads
    // to ws, and `cd sub` then steps down. The result text is not looked at.
    call(shell, json{{"command", command + " && cd sub"}}, before);
    ASSERT_EQ(before.shell_cwd(), (real / "sub").string());
    // As text, the real path does not begin with the link's path, so this holds only if both are
    // resolved first.
    ASSERT_TRUE(common::is_within_workspace_real(link.string(), *before.shell_cwd()));

    // Mixes the two spellings on purpose: the root is still the link, the working directory is now
    // the real path.
    engine::ToolContext after(link.string(), *before.shell_cwd(), CancellationToken());
    EXPECT_EQ(testing::run(read->execute(json{{"path", "notes.txt"}}, after)).value_or("?"),
              "     1\thello");
    // Two steps up from ws/sub is the parent of the workspace. No such file is created, so the
    // refusal comes from the location and not from a failed open.
    EXPECT_EQ(testing::run(read->execute(json{{"path", "../../outside.txt"}}, after)).error(),
              "path is outside the selected workspace: ../../outside.txt");
  }
}

TEST_F(BashToolTest, TimeoutAndCancelKillTheBackgroundGrandchild) {
  for (const ShellSelection& shell : kShells) {
    for (const bool cancel_it : {false, true}) {
      // A pid left from the round before would satisfy the wait below at once and name a process
      // that is already gone.
      fs::remove(tree_.root() / "pid");
      // Time moves only through advance(), so the timeout needs no real waiting.
      ManualClock clock;
      CancellationToken cancel;
      engine::ToolContext ctx(ws(), ws(), cancel);
      auto tool = make_bash_tool(BashToolOptions{shell, {&clock, kKillGrace}});
      // The shell ends at once, in the subfolder; the grandchild keeps its output open.
      const json args = {{"command", "cd sub; sleep 100 & echo $! > " + tree_.str("pid")},
                         {"timeout_ms", 2500.9}};
      // Started through a future instead of testing::run, so that this thread stays free to cancel
      // or to move the clock while the command is running.
      auto done = boost::asio::co_spawn(base::async::Runtime::shared().make_strand(),
                                        tool->execute(args, ctx), boost::asio::use_future);
      // The line appears once the grandchild exists. Cancelling earlier could hit the other
      // branch, with the text for a command that never started.
      const auto pid = testing::wait_for_file_line(tree_.root() / "pid");
      ASSERT_TRUE(pid) << shell.program;
      if (cancel_it) {
        cancel.cancel();
      } else {
        // The clock may move only after the tool has gone to sleep on it; a jump made before that
        // might not count towards the deadline.
        ASSERT_TRUE(clock.wait_for_sleepers(1));
        clock.advance(std::chrono::milliseconds(2501));
      }
      const std::string text = done.get().value_or("<failed>");
      EXPECT_EQ(text, cancel_it ? "[error] Command aborted."
                                : "[error] Command timed out after 2500ms and was killed.")
          << shell.program;
      // The shell did change to sub, but a command that was killed or aborted must not move the
      // session's folder.
      EXPECT_FALSE(ctx.shell_cwd()) << shell.program;
      // The shell has already ended by itself, so stopping that one process would leave `sleep`
      // running. This check shows that the kill reaches what the shell started.
      EXPECT_TRUE(testing::process_gone(std::stoi(*pid))) << shell.program;
    }
  }
  EXPECT_FALSE(staged_folders_left());
}

TEST_F(BashToolTest, AbortedBeforeTheStart) {
  CancellationToken cancel;
  // Cancelled before execute is called, so the tool has to look at the token before it stages or
  // starts anything. The untouched file and the empty temp folder prove both.
  cancel.cancel();
  engine::ToolContext ctx(ws(), ws(), cancel);
  EXPECT_EQ(call(kShells[0], json{{"command", "touch " + tree_.str("ran")}}, ctx),
            "[error] Command aborted before it started.");
  EXPECT_FALSE(fs::exists(tree_.root() / "ran"));
  EXPECT_FALSE(staged_folders_left());
}

TEST_F(BashToolTest, StartAndStagingFailures) {
  // The folder is missing, not the program, yet the message names the shell, because starting the
  // process is the step that fails with ENOENT (2).
  EXPECT_EQ(call(kShells[0], "true", tree_.str("gone")),
            "[error] bash (/usr/bin/bash) could not run the command: No such file or directory "
            "(os error 2)");
  // Now the failure comes one step earlier, when the script is written, and the text differs so
  // that the two can be told apart.
  env_.set("TMPDIR", tree_.str("no-tmp"));
  EXPECT_EQ(call(kShells[0], "true"),
            "[error] Could not stage the command script: No such file or directory (os error 2)");
}

TEST_F(BashToolTest, EnvironmentIsTheAllowListPlusTheAgentMark) {
  // Given the opposite value beforehand: the command must see 1, so passing the inherited variable
  // through would fail the checks below.
  env_.set("ORVIK_LOCAL_AGENT", "0");
  env_.set("ORVIK_TEST_SECRET", "hidden");
  env_.set("HTTP_PROXY", "http://proxy.invalid");
  env_.set("LC_ORVIK_TEST", "kept");
  const std::string text = call(kShells[1], "env | sort");
  // The line feed at the end pins the full value. PATH is searched with a line feed in front, so
  // that a longer name ending in PATH cannot match; sorting puts other variables before it.
  EXPECT_NE(text.find("ORVIK_LOCAL_AGENT=1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("LC_ORVIK_TEST=kept\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nPATH="), std::string::npos) << text;
  EXPECT_EQ(text.find("ORVIK_LOCAL_AGENT=0"), std::string::npos) << text;
  EXPECT_EQ(text.find("ORVIK_TEST_SECRET"), std::string::npos) << text;
  EXPECT_EQ(text.find("HTTP_PROXY"), std::string::npos) << text;
}

TEST_F(BashToolTest, LongResultsAreCutInTheMiddle) {
  // S, 39998 times x and E make 40000 characters. 10000 of them are cut and 30000 stay, shared
  // between the two ends, so both S and E survive.
  const std::string text =
      call(kShells[0], "printf 'S'; head -c 39998 /dev/zero | tr '\\0' x; printf 'E'");
  EXPECT_EQ(text.substr(0, 2), "Sx");
  EXPECT_EQ(text.substr(text.size() - 2), "xE");
  EXPECT_NE(text.find("\n... [10000 characters truncated] ...\n"), std::string::npos);
  // The length is counted in UTF-16 units. The marker is plain ASCII, so its byte size can be
  // added directly.
  EXPECT_EQ(base::utf16_len(text),
            30000 + std::string("\n... [10000 characters truncated] ...\n").size());
}

TEST_F(BashToolTest, ThroughFlatpakSpawnOnTheHost) {
  const fs::path bin = tree_.root() / "bin";
  fs::create_directories(bin);
  const fs::path record = tree_.root() / "flatpak-args";
  // Records its arguments, then does what the host side would: folder, variables, program.
  testing::write_executable(bin / "flatpak-spawn",
                            "#!/bin/sh\n"
                            "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" +
                                record.string() +
                                "'; done\n"
                                "while [ $# -gt 0 ]; do case \"$1\" in\n"
                                "  --host|--watch-bus) shift;;\n"
                                "  --directory=*) cd \"${1#--directory=}\" || exit 99; shift;;\n"
                                "  --env=*) export \"${1#--env=}\"; shift;;\n"
                                "  *) break;;\n"
                                "esac; done\n"
                                "exec \"$@\"\n");
  // The fake program comes first and is found before an installed flatpak-spawn; the old PATH
  // stays behind it for the other tools.
  env_.set("PATH", bin.string() + ":" + std::string(std::getenv("PATH")));
  env_.set("FLATPAK_ID", "org.example.Orvik");
  // In this mode the script and TMPDIR go below the cache folder, not to the TMPDIR set by the
  // fixture, as the printed value shows.
  env_.set("XDG_CACHE_HOME", tree_.str("cache"));
  // Removed so that the 1 printed by the command cannot come from the environment of the test
  // itself.
  env_.set("ORVIK_LOCAL_AGENT", std::nullopt);

  engine::ToolContext ctx(ws(), ws() + "/sub", CancellationToken());
  // Starts in sub and goes up one level, which shows that the folder comes back through
  // flatpak-spawn just as it does from a directly started shell.
  EXPECT_EQ(call(kShells[0], json{{"command", "echo \"$ORVIK_LOCAL_AGENT $TMPDIR\"; cd .."}}, ctx),
            "1 " + tree_.str("cache/orvik-tmp"));
  EXPECT_EQ(ctx.shell_cwd(), ws());

  std::vector<std::string> args;
  std::istringstream lines(testing::read_text(record));
  // One argument per line works because no argument here holds a line feed.
  for (std::string line; std::getline(lines, line);) args.push_back(line);
  // Five options, the shell and the script. The script path is checked separately, since its name
  // is not known beforehand.
  ASSERT_EQ(args.size(), 7u);
  EXPECT_EQ(
      std::vector<std::string>(args.begin(), args.begin() + 6),
      (std::vector<std::string>{"--host", "--watch-bus", "--directory=" + ws() + "/sub",
                                "--env=ORVIK_LOCAL_AGENT=1",
                                "--env=TMPDIR=" + tree_.str("cache/orvik-tmp"), "/usr/bin/bash"}));
  // The script lives where the host can read it, and is gone afterwards.
  EXPECT_EQ(fs::path(args[6]).parent_path().parent_path(), tree_.root() / "cache" / "orvik-tmp");
  EXPECT_FALSE(fs::exists(args[6]));
}

TEST(BashToolInterface, SchemaDescriptionAndLabel) {
  auto tool =
      make_bash_tool(BashToolOptions{ShellSelection{"bash", ShellKind::GitBash, false}, {}});
  EXPECT_EQ(tool->name(), "bash");
  EXPECT_FALSE(tool->is_read_only());
  // Compared as text, so a changed word, default or limit in the schema fails the test, and so
  // does another order of the keys.
  EXPECT_EQ(
      tool->parameters()->dump(),
      R"({"properties":{"command":{"description":"The shell command to execute.","type":"string"},)"
      R"("timeout_ms":{"description":"Optional timeout in milliseconds (default 120000, max 600000).","type":"number"}},)"
      R"("required":["command"],"type":"object"})");
  EXPECT_EQ(tool->description(),
            "Run a shell command on the user machine. Commands run in bash on Linux: write POSIX "
            "syntax (ls, rm -rf, grep), not PowerShell and not cmd. The working directory persists "
            "between calls (use `cd` freely). Output is truncated when very long. Prefer the "
            "dedicated file tools (read_file, write_file, edit_file, grep, glob) over "
            "cat/sed/echo/find for file work.");
  EXPECT_EQ(tool->label(json{{"command", "ls -la"}}).value(), "ls -la");
  // A missing command gives an empty label, not an error.
  EXPECT_EQ(tool->label(json::object()).value(), "");
}

TEST(FinishOutput, StatusPrecedence) {
  const ShellSelection shell{"bash", ShellKind::GitBash, false};
  testing::TempTree tree;
  engine::ToolContext ctx(tree.str(), tree.str(), CancellationToken());
  CommandOutcome spawn_failed;
  // A start failure is reported alone: there is no exit code or output to add.
  spawn_failed.spawn_error = "Permission denied (os error 13)";
  EXPECT_EQ(finish_command_output(spawn_failed, 1000, ctx, shell),
            "[error] bash (bash) could not run the command: Permission denied (os error 13)");

  CommandOutcome timed;
  // The outcome holds both a timeout and an exit code, and the timeout decides the text. The
  // marker names a folder that exists, but after a timeout it is merely removed from the output
  // and not adopted.
  timed.timed_out = true;
  timed.exit_code = 5;
  timed.stdout_text = "partial\n__ORVIK_CWD__" + tree.str();
  EXPECT_EQ(finish_command_output(timed, 1000, ctx, shell),
            "[error] Command timed out after 1000ms and was killed.\npartial");
  EXPECT_FALSE(ctx.shell_cwd());

  // Only the last marker counts, and a folder that does not exist is ignored silently.
  CommandOutcome gone;
  gone.exit_code = 0;
  // The first marker line stays in the text as ordinary output. The last one is taken out together
  // with the line break before it.
  gone.stdout_text = "a\n__ORVIK_CWD__/x\nb\n__ORVIK_CWD__" + tree.str("missing") + "\n";
  EXPECT_EQ(finish_command_output(gone, 1000, ctx, shell), "a\n__ORVIK_CWD__/x\nb");
  EXPECT_FALSE(ctx.shell_cwd());

  CommandOutcome negative;
  // A large negative code is printed as a signed number, unchanged.
  negative.exit_code = -1073741510;
  EXPECT_EQ(finish_command_output(negative, 1000, ctx, shell),
            "[error] Command exited with code -1073741510 and produced no output (shell: bash "
            "(bash)).");
}

}  // namespace
}  // namespace orvik::agent::tools
