// The program's second start with deeper allocator caches, seen from inside the probe program.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct ProbeView {
  pid_t spawned = 0;
  pid_t reported = 0;
  int cached = 0;  // of 100 blocks freed
  std::string seen, in_child;
};

// Runs the probe with only PATH and, when given, GLIBC_TUNABLES in its environment.
ProbeView run_probe(const std::optional<std::string>& tunables) {
  std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
  if (tunables) env.push_back("GLIBC_TUNABLES=" + *tunables);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string path = ORVIK_ALLOCATOR_PROBE;
  char* argv[] = {path.data(), nullptr};

  int out[2];
  // Close-on-exec, so that no process another thread starts meanwhile holds the pipe open.
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  ProbeView view;
  EXPECT_EQ(::posix_spawn(&view.spawned, path.c_str(), &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  ::close(out[0]);
  int status = 0;
  ::waitpid(view.spawned, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::istringstream lines(text);
  std::string pid;
  std::getline(lines, pid);
  view.reported = static_cast<pid_t>(std::stoi(pid));
  std::string cached;
  std::getline(lines, cached);
  view.cached = std::stoi(cached);
  std::getline(lines, view.seen);
  std::getline(lines, view.in_child);
  return view;
}

struct RestartCase {
  const char* name;
  std::optional<std::string> tunables;
  int cached;  // of 100 blocks freed: 7 is glibc's own depth
};
// What gtest prints for the case: its name, not its bytes.
void PrintTo(const RestartCase& c, std::ostream* os) { *os << c.name; }

class AllocatorRestart : public ::testing::TestWithParam<RestartCase> {};

// The process runs with the deeper caches (or with the depth its caller chose), in the same
// process, and gives the environment back as it was: the program and its children see what
// the program was started with.
TEST_P(AllocatorRestart, RunsWithDeepCachesAndLeavesTheEnvironmentAsItWas) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator serves the program";
#endif
  const RestartCase& c = GetParam();
  const ProbeView view = run_probe(c.tunables);
  EXPECT_EQ(view.reported, view.spawned);
  EXPECT_EQ(view.cached, c.cached);
  EXPECT_EQ(view.seen, c.tunables.value_or("-"));
  EXPECT_EQ(view.in_child, c.tunables.value_or("-"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AllocatorRestart,
    ::testing::Values(RestartCase{"Unset", std::nullopt, 100}, RestartCase{"Empty", "", 100},
                      RestartCase{"OtherSettingsKept",
                                  "glibc.malloc.perturb=0:glibc.malloc.check=0", 100},
                      RestartCase{"ChosenDepthKept", "glibc.malloc.tcache_count=7", 7}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
