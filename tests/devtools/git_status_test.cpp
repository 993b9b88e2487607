// Status and branches of real repositories: counts, untracked and non-ASCII paths, upstream
// distance, detached and unborn heads, folders that are no repository, and that opening the
// view runs nothing the repository's settings name.
#include "devtools/git_status.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "git_fixture.hpp"

namespace orvik::devtools {

// Compares read_git_status, list_branches and read_file_diff with repositories put into a known
// state by plain git commands. PrintTo gives gtest a readable form of a GitFileStat when two lists
// differ; it stays outside the unnamed namespace because gtest finds it through the namespace of
// its argument. Two tests plant scripts that write to a marker file: they clear the marker, open
// the view, expect no marker, and only then run plain git to see it appear. That order matters,
// since both the setup and the plain commands can start the scripts.
void PrintTo(const GitFileStat& s, std::ostream* os) {
  *os << "{" << s.path << ", +" << s.additions << ", -" << s.deletions
      << (s.untracked ? ", untracked}" : "}");
}

namespace {

namespace fs = std::filesystem;
using testing::GitTest;
using testing::write_file;

TEST_F(GitTest, AFolderThatIsMissingOrNoRepository) {
  write_file(root_ / "plain" / "a.txt", "a\n");
  auto status = read_git_status((root_ / "plain").string(), setup_);
  ASSERT_TRUE(status) << status.error();
  // A folder outside any repository is a normal answer with empty fields, not an error.
  EXPECT_FALSE(status->is_repo);
  EXPECT_EQ(status->branch, "");
  EXPECT_TRUE(status->files.empty());
  EXPECT_EQ(status->changed_files, 0u);
  EXPECT_FALSE(status->has_upstream);
  auto branches = list_branches((root_ / "plain").string(), setup_);
  ASSERT_TRUE(branches);
  EXPECT_EQ(branches->current, "");
  EXPECT_TRUE(branches->branches.empty());

  // A blank string and the path of a file are both treated as a missing folder.
  for (const std::string& cwd : {std::string("   "), (root_ / "plain" / "a.txt").string()}) {
    EXPECT_EQ(read_git_status(cwd, setup_).error(), WORKDIR_MISSING);
    EXPECT_EQ(list_branches(cwd, setup_).error(), WORKDIR_MISSING);
    EXPECT_EQ(read_file_diff(cwd, "a.txt", setup_).error(), WORKDIR_MISSING);
  }
  const std::string no_git = "Impossibile eseguire git: No such file or directory (os error 2)";
  // A git that cannot be started is reported as an error, so it is not mistaken for a folder
  // without a repository.
  EXPECT_EQ(read_git_status((root_ / "plain").string(), without_programs()).error(), no_git);
  EXPECT_EQ(list_branches((root_ / "plain").string(), without_programs()).error(), no_git);
}

TEST_F(GitTest, StatusCountsTrackedChangesThenListsUntrackedFiles) {
  const fs::path work = clone();
  write_file(work / "ñandú.txt", "uno\ndos\n");
  // The length keeps the leading NUL, which makes git treat the file as binary.
  write_file(work / "image.bin", std::string("\0\1\2", 3));
  write_file(work / "old name.txt", "moved\n");
  git(work, {"add", "-A"});
  git(work, {"commit", "-q", "-m", "More"});

  write_file(work / "README.md", "first line\nchanged line\nthird line\n");  // +2 -1
  write_file(work / "ñandú.txt", "uno\n");                                   // -1
  write_file(work / "image.bin", std::string("\0\3", 2));                    // binary: 0 0
  // git mv stages both sides of the move, which lets the status see it as one rename.
  git(work, {"mv", "old name.txt", "new name.txt"});                         // one status entry
  write_file(work / "notes.txt", "n\n");
  // The file lies in a new folder, and the status lists the folder as "café/" instead of the file.
  write_file(work / "café" / "ü.txt", "u\n");

  auto status = read_git_status(work.string(), setup_);
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->is_repo);
  EXPECT_EQ(status->branch, "main");
  // Without rename detection the move is a deletion and an addition.
  EXPECT_EQ(status->files, (std::vector<GitFileStat>{
                               {"README.md", 2, 1, false},
                               {"image.bin", 0, 0, false},
                               {"new name.txt", 1, 0, false},
                               {"old name.txt", 0, 1, false},
                               {"ñandú.txt", 0, 1, false},
                               {"café/", 0, 0, true},
                               {"notes.txt", 0, 0, true},
                           }));
  // The sums cover the tracked entries: 2 + 1 added, and 1 + 1 + 1 deleted. Binary and untracked
  // entries add 0.
  EXPECT_EQ(status->additions, 3u);
  EXPECT_EQ(status->deletions, 3u);
  // The list above has seven entries because the rename appears there as two, but it counts once
  // here.
  EXPECT_EQ(status->changed_files, 6u);  // 3 modified, 1 rename, 2 untracked
  EXPECT_TRUE(status->has_upstream);
  // The commit "More" was never pushed, so it is the one commit ahead.
  EXPECT_EQ(status->ahead, 1u);
  EXPECT_EQ(status->behind, 0u);
}

TEST_F(GitTest, UpstreamDistanceAndHeadsWithoutABranch) {
  const fs::path work = clone();
  // Both clones are taken before "Theirs" is pushed, so work does not have that commit yet.
  const fs::path other = clone("other");
  write_file(other / "theirs.txt", "t\n");
  git(other, {"add", "-A"});
  git(other, {"commit", "-q", "-m", "Theirs"});
  git(other, {"push", "-q"});
  for (const char* name : {"a", "b"}) {
    write_file(work / name, "x\n");
    git(work, {"add", "-A"});
    git(work, {"commit", "-q", "-m", name});
  }
  // The distance is measured to the local origin/main; without this fetch behind would still be 0.
  git(work, {"fetch", "-q"});
  auto status = read_git_status(work.string(), setup_);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->has_upstream);
  EXPECT_EQ(status->behind, 1u);
  EXPECT_EQ(status->ahead, 2u);

