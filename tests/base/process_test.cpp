// Child processes: exact environment, status texts, pipes, caps and killing whole trees.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "async_test_support.hpp"
#include "base/async/clock.hpp"
#include "base/process.hpp"
#include "base/proxy_env.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvik::base::ChildProcess;
using orvik::base::ChildSpec;
using orvik::base::ExitStatus;
using orvik::base::ProcessResult;
using orvik::base::ProcessSpec;
using orvik::base::run_process;
using orvik::base::Stdio;
using orvik::base::async::CancellationToken;
using orvik::base::async::ManualClock;
using orvik::base::async::Runtime;
using orvik::base::async::Task;
using orvik::base::async::testing::block_on;
using Outcome = tl::expected<ProcessResult, std::string>;

// Only the program and its arguments are set; the environment stays unset, which means the child
// inherits ours.
ProcessSpec sh(std::string script) {
  ProcessSpec s;
  s.program = "/bin/sh";
  s.args = {"-c", std::move(script)};
  return s;
}

// Blocks the calling thread until the run ends. The error side of the outcome carries failures to
// start; a child that was killed, timed out or cancelled is still a result. A clock passed in must
// outlive the call, and a manual one has to be advanced from another thread.
Outcome run(Runtime& rt, ProcessSpec spec, CancellationToken token = {},
            std::optional<std::chrono::milliseconds> timeout = std::nullopt,
            orvik::base::async::Clock* clock = nullptr) {
  return block_on(rt, run_process(std::move(spec), std::move(token), timeout,
                                  clock ? *clock : orvik::base::async::system_clock()));
}

struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp writes the final name over the X's, so the template must be a writable array.
    char tmpl[] = "/tmp/orvik-process-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

// Gone, or a zombie nobody reaps (PID 1 of a container may not).
bool process_gone(pid_t pid) {
  // Signal 0 delivers nothing and only asks whether the process exists.
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  // The fields are the process id, the name in brackets and the state. Splitting at blanks holds
  // as long as the name has none, as with sleep.
  std::string pid_s, comm, state;
  if (!(stat >> pid_s >> comm >> state)) return true;  // reaped meanwhile
  return state == "Z" || state == "X";
}

// A killed process ends at once, but a loaded machine may take a while to get there.
bool gone_soon(pid_t pid) {
  // Only a failing test waits this long; the loop ends as soon as the process is gone.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!process_gone(pid) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  return process_gone(pid);
}

TEST(Process, ExitStatusAndItsText) {
  Runtime rt(2, 1);
  struct Case {
    const char* script;
    std::optional<int> code, signal;
    const char* text;
  };
  // An exit sets only the code and a fatal signal only the signal. The shell kills itself through
  // $$, so the signal belongs to the direct child.
  const Case cases[] = {
      {"exit 0", 0, std::nullopt, "exit code: 0"},
      {"exit 3", 3, std::nullopt, "exit code: 3"},
      {"kill -9 $$", std::nullopt, 9, "signal: 9 (SIGKILL)"},
      {"kill -TERM $$", std::nullopt, 15, "signal: 15 (SIGTERM)"},
  };
  for (const auto& c : cases) {
    auto r = run(rt, sh(c.script));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->exit_code, c.code) << c.script;
    EXPECT_EQ(r->signal, c.signal) << c.script;
    EXPECT_EQ(r->status_text(), c.text);
  }
  // The inner parentheses keep the macro from splitting its arguments at the commas in the braces.
  EXPECT_EQ((ExitStatus{std::nullopt, 11, true}.text()), "signal: 11 (SIGSEGV) (core dumped)");
  EXPECT_EQ(ExitStatus{}.text(), "exit status unknown");
}

TEST(Process, ExactEnvironmentFolderAndInput) {
  Runtime rt(2, 1);
  TempDir dir;
  // The sort makes the listing independent of the environment's order, and cat ends only when its
  // input is closed after the data.
  auto spec = sh("env | sort; pwd; cat");
  spec.env = std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}, {"A", "x y"}};
  spec.cwd = dir.path;
  spec.stdin_data = "secret\n";
  auto r = run(rt, spec);
  ASSERT_TRUE(r) << r.error();
  // sh itself adds PWD; nothing of our own environment comes through.
  EXPECT_EQ(r->stdout_text, "A=x y\nPATH=/usr/bin:/bin\nPWD=" + dir.path.string() + "\n" +
                                dir.path.string() + "\nsecret\n");
  // A program name is looked up in the child's PATH.
  ProcessSpec envp;
  envp.program = "env";
  envp.env = std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}};
  r = run(rt, envp);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->stdout_text, "PATH=/usr/bin:/bin\n");
}

