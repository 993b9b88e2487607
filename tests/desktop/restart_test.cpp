// A restart starts the program again with the environment it was first started with: a proxy
// chosen before the restart and dropped after it is gone, and neither it nor the CA bundle the
// first start exported is taken for something the program inherited. Run through the program's
// own start-up, command table, exit handler and relaunch (restart_probe).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "../agent_engine/engine_test_support.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "program_process.hpp"

extern char** environ;

namespace orvik::desktop::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

std::string text_of(const fs::path& path) { return base::read_file(path).value_or(""); }

// "NAME=value" lines as a map.
std::map<std::string, std::string> variables(const std::string& lines) {
  std::map<std::string, std::string> out;
  std::istringstream in(lines);
  for (std::string line; std::getline(in, line);) {
    if (auto eq = line.find('='); eq != std::string::npos)
      out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

constexpr const char* kSetByTheProgram[] = {"HTTP_PROXY",   "http_proxy", "HTTPS_PROXY",
                                            "https_proxy",  "NO_PROXY",   "no_proxy",
                                            "SSL_CERT_FILE"};

TEST(Restart, StartsAgainWithTheEnvironmentTheProgramWasStartedWith) {
  agent::engine::testing::TempDir dir;
  fs::create_directories(dir / "home");
  fs::create_directories(dir / "run");
  // The test's own environment without what the program sets or keeps per user, and a mark that
  // must reach the second start.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    bool drop = name.starts_with("XDG_") || name == "HOME" || name == "DBUS_SESSION_BUS_ADDRESS";
    for (const char* set : kSetByTheProgram) drop = drop || name == set;
    if (!drop) env.push_back(entry);
  }
  env.push_back("HOME=" + (dir / "home").string());
  env.push_back("XDG_RUNTIME_DIR=" + (dir / "run").string());
  env.push_back("RESTART_TEST_MARK=kept");
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);

  std::string probe = restart_probe_path(), folder = dir.path().string();
  std::vector<char*> argv = {probe.data(), folder.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, (dir / "stdout.txt").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, (dir / "stderr.txt").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, probe.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  const bool ended = eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  const std::string err = text_of(dir / "stderr.txt");
  ASSERT_TRUE(ended) << err;
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << err;
  ASSERT_EQ(text_of(dir / "starts"), "2") << err;

  // The first start took the manual proxy; the restart came up with it and saw nothing inherited.
  EXPECT_EQ(base::Json::parse(text_of(dir / "answer-1.json")).at("effectiveHttp"),
            "http://127.0.0.1:3128");
  EXPECT_THAT(err, HasSubstr("native_http proxy configured mode=system inherited=false "));
  EXPECT_THAT(err, HasSubstr("native_http proxy configured mode=manual inherited=false "
                             "http=http://127.0.0.1:3128 "));
  EXPECT_THAT(err, Not(HasSubstr("inherited=true"))) << err;

  // Back to "system": the manual proxy is gone, for the program and for its children.
  const base::Json answer = base::Json::parse(text_of(dir / "answer-2.json"));
  EXPECT_EQ(answer.at("mode"), "system");
  EXPECT_TRUE(answer.at("effectiveHttp").is_null()) << answer.dump();
  EXPECT_TRUE(answer.at("effectiveHttps").is_null()) << answer.dump();
  EXPECT_EQ(answer.at("inheritedEnvironment"), false);
  const auto child = variables(text_of(dir / "child-2.txt"));
  EXPECT_EQ(child.count("HTTP_PROXY"), 0u);
  EXPECT_EQ(child.count("http_proxy"), 0u);

  // What the second start was given: the first start's environment, without anything the first
  // start set for itself.
  const auto second = variables(text_of(dir / "environment-2.txt"));
  EXPECT_EQ(second, variables(text_of(dir / "environment-1.txt")));
  EXPECT_EQ(second.at("RESTART_TEST_MARK"), "kept");
  for (const char* set : kSetByTheProgram) EXPECT_EQ(second.count(set), 0u) << set;
}

}  // namespace
}  // namespace orvik::desktop::testing