  // A branch started from a local branch gets no upstream by default, so the two commits no longer
  // count as ahead.
  git(work, {"checkout", "-q", "-b", "feature"});
  status = read_git_status(work.string(), setup_);
  EXPECT_EQ(status->branch, "feature");
  EXPECT_FALSE(status->has_upstream);
  EXPECT_EQ(status->ahead, 0u);
  auto branches = list_branches(work.string(), setup_);
  ASSERT_TRUE(branches);
  EXPECT_EQ(branches->current, "feature");
  EXPECT_EQ(branches->branches, (std::vector<std::string>{"feature", "main"}));

  git(work, {"checkout", "-q", "--detach"});
  // A detached head has no branch name, and both calls give the word HEAD in its place.
  EXPECT_EQ(read_git_status(work.string(), setup_)->branch, "HEAD");
  EXPECT_EQ(list_branches(work.string(), setup_)->current, "HEAD");
}

TEST_F(GitTest, ARepositoryWithoutACommitIsStillARepository) {
  const fs::path fresh = root_ / "fresh";
  git(root_, {"init", "-q", "fresh"});
  write_file(fresh / "staged.txt", "one\ntwo\n");
  write_file(fresh / "loose.txt", "l\n");
  // Only one file is staged, so the list has to hold both a tracked and an untracked entry.
  git(fresh, {"add", "staged.txt"});

  auto status = read_git_status(fresh.string(), setup_);
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->is_repo);
  // The branch has no commit yet, but its name is known from init.defaultBranch in the fixture's
  // gitconfig.
  EXPECT_EQ(status->branch, "main");
  // With no HEAD to compare with, the staged file counts as wholly new: 2 additions.
  EXPECT_EQ(status->files,
            (std::vector<GitFileStat>{{"staged.txt", 2, 0, false}, {"loose.txt", 0, 0, true}}));
  EXPECT_EQ(status->changed_files, 2u);
  EXPECT_FALSE(status->has_upstream);

  auto branches = list_branches(fresh.string(), setup_);
  ASSERT_TRUE(branches);
  EXPECT_EQ(branches->current, "main");
  // A branch comes into being with its first commit, so the list is empty although current names
  // main.
  EXPECT_TRUE(branches->branches.empty());

  auto diff = read_file_diff(fresh.string(), "staged.txt", setup_);
  ASSERT_TRUE(diff) << diff.error();
  // Being in the index is enough to count as tracked, even without a commit.
  EXPECT_FALSE(diff->untracked);
  EXPECT_NE(diff->diff.find("+one\n+two\n"), std::string::npos) << diff->diff;
}