TEST(Process, WithoutAnEnvironmentTheChildInheritsOursWithTheProxyState) {
  Runtime rt(2, 1);
  const orvik::base::ProxyEnv before = orvik::base::proxy_env();
  orvik::base::set_proxy_env({"http://127.0.0.1:9", "", "localhost"});
  auto r = run(rt, sh("printf '%s|%s|%s' \"$HTTP_PROXY\" \"${HTTPS_PROXY-unset}\" \"$NO_PROXY\""));
  // Restored before the first assertion, so that a failure cannot leave the proxy state changed
  // for later tests.
  orvik::base::set_proxy_env(before);
  ASSERT_TRUE(r) << r.error();
  // The single dash in the script prints "unset" only for a missing variable, not an empty one: an
  // empty proxy setting gives the child no variable at all.
  EXPECT_EQ(r->stdout_text, "http://127.0.0.1:9|unset|localhost");
}

// Variables set through the environment lock reach the child; an empty value stays set.
TEST(Process, TheChildInheritsVariablesSetUnderTheLock) {
  Runtime rt(2, 1);
  orvik::base::set_process_env_var("ORVIK_TEST_SET", "a b");
  orvik::base::set_process_env_var("ORVIK_TEST_EMPTY", "");
  orvik::base::set_process_env_var("ORVIK_TEST_GONE", "x");
  // Set first and then removed, so the test sees that the removal takes effect.
  orvik::base::set_process_env_var("ORVIK_TEST_GONE", std::nullopt);
  auto r = run(rt, sh("printf '%s|%s|%s' \"$ORVIK_TEST_SET\" \"${ORVIK_TEST_EMPTY-unset}\" "
                      "\"${ORVIK_TEST_GONE-unset}\""));
  orvik::base::set_process_env_var("ORVIK_TEST_SET", std::nullopt);
  orvik::base::set_process_env_var("ORVIK_TEST_EMPTY", std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->stdout_text, "a b||unset");
}

TEST(Process, StartFailuresAreTheSystemText) {
  Runtime rt(2, 1);
  ProcessSpec missing;
  missing.program = "/nonexistent/program";
  auto bad_dir = sh("true");
  bad_dir.cwd = "/nonexistent/folder";
  ProcessSpec not_on_path;
  not_on_path.program = "orvik-no-such-program";
  // A missing program, a missing folder and a name not found on PATH all end in the same system
  // error. It comes back as the run's error, not as an exit code such as a shell's 127.
  for (auto spec : {missing, bad_dir, not_on_path}) {
    auto r = run(rt, spec);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
  }
}

TEST(Process, OnlyTheStandardStreamsAreInherited) {
  Runtime rt(2, 1);
  int leaky = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC, as careless code might do
  auto r = run(rt, sh("ls /proc/$$/fd"));
  ::close(leaky);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->stdout_text, "0\n1\n2\n");
}

TEST(Process, BothStreamsDrainedTogetherAndCapped) {
  Runtime rt(2, 1);
  // 3 MB on stderr before anything on stdout: reading one pipe after the other would stall.
  auto spec =
      sh("head -c 3000000 /dev/zero >&2; head -c 3000000 /dev/zero | tr '\\0' a; echo done >&2");
  // Stdout is cut at 1048576 of its 3000000 bytes. The stderr cap is an exact fit, 3000000 zero
  // bytes plus the 5 of "done\n", and must not count as truncated. Output past a cap still has to
  // be drained, or the writer would block on a full pipe.
  spec.stdout_cap = 1 << 20;
  spec.stderr_cap = 3000005;
  auto r = run(rt, spec);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->stdout_text, std::string(1 << 20, 'a'));
  EXPECT_TRUE(r->stdout_truncated);
  EXPECT_EQ(r->stderr_text, std::string(3000000, '\0') + "done\n");
  EXPECT_FALSE(r->stderr_truncated);
}

TEST(Process, UnreadInputDoesNotHurt) {
  Runtime rt(2, 1);
  auto spec = sh("exit 4");
  spec.stdin_data.assign(1 << 20, 'x');  // more than a pipe holds; the write ends with EPIPE
  auto r = run(rt, spec);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->exit_code, 4);
}

TEST(Process, TimeoutKillsTheWholeTree) {
  Runtime rt(2, 1);
  TempDir dir;
  auto pidfile = dir.path / "bg.pid";
  // The background sleep keeps stdout open and the shell waits for it.
  auto spec = sh("echo started; sleep 100 & echo $! > " + pidfile.string() + "; wait");
  // The ten minutes pass only when the clock is advanced, so the test does not wait for them.
  ManualClock clock;
  std::thread advancer([&] {
    // The limit must be armed before time moves, and the pid file must be filled before the kill,
    // or there would be no process id to check below.
    clock.wait_for_sleepers(1);
    while (!fs::exists(pidfile) || fs::file_size(pidfile) == 0) std::this_thread::sleep_for(1ms);
    clock.advance(600s);
  });
  auto r = run(rt, spec, {}, 600s, &clock);
  // Joined before any assertion can return: destroying a joinable thread ends the program.
  advancer.join();
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->timed_out);
  EXPECT_FALSE(r->cancelled);
  EXPECT_EQ(r->signal, SIGKILL);
  EXPECT_EQ(r->stdout_text, "started\n");
  pid_t bg = 0;
  std::ifstream(pidfile) >> bg;
  // Process id 0 would mean our own process group to kill, so the check below would look at the
  // wrong processes.
  ASSERT_GT(bg, 0);
  // The sleep is a child of the shell, not of ours, so killing the shell alone would leave it
  // running.
  EXPECT_TRUE(gone_soon(bg));
}

