// Pull requests: the head branch prepared on real repositories, pushed to the bare origin, and
// proposed through the stand-in gh (tests/peers/gh_cli).
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "devtools/git_actions.hpp"
#include "git_fixture.hpp"

namespace orvik::devtools {
namespace {

namespace fs = std::filesystem;
using testing::GitTest;
using testing::write_file;

class PullRequestTest : public GitTest {
 protected:
  // An override replaces the base SetUp, so it has to be called here; without it root_ and the git
  // environment would stay empty.
  void SetUp() override {
    GitTest::SetUp();
    // 2026-03-04 05:06:07 local time.
    std::tm local{};
    // tm_year counts from 1900 and tm_mon from 0, so 126 and 2 mean March 2026.
    local.tm_year = 126;
    local.tm_mon = 2;
    local.tm_mday = 4;
    local.tm_hour = 5;
    local.tm_min = 6;
    local.tm_sec = 7;
    // A value of -1 lets mktime work out daylight saving for the local zone, so the hour stays 5
    // wherever the test runs.
    local.tm_isdst = -1;
    const std::time_t at = std::mktime(&local);
    // The time is captured by value because the lambda outlives this method. Every call returns
    // the same second, which is what makes branch names collide below.
    setup_.now = [at] { return at; };
  }

  // The name also serves as content and commit message. Everything changed in the repository is
  // staged, not only this file.
  void commit_file(const fs::path& repo, const std::string& name) {
    write_file(repo / name, name + "\n");
    git(repo, {"add", "-A"});
    git(repo, {"commit", "-q", "-m", name});
  }

  static constexpr const char* STAMPED = "agent/local-changes-20260304-050607";
};

TEST_F(PullRequestTest, ChangesOnMainGoToANewAgentBranch) {
  const fs::path work = clone();
  // The first name is taken locally, the second on the remote.
  git(work, {"branch", STAMPED});
  // Pushes under a different name, so "-2" exists on origin but not as a local branch; looking at
  // local branches alone would pick it again.
  git(work, {"push", "-q", "origin", std::string(STAMPED) + ":" + STAMPED + "-2"});
  write_file(work / "README.md", "edited by the agent\n");

  auto result = create_pull_request(work.string(), setup_);
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->ok) << result->message;
  EXPECT_EQ(result->url, "https://github.com/zandrel/orvik/pull/1");
  EXPECT_EQ(result->message, "https://github.com/zandrel/orvik/pull/1");

  const std::string head = std::string(STAMPED) + "-3";
  // git prints a newline after the name, so this equality relies on run_git having trimmed the
  // output.
  EXPECT_EQ(git(work, {"rev-parse", "--abbrev-ref", "HEAD"}), head);
  EXPECT_EQ(git(work, {"log", "-1", "--format=%s"}), "Modifiche dell'agente");
  // The edit went into the commit, leaving a clean working tree on the new branch.
  EXPECT_EQ(git(work, {"status", "--porcelain"}), "");
  EXPECT_EQ(git(root_ / "origin.git", {"rev-parse", head}), git(work, {"rev-parse", "HEAD"}));
  EXPECT_EQ(git(work, {"rev-parse", "--abbrev-ref", "@{upstream}"}), "origin/" + head);
  // The whole log is compared: the first request makes exactly one call to gh.
  EXPECT_EQ(gh_calls(), (std::vector<std::string>{"pr create --fill --base main --head " + head}));

  // Asked again: the pull request exists, and its address is the answer.
  result = create_pull_request(work.string(), setup_);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->ok);
  EXPECT_EQ(result->url, "https://github.com/zandrel/orvik/pull/1");
  EXPECT_EQ(result->message, "https://github.com/zandrel/orvik/pull/1");
  EXPECT_EQ(gh_calls().back(), "pr view " + head + " --json url -q .url");
}