// A repository the agent wrote into may name programs in its settings and attributes, and
// hooks. Opening the git view (status, branches, a diff) must start none of them.
TEST_F(GitTest, OpeningTheViewRunsNothingTheRepositoryNames) {
  const fs::path work = clone();
  const fs::path marker = root_ / "ran";
  // Each script appends its own path to the marker, so a failure message shows which one ran.
  const std::string plant = "#!/bin/sh\necho \"$0\" >> '" + marker.string() + "'\n";
  for (const std::string name :
       {"monitor", "textconv", "filter", "external", "hooks/post-index-change"}) {
    // git uses the output of these two as file content, so they must pass it on. "${1:--}" is the
    // file named as first argument, as for a textconv, or standard input when there is none, as
    // for a filter.
    const bool passes = name == "textconv" || name == "filter";
    write_file(root_ / "planted" / name, plant + (passes ? "cat \"${1:--}\"\n" : ""));
    // git starts the scripts as programs, which needs the execute permission.
    fs::permissions(root_ / "planted" / name, fs::perms::owner_all);
  }
  git(work, {"config", "core.fsmonitor", (root_ / "planted" / "monitor").string()});
  git(work, {"config", "diff.planted.textconv", (root_ / "planted" / "textconv").string()});
  git(work, {"config", "filter.planted.clean", (root_ / "planted" / "filter").string()});
  git(work, {"config", "filter.planted.smudge", (root_ / "planted" / "filter").string()});
  // With required set, a filter that fails makes the git command fail instead of letting the
  // content through unchanged.
  git(work, {"config", "filter.planted.required", "true"});
  git(work, {"config", "diff.external", (root_ / "planted" / "external").string()});
  git(work, {"config", "core.hooksPath", (root_ / "planted" / "hooks").string()});
  write_file(work / ".gitattributes", "*.txt diff=planted filter=planted\n");
  write_file(work / "a.txt", "a\n");
  git(work, {"add", "-A"});
  git(work, {"commit", "-q", "-m", "Attributes"});
  // Adding the files has already run the clean filter; from here on the marker can only come from
  // the calls under test.
  fs::remove(marker);
  write_file(work / "a.txt", "b\n");
  write_file(work / "new.txt", "n\n");

  ASSERT_TRUE(read_git_status(work.string(), setup_));
  ASSERT_TRUE(list_branches(work.string(), setup_));
  auto diff = read_file_diff(work.string(), "a.txt", setup_);
  ASSERT_TRUE(diff) << diff.error();
  // The content is still compared as text, so leaving the programs out does not leave the diff
  // empty.
  EXPECT_NE(diff->diff.find("-a\n+b"), std::string::npos) << diff->diff;
  ASSERT_TRUE(read_file_diff(work.string(), "new.txt", setup_));
  EXPECT_FALSE(fs::exists(marker)) << testing::read_file(marker);

  // The same commands as a terminal runs them do start them: the trap is real.
  git(work, {"diff", "HEAD"});
  git(work, {"status"});
  // One planted program is enough to create the marker; which of them ran does not matter here.
  EXPECT_TRUE(fs::exists(marker));
}