TEST(Process, CancellationBeforeAndDuringTheRun) {
  Runtime rt(2, 1);
  CancellationToken before;
  before.cancel();
  TempDir dir;
  auto marker = dir.path / "ran";
  auto r = run(rt, sh("touch " + marker.string()), before);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->cancelled);
  EXPECT_FALSE(fs::exists(marker));  // nothing was started

  CancellationToken during;
  ManualClock clock;
  std::thread canceller([&] {
    clock.wait_for_sleepers(1);  // the run's time limit is armed: the child runs
    // The run holds a copy of the token; copies share one state, so cancelling this one reaches
    // it.
    during.cancel();
  });
  r = run(rt, sh("echo partial; sleep 100"), during, 600s, &clock);
  canceller.join();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->cancelled);
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->signal, SIGKILL);
}

TEST(Process, GraceEndsARunWhoseEscapedProcessKeepsThePipe) {
  Runtime rt(2, 1);
  TempDir dir;
  auto pidfile = dir.path / "escaped.pid";
  // setsid leaves the process group: the kill cannot reach it, and it holds stdout open.
  auto spec =
      sh("echo started; setsid sh -c 'echo $$ > " + pidfile.string() + "; exec sleep 5' & wait");
  // Time moves in two steps. After 1s the limit kills the shell, but the escaped process keeps
  // stdout from ending, so the run arms a second timer; only when that passes too does it return
  // with what it has read.
  ManualClock clock;
  std::thread advancer([&] {
    clock.wait_for_sleepers(1);
    while (!fs::exists(pidfile) || fs::file_size(pidfile) == 0) std::this_thread::sleep_for(1ms);
    clock.advance(1s);           // the time limit
    clock.wait_for_sleepers(1);  // the grace period
    clock.advance(5s);
  });
  auto r = run(rt, spec, {}, 1s, &clock);
  advancer.join();
  pid_t escaped = 0;
  std::ifstream(pidfile) >> escaped;
  // The run cannot reach this process, so the test ends it, before any assertion can return. The
  // guard matters because 0 and negative numbers address whole groups.
  if (escaped > 0) ::kill(escaped, SIGKILL);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->stdout_text, "started\n");
}

TEST(ChildProcess, StreamsIncrementallyAndTalksOnStdin) {
  Runtime rt(2, 1);
  auto out = block_on(rt, [&]() -> Task<std::string> {
    ChildSpec spec;
    spec.program = "/bin/sh";
    spec.args = {"-c", "echo ready; read line; echo got $line; exit 5"};
    spec.in = Stdio::pipe();
    auto child = ChildProcess::spawn(spec, co_await asio::this_coro::executor);
    EXPECT_TRUE(child);
    auto in = child->take_stdin();
    auto so = child->take_stdout();
    // A stream can be taken once; the second attempt comes back empty.
    EXPECT_FALSE(child->take_stdout());
    // This read completes while the child still waits for its input, which shows that output
    // arrives before the child exits.
    std::string log = *co_await so->read();
    co_await in->write_all("token\n");
    in->close();
    while (auto chunk = co_await so->read()) log += *chunk;
    auto status = co_await child->wait();
    co_return log + status.text();
  }());
  EXPECT_EQ(out, "ready\ngot token\nexit code: 5");
}

TEST(ChildProcess, DiesWithTheSpawningThread) {
  Runtime rt(2, 1);
  // Declared outside the thread so that the handle outlives it. Dropping the handle kills the
  // child as well, which would hide what is tested here.
  std::optional<ChildProcess> child;
  std::thread spawner([&] {
    ChildSpec spec;
    spec.program = "/bin/sleep";
    spec.args = {"100"};
    // The child's life is tied to the thread that spawned it, not to the whole process, so a child
    // meant to last needs a spawning thread that lasts as long.
    spec.die_with_parent = true;
    auto c = ChildProcess::spawn(spec, rt.executor());
    ASSERT_TRUE(c) << c.error();
    child.emplace(std::move(*c));
  });
  spawner.join();
  // A failed assertion inside the thread leaves only its lambda, so the spawn is checked again
  // here.
  ASSERT_TRUE(child);
  EXPECT_EQ(child->wait_blocking().signal, SIGKILL);
}

TEST(ChildProcess, DroppedChildIsKilled) {
  Runtime rt(2, 1);
  pid_t pid;
  {
    ChildSpec spec;
    spec.program = "/bin/sleep";
    spec.args = {"100"};
    auto c = ChildProcess::spawn(spec, rt.executor());
    ASSERT_TRUE(c);
    // The number is copied out because the handle goes away at the end of this block, and that is
    // what kills the child.
    pid = c->pid();
  }
  EXPECT_TRUE(gone_soon(pid));
}

}  // namespace
