// The release self-test of the program as built. The program bears the runtime's name and lies
// where the runtime is looked for, so without a runtime beside it the test must end with the
// runtime's "not included" text and start nothing; a copy of the program with a runtime beside
// it installs the launcher, probes that runtime (not itself) and writes its result.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

#include "base/fs.hpp"
#include "program_process.hpp"

namespace orvik::desktop::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The programs of the session still running that are this program or a copy of it: what a
// self-test that starts itself again leaves. (The accessibility services GTK starts on the
// session's bus may outlive a program that ends within its first second; they are not looked
// at here.)
std::string programs_left(const ProgramSession& session) {
  std::string text;
  for (const ProcessInfo& p : processes_with_environment(session.marker())) {
    const std::string program = p.command.substr(0, p.command.find(' '));
    if (fs::path(program).filename() == "orvik") {
      text += std::to_string(p.pid) + " " + p.command + "\n";
    }
  }
  return text;
}

std::vector<std::string> self_test_env(const fs::path& output) {
  return {"CI=true", "ORVIK_RELEASE_INSTALL_SELF_TEST_OUTPUT=" + output.string()};
}

TEST(ReleaseSelfTest, WithoutARuntimeItEndsWithTheNotIncludedText) {
  ProgramSession session;
  ASSERT_TRUE(session.display_ready());
  const fs::path output = session.folder() / "result.json";
  const pid_t pid = session.start("self-test", {}, self_test_env(output));
  const Finished finished = session.wait(pid, 60s);
  EXPECT_TRUE(finished.exited && finished.code != 0) << describe(finished);
  EXPECT_NE(session.err("self-test")
                .find("L'agente locale non è incluso in questa build (cercato `orvik` nelle "
                      "risorse dell'app)."),
            std::string::npos)
      << session.err("self-test");
  EXPECT_FALSE(fs::exists(output));
  EXPECT_TRUE(eventually([&] { return programs_left(session).empty(); })) << programs_left(session);
}

TEST(ReleaseSelfTest, WithARuntimeBesideItWritesItsResult) {
  ProgramSession session;
  ASSERT_TRUE(session.display_ready());
  const fs::path app = session.folder() / "app";
  fs::create_directories(app / "cli");
  fs::copy_file(program_path(), app / "orvik");
  const fs::path probed = session.folder() / "probed";
  const std::string stub = "#!/bin/sh\nprintf '%s CI=%s\\n' \"$*\" \"${CI-unset}\" >> '" +
                           probed.string() + "'\n[ \"$1\" = --version ] || exit 9\n";
  ASSERT_TRUE(base::atomic_write(app / "cli" / "orvik", stub));
  fs::permissions(app / "cli" / "orvik", fs::perms::owner_all);

  const fs::path output = session.folder() / "result.json";
  const pid_t pid = session.start("self-test", {}, self_test_env(output), (app / "orvik").string());
  const Finished finished = session.wait(pid, 60s);
  EXPECT_TRUE(finished.exited && finished.code == 0) << describe(finished) << "\n"
                                                     << session.err("self-test");
  // The stub was probed once, without the variables that asked for the test.
  EXPECT_EQ(base::read_file(probed).value_or(""), "--version CI=unset\n");
  auto written = base::read_file(output);
  ASSERT_TRUE(written) << session.err("self-test");
  const nlohmann::json result = nlohmann::json::parse(*written);
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(result["command"], "orvik");
  EXPECT_TRUE(result["installedPath"].get<std::string>().ends_with("/.local/bin/orvik"));
  EXPECT_TRUE(eventually([&] { return programs_left(session).empty(); })) << programs_left(session);
}

}  // namespace
}  // namespace orvik::desktop::testing
