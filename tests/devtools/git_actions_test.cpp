// Branch switch, commit and push on real repositories with a bare origin.
#include "devtools/git_actions.hpp"

#include <gtest/gtest.h>

#include <string>

#include "git_fixture.hpp"

namespace orvik::devtools {
namespace {

namespace fs = std::filesystem;
using testing::GitTest;
using testing::write_file;

// A refused name comes back as a value with ok false and a message. The error side is kept for git
// that could not be started or a work folder that is not there.
TEST_F(GitTest, BranchNamesAreJudgedBeforeGitRuns) {
  const fs::path work = clone();
  // Without git on the path: a name that got as far as git would answer "Impossibile eseguire".
  const GitSetup none = without_programs();
  // Blank names, a leading dash (also behind a space, where trimming would bare it), and inner
  // space, tab or no-break space. The last name needs its explicit length: 7 counts "ok", the NUL
  // and "; rm", while the bare literal would end at "ok", a name that passes.
  const std::vector<std::string> names = {"",    "   ",  "-f",       " -b x",
                                          "a b", "a\tb", "a\u00a0b", std::string("ok\0; rm", 7)};
  for (const std::string& name : names) {
    auto result = switch_branch(work.string(), name, false, none);
    ASSERT_TRUE(result) << name << ": " << result.error();
    EXPECT_FALSE(result->ok);
    EXPECT_EQ(result->message, "Nome branch non valido.");
  }
  // The counterpart of the loop: with the same setup an acceptable name does get as far as git, so
  // the refusals above came before it.
  EXPECT_EQ(switch_branch(work.string(), "x", false, none).error(),
            "Impossibile eseguire git: No such file or directory (os error 2)");
  // Git is available here, so the error is about the folder alone and has a text of its own.
  EXPECT_EQ(switch_branch((root_ / "nowhere").string(), "x", false, setup_).error(),
            WORKDIR_MISSING);
}

TEST_F(GitTest, SwitchingAndCreatingBranches) {
  const fs::path work = clone();
  git(work, {"branch", "feature/x"});

  // The spaces around the name are trimmed; git would not find a branch called " feature/x ".
  auto result = switch_branch(work.string(), " feature/x ", false, setup_);
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->ok) << result->message;
  // HEAD is read from the repository, so a result that merely claims success does not pass.
  EXPECT_EQ(git(work, {"rev-parse", "--abbrev-ref", "HEAD"}), "feature/x");

  result = switch_branch(work.string(), "topic", true, setup_);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->ok) << result->message;
  EXPECT_EQ(git(work, {"rev-parse", "--abbrev-ref", "HEAD"}), "topic");

  // Asking to create a branch that exists fails with git's words; it does not fall back to
  // switching to it.
  result = switch_branch(work.string(), "main", true, setup_);
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->ok);
  EXPECT_NE(result->message.find("already exists"), std::string::npos) << result->message;

  // Without the create flag an unknown name is not created. Only a non-empty message is required,
  // so git's wording may vary.
  result = switch_branch(work.string(), "missing-branch", false, setup_);
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->ok);
  EXPECT_FALSE(result->message.empty());
}

TEST_F(GitTest, CommitStagesEverything) {
  const fs::path work = clone();
  // One tracked file changed and one untracked file added: "2 files changed" holds only if both
  // were staged.
  write_file(work / "README.md", "changed\n");
  write_file(work / "new.txt", "n\n");
  // A message of nothing but whitespace is replaced by the default subject checked below.
  auto result = commit_changes(work.string(), " \n\t", setup_);
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->ok) << result->message;
  EXPECT_NE(result->message.find("2 files changed"), std::string::npos) << result->message;
  EXPECT_EQ(git(work, {"log", "-1", "--format=%s"}), "Modifiche dell'agente");
  EXPECT_EQ(git(work, {"status", "--porcelain"}), "");

  write_file(work / "new.txt", "m\n");
  result = commit_changes(work.string(), "Fix the\nthing", setup_);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->ok);
  // %B gives the message with its line break; %s would join the two lines into "Fix the thing".
  EXPECT_EQ(git(work, {"log", "-1", "--format=%B"}), "Fix the\nthing");

  // Nothing to commit: git's own report, which it prints on standard output.
  result = commit_changes(work.string(), "again", setup_);
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->ok);
  EXPECT_NE(result->message.find("nothing to commit"), std::string::npos) << result->message;

  EXPECT_EQ(commit_changes(work.string(), "x", without_programs()).error(),
            "Impossibile eseguire git: No such file or directory (os error 2)");
}

// The commit the user asks for is theirs, as in a terminal: the repository's hooks run (a
// hook that refuses stops it), while merely looking at the folder runs none.
TEST_F(GitTest, CommitRunsTheRepositorysHooks) {
  const fs::path work = clone();
  const fs::path hook = work / ".git" / "hooks" / "pre-commit";
  write_file(hook, "#!/bin/sh\necho 'pre-commit: secrets found' >&2\nexit 1\n");
  // Git skips a hook that is not executable, and the commit would then succeed.
  fs::permissions(hook, fs::perms::owner_all);
  write_file(work / "new.txt", "n\n");
  auto result = commit_changes(work.string(), "With a hook", setup_);
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->ok);
  // The message is the hook's standard error without its final newline.
  EXPECT_EQ(result->message, "pre-commit: secrets found");
}

TEST_F(GitTest, PushSetsTheUpstreamOfANewBranchOnce) {
  const fs::path work = clone();
  write_file(work / "a.txt", "a\n");
  git(work, {"add", "-A"});
  git(work, {"commit", "-q", "-m", "A"});
  auto result = push_branch(work.string(), setup_);
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->ok) << result->message;
  EXPECT_NE(result->message.find("main -> main"), std::string::npos) << result->message;

  git(work, {"checkout", "-q", "-b", "feature"});
  result = push_branch(work.string(), setup_);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->ok) << result->message;
  EXPECT_EQ(git(work, {"rev-parse", "--abbrev-ref", "feature@{upstream}"}), "origin/feature");
  // Asks the bare origin itself, since the upstream setting alone does not show that the commit
  // arrived.
  EXPECT_EQ(git(root_ / "origin.git", {"rev-parse", "feature"}), git(work, {"rev-parse", "HEAD"}));

  // Rejected (the remote moved on): reported, not retried.
  const fs::path other = clone("other");
  // This clone already holds A. B goes on top of it and is pushed, while C below is also built on
  // A, so the two histories part and the push of main is no fast-forward.
  write_file(other / "b.txt", "b\n");
  git(other, {"add", "-A"});
  git(other, {"commit", "-q", "-m", "B"});
  git(other, {"push", "-q"});
  // Back to main, the branch that B moved on the origin; a push from feature would not be
  // rejected.
  git(work, {"checkout", "-q", "main"});
  write_file(work / "c.txt", "c\n");
  git(work, {"add", "-A"});
  git(work, {"commit", "-q", "-m", "C"});
  result = push_branch(work.string(), setup_);
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->ok);
  EXPECT_NE(result->message.find("rejected"), std::string::npos) << result->message;

  EXPECT_EQ(push_branch(work.string(), without_programs()).error(),
            "Impossibile eseguire git: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace orvik::devtools