// A submodule has settings of its own, which the view's settings do not reach: the view looks
// at a submodule only as the commit the parent records, so nothing the submodule names runs.
TEST_F(GitTest, SubmodulesAreSummarisedWithoutRunningWhatTheyName) {
  const fs::path lib = clone("lib");
  write_file(lib / ".gitattributes", "*.txt filter=planted diff=planted\n");
  write_file(lib / "a.txt", "same\n");
  git(lib, {"add", "-A"});
  git(lib, {"commit", "-q", "-m", "Lib"});
  const fs::path work = clone();
  // git refuses to clone a submodule over a local path by default, so the file protocol is allowed
  // for this one command.
  git(work, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", lib.string(), "lib"});
  git(work, {"commit", "-q", "-m", "Submodule"});

  const fs::path marker = root_ / "ran";
  const fs::path planted = root_ / "planted";
  // The script logs its arguments as well, and the closing cat passes standard input on, as a
  // filter must.
  write_file(planted, "#!/bin/sh\necho \"$0 $*\" >> '" + marker.string() + "'\ncat\n");
  fs::permissions(planted, fs::perms::owner_all);
  const fs::path sub = work / "lib";
  for (const char* key : {"filter.planted.clean", "filter.planted.smudge", "diff.external",
                          "diff.planted.textconv", "core.fsmonitor"}) {
    // Written to the submodule's own settings; the parent repository names none of these programs.
    git(sub, {"config", key, planted.string()});
  }
  // These two settings of the parent ask git to look inside the submodule for a diff or a status,
  // which the view must not do.
  git(work, {"config", "diff.submodule", "diff"});
  git(work, {"config", "status.submoduleSummary", "true"});
  // The same bytes with another time: git must read the file again (through its clean filter)
  // to know whether the submodule changed.
  write_file(sub / "a.txt", "same\n");
  fs::last_write_time(sub / "a.txt", fs::last_write_time(sub / "a.txt") + std::chrono::hours(1));
  fs::remove(marker);

  auto status = read_git_status(work.string(), setup_);
  ASSERT_TRUE(status) << status.error();
  // The bytes are the same and the recorded commit has not moved, so nothing counts as changed.
  EXPECT_EQ(status->changed_files, 0u);
  auto diff = read_file_diff(work.string(), "lib", setup_);
  ASSERT_TRUE(diff) << diff.error();
  EXPECT_FALSE(fs::exists(marker)) << testing::read_file(marker);

  // A new commit in the submodule shows, as its commit line.
  write_file(sub / "b.txt", "b\n");
  // The monitor is switched off for these commands, but adding b.txt still runs the planted clean
  // filter, so the marker is cleared again afterwards.
  git(sub, {"-c", "core.fsmonitor=false", "add", "b.txt"});
  git(sub, {"-c", "core.fsmonitor=false", "commit", "-q", "-m", "More"});
  fs::remove(marker);
  status = read_git_status(work.string(), setup_);
  ASSERT_TRUE(status) << status.error();
  // However many files the new commit holds, the submodule is one changed path in the parent.
  EXPECT_EQ(status->changed_files, 1u);
  diff = read_file_diff(work.string(), "lib", setup_);
  ASSERT_TRUE(diff) << diff.error();
  EXPECT_NE(diff->diff.find("+Subproject commit "), std::string::npos) << diff->diff;
  EXPECT_FALSE(fs::exists(marker)) << testing::read_file(marker);

  // git as a terminal runs it does start the submodule's programs: the trap is real.
  write_file(sub / "a.txt", "same\n");
  // The time is moved again so that it no longer matches the one in the submodule's index, and git
  // has to read the file.
  fs::last_write_time(sub / "a.txt", fs::last_write_time(sub / "a.txt") + std::chrono::hours(2));
  git(work, {"status", "--porcelain"});
  git(work, {"diff", "HEAD", "--", "lib"});
  EXPECT_TRUE(fs::exists(marker));
}

// core.worktree can point a repository at any folder: the view reads only the worktree whose
// repository it found from the folder, never one a setting names elsewhere.
TEST_F(GitTest, AWorktreeNamedElsewhereIsRefused) {
  const fs::path work = clone();
  write_file(work / "docs" / "guide.md", "guide\n");
  // A folder below the top is accepted, because the worktree found from it belongs to the same
  // repository.
  auto inside = read_git_status((work / "docs").string(), setup_);
  ASSERT_TRUE(inside) << inside.error();
  EXPECT_TRUE(inside->is_repo);
  // The path starts at the top of the repository even though the working folder is docs itself.
  auto guide = read_file_diff((work / "docs").string(), "docs/guide.md", setup_);
  ASSERT_TRUE(guide) << guide.error();

  const fs::path elsewhere = root_ / "elsewhere";
  write_file(elsewhere / "passwd", "root:secret-line\n");
  // Besides a folder next to the clone, this tries two that contain it, root_ and "/": enclosing
  // the working folder is not enough to be accepted.
  for (const fs::path& named : {elsewhere, root_, fs::path("/")}) {
    SCOPED_TRACE(named.string());
    // Each round overwrites the setting of the one before, so one clone serves all three.
    git(work, {"config", "core.worktree", named.string()});
    auto status = read_git_status(work.string(), setup_);
    ASSERT_FALSE(status);
    EXPECT_EQ(
        status.error(),
        "Il repository indica una cartella di lavoro fuori da questa cartella: " + named.string());
    // The file exists under elsewhere and not in the clone; the expected answer is the same
    // refusal as for the status, without any content.
    auto diff = read_file_diff(work.string(), "passwd", setup_);
    ASSERT_FALSE(diff);
    EXPECT_EQ(diff.error(), status.error());
    // Branches read no worktree.
    EXPECT_TRUE(list_branches(work.string(), setup_));
  }
}

}  // namespace
}  // namespace orvik::devtools
