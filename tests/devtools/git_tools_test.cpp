// What every git operation shares: which program starts, which folder counts, how a run
// is read back, and how counts are read.
#include "devtools/git_tools.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>

#include "git_fixture.hpp"

namespace orvik::devtools {
namespace {

namespace fs = std::filesystem;
using testing::GitTest;
using testing::write_file;

// The first folder that holds an entry of the name wins: gh comes from b although c has one too.
// When no folder has it, the bare name comes back, which leaves the search to the PATH.
TEST_F(GitTest, ProgramsAreLookedUpInTheFoldersInOrderThenOnThePath) {
  fs::create_directories(root_ / "a");
  fs::create_directories(root_ / "b" / "gh");  // any kind of entry counts
  write_file(root_ / "c" / "git", "");
  write_file(root_ / "c" / "gh", "");
  GitSetup setup;
  setup.program_folders = {(root_ / "a").string(), (root_ / "b").string(), (root_ / "c").string()};
  EXPECT_EQ(find_git_tools("git", setup), (root_ / "c" / "git").string());
  EXPECT_EQ(find_git_tools("gh", setup), (root_ / "b" / "gh").string());
  setup.program_folders = {(root_ / "a").string()};
  EXPECT_EQ(find_git_tools("git", setup), "git");
  EXPECT_EQ(GitSetup().program_folders,
            (std::vector<std::string>{"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin"}));
}

TEST_F(GitTest, OnlyAnExistingFolderIsAWorkingFolder) {
  write_file(root_ / "file.txt", "x");
  fs::create_symlink(root_, root_ / "link");
  const std::string missing(WORKDIR_MISSING);
  // The last entry keeps its NUL because the length 4 is passed to the string constructor. Cut at
  // the NUL, the text would name root_, a folder that exists, so the check must cover the whole
  // string.
  for (const std::string& cwd :
       {std::string(), std::string("  \t "), (root_ / "file.txt").string(),
        (root_ / "nowhere").string(), root_.string() + std::string("\0/..", 4)}) {
    auto checked = check_git_workdir(cwd);
    ASSERT_FALSE(checked) << cwd;
    EXPECT_EQ(checked.error(), missing);
  }
  EXPECT_TRUE(check_git_workdir(root_.string()));
  EXPECT_TRUE(check_git_workdir((root_ / "link").string()));
}

TEST_F(GitTest, ARunIsDecodedTrimmedAndBounded) {
  // The shell's printf turns \303\251 into the two bytes of é. The byte \377 can't occur in UTF-8
  // and must come back as U+FFFD, the bytes ef bf bd. Blanks are trimmed at the ends only.
  auto run = run_git("sh", {"-c", "printf '  caf\\303\\251 \\377\\n\\n'; printf ' oops \\n' >&2"},
                     root_.string(), setup_, std::chrono::seconds(30));
  ASSERT_TRUE(run) << run.error();
  EXPECT_TRUE(run->success);
  EXPECT_EQ(run->stdout_text, "caf\xc3\xa9 \xef\xbf\xbd");
  EXPECT_EQ(run->stderr_text, "oops");

  run = run_git("sh", {"-c", "exit 3"}, root_.string(), setup_, std::chrono::seconds(30));
  // A program that starts and then fails is still a result, with success false; the error side is
  // for one that cannot be started.
  ASSERT_TRUE(run);
  EXPECT_FALSE(run->success);

  // The run happens in the folder, with the setup's variables, and with no input.
  run = run_git("sh", {"-c", "pwd; echo \"$GIT_CONFIG_NOSYSTEM\"; cat"}, root_.string(), setup_,
                std::chrono::seconds(30));
  ASSERT_TRUE(run);
  // cat ends at once only because its input is empty; otherwise it would wait until the bound.
  EXPECT_EQ(run->stdout_text, root_.string() + "\n1");

  // A child that never ends is stopped at its bound and reported as failed. The bound leaves a
  // loaded machine time to start the shell and let it print.
  run = run_git("sh", {"-c", "echo started; exec sleep 30"}, root_.string(), setup_,
                std::chrono::milliseconds(4500));
  ASSERT_TRUE(run);
  EXPECT_FALSE(run->success);
  EXPECT_EQ(run->stdout_text, "started");
  EXPECT_EQ(run->stderr_text, "sh interrotto: nessuna risposta entro 4.5 s.");

  auto missing =
      run_git("no-such-program-orvik", {}, root_.string(), setup_, std::chrono::seconds(30));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "Impossibile eseguire no-such-program-orvik: No such file or directory (os error 2)");
}

TEST_F(GitTest, OutputIsCappedWhileItIsRead) {
  GitSetup small = setup_;
  // The child writes 5,000,000 bytes and 1000 are kept. Success also needs the rest to be read and
  // dropped: if reading stopped at the cap, tr would block on a full pipe or die writing to a
  // closed one.
  small.output_cap = 1000;
  auto run = run_git("sh", {"-c", "head -c 5000000 /dev/zero | tr '\\0' x"}, root_.string(), small,
                     std::chrono::seconds(30));
  ASSERT_TRUE(run) << run.error();
  EXPECT_TRUE(run->success);
  EXPECT_TRUE(run->stdout_cut);
  EXPECT_EQ(run->stdout_text, std::string(1000, 'x'));
}

TEST(GitCountTest, UnsignedDecimalsOnly) {
  // Blanks around the number and one plus sign are accepted. 18446744073709551615 is the largest
  // 64-bit value; one more gives nullopt, not a wrapped 0.
  const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
      {"0", 0},
      {" 42\n", 42},
      {"+7", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"-1", std::nullopt},
      {"++1", std::nullopt},
      {"1 2", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_git_unsigned(text), want) << text;
  // An empty stream adds no blank line; when both have text, standard output comes first.
  EXPECT_EQ(combined_git_message({"", false, " only the error "}), "only the error");
  EXPECT_EQ(combined_git_message({"out", false, "err"}), "out\nerr");
}

}  // namespace
}  // namespace orvik::devtools
