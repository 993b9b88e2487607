// The shell runner and its probe with the real shells: answers, the output cut, the time limit
// that ends the whole process group, and every probe outcome.
#include "devtools/shell_runner.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

#include "base/json.hpp"
#include "tooling_fixture.hpp"

namespace orvik::devtools {
namespace {

using base::Json;
using testing::run;
using testing::TempHome;

const std::string kMarker = "...\n[output truncated at 50000 chars]";

tl::expected<Json, std::string> shell(std::string command, std::optional<std::string> cwd = {},
                                      std::optional<std::uint64_t> timeout = {},
                                      ShellSetup setup = {}) {
  return run(execute_shell_command(std::move(command), std::move(cwd), timeout, std::move(setup)));
}

// Gone, or a zombie nobody reaps: either way it runs no more.
bool ended(pid_t pid) {
  const std::string stat = testing::read_bytes("/proc/" + std::to_string(pid) + "/stat");
  if (stat == "<unreadable>") return true;
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// Whether `pid` has ended within 10 s; killed when it has not.
bool ends_soon(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    if (ended(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  return false;
}

TEST(ShellRunner, AnswersWithBothOutputsAndTheExitCode) {
  TempHome home;
  struct Case {
    std::string command;
    Json answer;
  };
  const std::string a50000(50000, 'a');
  const std::vector<Case> cases = {
      {"echo out; echo err >&2",
       {{"exitCode", 0}, {"stderr", "err\n"}, {"stdout", "out\n"}, {"success", true}}},
      {"exit 1", {{"exitCode", 1}, {"stderr", ""}, {"stdout", ""}, {"success", false}}},
      {"kill -9 $$", {{"exitCode", 137}, {"stderr", ""}, {"stdout", ""}, {"success", false}}},
      {"printf 'a\\377b'",
       {{"exitCode", 0},
        {"stderr", ""},
        {"stdout",
         "a\xEF\xBF\xBD"
         "b"},
        {"success", true}}},
      {"head -c 50000 /dev/zero | tr '\\0' a",
       {{"exitCode", 0}, {"stderr", ""}, {"stdout", a50000}, {"success", true}}},
      {"head -c 50001 /dev/zero | tr '\\0' a",
       {{"exitCode", 0}, {"stderr", ""}, {"stdout", a50000 + kMarker}, {"success", true}}},
      // The 50000th and 50001st bytes are one character: it goes whole.
      {"head -c 49999 /dev/zero | tr '\\0' a; printf '\\303\\251'",
       {{"exitCode", 0},
        {"stderr", ""},
        {"stdout", std::string(49999, 'a') + kMarker},
        {"success", true}}},
  };
  for (const Case& c : cases) {
    auto answer = shell(c.command);
    ASSERT_TRUE(answer) << c.command << ": " << answer.error();
    EXPECT_EQ(*answer, c.answer) << c.command;
    // Keys ascending, as the page expects them.
    EXPECT_EQ(answer->begin().key(), "exitCode");
  }

  // The folder it runs in.
  EXPECT_EQ((*shell("pwd", home.home().string()))["stdout"], home.home().string() + "\n");
  const std::string here = std::filesystem::current_path().string();
  EXPECT_EQ((*shell("pwd"))["stdout"], here + "\n");
  testing::write_bytes(home.root() / "file", "x");
  for (const std::string& bad : {(home.root() / "file").string(), (home.root() / "no").string()}) {
    EXPECT_EQ(shell("echo hi", bad).error(),
              "La cartella di lavoro non esiste o non è accessibile: " + bad);
  }
  EXPECT_EQ(shell("echo hi", {}, {}, ShellSetup{.shell = "/nonexistent/sh"}).error(),
            "Errore nell'esecuzione del comando: No such file or directory (os error 2) \u2014 "
            "shell o comando non trovato.");
  EXPECT_EQ(shell(std::string("echo a\0b", 8)).error(),
            "Errore nell'esecuzione del comando: Invalid argument (os error 22)");
}

TEST(ShellRunner, TimeLimitEndsTheWholeGroup) {
  TempHome home;
  const auto pid_file = home.root() / "pid";
  ShellSetup bash;
  bash.shell = "/bin/bash";
  // Long enough for a loaded machine to start bash and write the pid before the limit.
  auto answer = shell("sleep 30 & echo $! > '" + pid_file.string() + "'; wait", {}, 2000, bash);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Il comando è scaduto dopo 2000 ms");
  const pid_t grandchild = std::stoi(testing::read_bytes(pid_file));
  EXPECT_TRUE(ends_soon(grandchild)) << "the background child of the command still runs";
}

// A background child keeps the output pipe open after the shell exits: the run still ends with
// the shell, with what was written, and the child ends with the shell's group.
TEST(ShellRunner, ABackgroundChildEndsWithTheShell) {
  const auto started = std::chrono::steady_clock::now();
  auto answer = shell("sleep 20 & echo $!; echo started; echo note >&2", {}, 15000);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  const std::string out = (*answer)["stdout"];
  const auto lf = out.find('\n');
  ASSERT_NE(lf, std::string::npos) << out;
  EXPECT_EQ(out.substr(lf + 1), "started\n");
  EXPECT_EQ((*answer)["stderr"], "note\n");
  EXPECT_EQ((*answer)["exitCode"], 0);
  const pid_t background = std::stoi(out.substr(0, lf));
  EXPECT_TRUE(ends_soon(background)) << "the background child of the command still runs";
}

TEST(ShellRunner, AFloodIsReadToItsEndAndCut) {
  // 20 MB through both pipes; what is kept stays at the cap, what is answered at the limit.
  auto answer =
      shell("head -c 20000000 /dev/zero | tr '\\0' x; head -c 20000000 /dev/zero | tr '\\0' y >&2");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["stdout"], std::string(50000, 'x') + kMarker);
  EXPECT_EQ((*answer)["stderr"], std::string(50000, 'y') + kMarker);
  EXPECT_EQ((*answer)["success"], true);
}

TEST(ShellProbe, EveryOutcome) {
  TempHome home;
  const Json ok = {{"ok", true}, {"platform", "linux"}, {"shell", "sh"}};
  EXPECT_EQ(run(probe_command_execution(std::nullopt)), ok);
  EXPECT_EQ(run(probe_command_execution(home.home().string())), ok);

  auto failure = [](std::string code, Json more) {
    Json out = {{"ok", false}, {"platform", "linux"}, {"shell", "sh"}, {"code", std::move(code)}};
    out.update(more);
    return out;
  };
  testing::write_bytes(home.root() / "file", "x");
  const std::string file = (home.root() / "file").string();
  EXPECT_EQ(run(probe_command_execution(std::string())),
            failure("INVALID_WORKING_DIR", {{"workingDirectory", ""}}));
  EXPECT_EQ(run(probe_command_execution(file)),
            failure("WORKING_DIR_NOT_DIR", {{"workingDirectory", file}}));

  ShellSetup failing;
  failing.probe_command = "echo nope >&2; exit 3";
  EXPECT_EQ(run(probe_command_execution(std::nullopt, failing)),
            failure("PROBE_FAILED", {{"exitCode", 3}, {"stderr", "nope\n"}}));
  ShellSetup missing;
  missing.shell = "/nonexistent/sh";
  EXPECT_EQ(run(probe_command_execution(std::nullopt, missing)),
            failure("SHELL_NOT_FOUND", {{"message", "No such file or directory (os error 2)"}}));
  ShellSetup refused;
  refused.shell = file;  // not executable
  EXPECT_EQ(run(probe_command_execution(std::nullopt, refused)),
            failure("PERMISSION_DENIED", {{"message", "Permission denied (os error 13)"}}));
  ShellSetup slow;
  slow.probe_command = "sleep 30";
  slow.probe_limit = std::chrono::milliseconds(300);
  EXPECT_EQ(run(probe_command_execution(std::nullopt, slow)), failure("TIMEOUT", Json::object()));
}

}  // namespace
}  // namespace orvik::devtools