TEST_F(PullRequestTest, NothingToPropose) {
  const fs::path work = clone();
  auto result = create_pull_request(work.string(), setup_);
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->ok);
  EXPECT_EQ(result->url, std::nullopt);
  EXPECT_EQ(result->message, "Nessuna modifica da includere nella PR.");
  // The refusal comes before a branch is made, so no agent branch is left over.
  EXPECT_EQ(git(work, {"branch", "--list", "agent/*"}), "");

  // A feature branch whose commits are all on the base already.
  git(work, {"checkout", "-q", "-b", "feature"});
  result = create_pull_request(work.string(), setup_);
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->ok);
  EXPECT_EQ(result->message, "Nessun commit da includere nella PR.");

  git(work, {"checkout", "-q", "--detach"});
  result = create_pull_request(work.string(), setup_);
  // On a detached HEAD there is no branch name, and the message ends right after its colon and
  // space.
  EXPECT_EQ(result->message, "Impossibile determinare il branch corrente: ");

  for (const std::string& cwd : {std::string(""), (root_ / "nowhere").string()}) {
    result = create_pull_request(cwd, setup_);
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->ok);
    EXPECT_EQ(result->url, std::nullopt);
    EXPECT_EQ(result->message, WORKDIR_MISSING);
  }
  result = create_pull_request(work.string(), without_programs());
  ASSERT_TRUE(result);
  EXPECT_EQ(result->message, "Impossibile eseguire git: No such file or directory (os error 2)");
  // None of the refusals above got as far as gh.
  EXPECT_TRUE(gh_calls().empty());
}

TEST_F(PullRequestTest, TheBaseIsTheRemotesDefaultBranch) {
  const fs::path work = clone();
  git(work, {"push", "-q", "origin", "main:develop"});
  // Changes only the clone's own origin/HEAD; origin.git still has main as its HEAD. The push
  // before it is needed because set-head wants an existing origin/develop.
  git(work, {"remote", "set-head", "origin", "develop"});
  git(work, {"checkout", "-q", "-b", "feature"});
  commit_file(work, "f.txt");

  auto result = create_pull_request(work.string(), setup_);
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->ok) << result->message;
  EXPECT_EQ(gh_calls(),
            (std::vector<std::string>{"pr create --fill --base develop --head feature"}));
  EXPECT_EQ(git(root_ / "origin.git", {"rev-parse", "feature"}), git(work, {"rev-parse", "HEAD"}));
}

TEST_F(PullRequestTest, WhatTheGitHubCliAnswers) {
  const fs::path work = clone();
  git(work, {"checkout", "-q", "-b", "feature"});
  commit_file(work, "f.txt");

  setup_.child_env["GH_STANDIN_CREATE"] = "no-url";
  auto result = create_pull_request(work.string(), setup_);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->ok);
  EXPECT_EQ(result->url, std::nullopt);
  EXPECT_EQ(result->message, "Pull request created.");

  // Branches off feature, so the commit of f.txt comes along and there is something to propose.
  git(work, {"checkout", "-q", "-b", "second"});
  setup_.child_env["GH_STANDIN_CREATE"] = "fail";
  result = create_pull_request(work.string(), setup_);
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->ok);
  EXPECT_EQ(result->url, std::nullopt);
  EXPECT_EQ(result->message,
            "pull request create failed: GraphQL: Head sha can't be blank (createPullRequest)");

  // Without gh the branch is still pushed first.
  git(work, {"checkout", "-q", "-b", "third"});
  setup_.child_env["PATH"] = "/usr/bin:/bin";
  // A gh installed there would be started for real, so the rest is skipped; the checks above have
  // already run.
  if (fs::exists("/usr/bin/gh") || fs::exists("/bin/gh")) GTEST_SKIP() << "a real gh is on PATH";
  result = create_pull_request(work.string(), setup_);
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->ok);
  EXPECT_EQ(result->url, std::nullopt);
  EXPECT_EQ(result->message, "GitHub CLI (gh) non trovato: installala per creare le PR.");
  EXPECT_EQ(git(root_ / "origin.git", {"rev-parse", "third"}), git(work, {"rev-parse", "HEAD"}));
}

TEST_F(PullRequestTest, AFailedPushEndsIt) {
  const fs::path work = clone();
  git(work, {"checkout", "-q", "-b", "feature"});
  commit_file(work, "f.txt");
  // Only the push address is broken. Fetching still points at origin.git, so the failure belongs
  // to the push step.
  git(work, {"remote", "set-url", "--push", "origin", (root_ / "gone.git").string()});
  auto result = create_pull_request(work.string(), setup_);
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->ok);
  // Only the prefix is fixed, as the rest is git's own text.
  EXPECT_TRUE(result->message.starts_with("Push non riuscito: ")) << result->message;
  EXPECT_TRUE(gh_calls().empty());
}

}  // namespace
}  // namespace orvik::devtools
