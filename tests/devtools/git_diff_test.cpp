// The diff preview of one file: tracked and untracked files, the path rule, the file read by
// itself when git cannot compare it, binary content, and the cut at the preview limit.
#include <gtest/gtest.h>

#include <string>

#include "devtools/git_status.hpp"
#include "git_fixture.hpp"

namespace orvik::devtools {
namespace {

namespace fs = std::filesystem;
using testing::GitTest;
using testing::write_file;

// Runs read_file_diff on clones made by GitTest and in a plain folder with git out of reach, then
// feeds the two truncate functions strings built in memory. A call takes a working folder, a path
// and a setup, and gives either an error text or a FileDiff, whose diff, untracked and truncated
// are checked. Steps inside a test build on each other: what was written and committed earlier
// decides what a later diff shows. The Italian messages and the synthetic diff headers are
// compared word for word, so a change of wording has to be made on both sides.
TEST_F(GitTest, TrackedFilesAreDiffedAgainstHeadFromTheRepositoryTop) {
  const fs::path work = clone();
  write_file(work / "src" / "ü é.txt", "alpha\n");
  git(work, {"add", "-A"});
  git(work, {"commit", "-q", "-m", "Source"});
  // Written after the commit, so HEAD holds only "alpha" and the added "beta" is the whole
  // difference.
  write_file(work / "src" / "ü é.txt", "alpha\nbeta\n");
  write_file(work / "src" / "ü é.txt.orig", "not asked for\n");

  // Paths are relative to the top, whichever folder of the repository is the working folder.
  auto diff = read_file_diff((work / "src").string(), "  ./src/ü é.txt ", setup_);
  ASSERT_TRUE(diff) << diff.error();
  // The outer spaces of the request are dropped, while the leading "./" stays in the reported
  // path.
  EXPECT_EQ(diff->path, "./src/ü é.txt");
  EXPECT_FALSE(diff->untracked);
  EXPECT_FALSE(diff->truncated);
  // The name is expected as plain UTF-8 without quotes; with git's default core.quotePath it would
  // come out quoted, with octal escapes.
  EXPECT_NE(diff->diff.find("diff --git a/src/ü é.txt b/src/ü é.txt\n"), std::string::npos)
      << diff->diff;
  EXPECT_NE(diff->diff.find(" alpha\n+beta"), std::string::npos) << diff->diff;

  diff = read_file_diff(work.string(), "README.md", setup_);
  ASSERT_TRUE(diff);
  // README.md is as committed: an unchanged tracked file gives an empty diff, not an error.
  EXPECT_EQ(diff->diff, "");

  // One file, not a pattern.
  diff = read_file_diff(work.string(), "src/*.txt", setup_);
  ASSERT_TRUE(diff);
  // As a pattern this would match the tracked file in src; untracked shows that the star was taken
  // literally. No file has that name, and the answer is still a value.
  EXPECT_TRUE(diff->untracked);

  write_file(work / "notes.txt", "one\ntwo\n");
  diff = read_file_diff(work.string(), "notes.txt", setup_);
  ASSERT_TRUE(diff);
  EXPECT_TRUE(diff->untracked);
  EXPECT_NE(diff->diff.find("--- /dev/null\n+++ b/notes.txt\n@@ -0,0 +1,2 @@\n+one\n+two"),
            std::string::npos)
      << diff->diff;

  // The explicit length is needed because the literal begins with a NUL, which would otherwise end
  // the string at once.
  write_file(work / "data.bin", std::string("\0\1\2\3", 4));
  git(work, {"add", "data.bin"});
  git(work, {"commit", "-q", "-m", "Data"});
  write_file(work / "data.bin", std::string("\0\1\2\4", 4));
  diff = read_file_diff(work.string(), "data.bin", setup_);
  ASSERT_TRUE(diff);
  EXPECT_EQ(diff->diff, BINARY_NOTICE);
}

TEST_F(GitTest, DiffPathsMustStayInTheWorkingFolder) {
  const fs::path work = clone();
  const std::string escapes = "Il percorso deve restare nella cartella di lavoro.";
  // Backslashes and drive letters are refused on every platform, and a ".." segment is refused
  // even where the path would end up inside the folder, as in "sub/../x".
  for (const std::string path : {"../x", "sub/../x", "..", "a\\..\\x", "/etc/hosts", "\\x", "C:x",
                                 "c:/x", "\\\\server\\share\\f", "//server/share/f"}) {
    auto diff = read_file_diff(work.string(), path, setup_);
    ASSERT_FALSE(diff) << path;
    EXPECT_EQ(diff.error(), escapes) << path;
  }
  // The length 10 keeps the bytes after the NUL. That path also holds ".." segments, yet the
  // answer is the invalid-path message and not the one about leaving the folder.
  for (const std::string& path :
       {std::string(), std::string("  "), std::string("a\0/../../x", 10)}) {
    auto diff = read_file_diff(work.string(), path, setup_);
    ASSERT_FALSE(diff);
    EXPECT_EQ(diff.error(), "Percorso file non valido.");
  }
  // Dots are refused only as a whole ".." segment, so "..x", "a..b" and "..." are ordinary names.
  for (const std::string path : {"./README.md", "README.md", "..x/y", "a..b", ".../x"}) {
    auto diff = read_file_diff(work.string(), path, setup_);
    // Some of these files do not exist, so another error is accepted; only the escape message
    // fails the test.
    EXPECT_TRUE(diff || diff.error() != escapes) << path;
  }
}

TEST_F(GitTest, WithoutGitTheFileIsShownAsNew) {
  const fs::path folder = root_ / "plain";
  const GitSetup none = without_programs();
  struct Case {
    std::string name, content, diff;
  };
  // In lines.txt the CR before a newline is dropped, the empty line becomes a bare "+", and the
  // final CR, which has no newline after it, stays: three lines in all. The byte 0xff never occurs
  // in UTF-8, and 0xc3 at the end opens a two-byte character that never finishes, so both files
  // count as binary.
  const Case cases[] = {
      {"empty.txt", "",
       "diff --git a/empty.txt b/empty.txt\nnew file mode 100644\n--- /dev/null\n"
       "+++ b/empty.txt\n@@ -0,0 +1,0 @@\n"},
      {"lines.txt", "a\r\n\nlast\r",
       "diff --git a/lines.txt b/lines.txt\nnew file mode 100644\n--- /dev/null\n"
       "+++ b/lines.txt\n@@ -0,0 +1,3 @@\n+a\n+\n+last\r\n"},
      {"bad.txt", "ok\n\xff\n", std::string(BINARY_NOTICE)},
      {"cut.txt", "ok \xc3", std::string(BINARY_NOTICE)},
  };
  for (const Case& c : cases) {
    write_file(folder / c.name, c.content);
    auto diff = read_file_diff(folder.string(), c.name, none);
    ASSERT_TRUE(diff) << c.name << ": " << diff.error();
    EXPECT_EQ(diff->diff, c.diff) << c.name;
    EXPECT_TRUE(diff->untracked);
    EXPECT_FALSE(diff->truncated);
  }

  // A large file: read to its end for the count and the encoding, kept only for the preview.
  std::string big;
  for (int i = 0; i < 100000; ++i) big += "línea\n";  // 7 bytes, 8 with the "+"
  // The bad byte follows 700000 valid ones, far beyond the preview, so a reader that stopped at
  // the limit would miss it and show text.
  big += "\xff";
  write_file(folder / "big.txt", big);
  EXPECT_EQ(read_file_diff(folder.string(), "big.txt", none)->diff, BINARY_NOTICE);
  big.pop_back();
  write_file(folder / "big.txt", big);
  auto diff = read_file_diff(folder.string(), "big.txt", none);
  ASSERT_TRUE(diff);
  EXPECT_TRUE(diff->truncated);
  // The limit covers the header lines too, not just the content.
  EXPECT_LE(diff->diff.size(), PREVIEW_LIMIT);
  EXPECT_TRUE(diff->diff.starts_with(
      "diff --git a/big.txt b/big.txt\nnew file mode 100644\n--- /dev/null\n+++ b/big.txt\n"
      "@@ -0,0 +1,100000 @@\n+línea\n"));
  // The preview ends on a whole line without its newline, although the hunk header still counts
  // all 100000 lines.
  EXPECT_TRUE(diff->diff.ends_with("\n+línea")) << diff->diff.substr(diff->diff.size() - 20);

  auto missing = read_file_diff(folder.string(), "gone.txt", none);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "Impossibile leggere il file gone.txt: No such file or directory (os error 2)");
  fs::create_directories(folder / "dir");
  EXPECT_EQ(read_file_diff(folder.string(), "dir", none).error(),
            "Impossibile leggere il file dir: Is a directory (os error 21)");

  // Without git a tracked file cannot be told from an untracked one.
  const fs::path work = clone();
  diff = read_file_diff(work.string(), "README.md", none);
  ASSERT_TRUE(diff) << diff.error();
  EXPECT_TRUE(diff->untracked);
  // With git this unchanged file would give an empty diff; here its whole content appears as
  // added.
  EXPECT_TRUE(diff->diff.ends_with("@@ -0,0 +1,2 @@\n+first line\n+second line\n"));
}

TEST(DiffPreviewTest, TheCutFallsOnALineOrACharacterBoundary) {
  std::string lines;
  while (lines.size() < 300000) lines += std::string(99, 'x') + "\n";
  PreviewText cut = truncate_preview_text(lines);
  EXPECT_TRUE(cut.truncated);
  EXPECT_EQ(cut.text.size(), 199999u);

  cut = truncate_preview_text(std::string(300000, 'y'));
  EXPECT_TRUE(cut.truncated);
  // With no newline to fall back to, the cut is made at the limit itself.
  EXPECT_EQ(cut.text.size(), PREVIEW_LIMIT);

  // "é" takes the bytes 199999 and 200000: the cut goes before it.
  cut = truncate_preview_text(std::string(199999, 'z') + "é" + std::string(10, 'z'));
  EXPECT_TRUE(cut.truncated);
  EXPECT_EQ(cut.text, std::string(199999, 'z'));

  // A text of exactly the limit is kept whole; only a longer one is cut.
  const std::string exact(PREVIEW_LIMIT, 'w');
  cut = truncate_preview_text(exact);
  EXPECT_FALSE(cut.truncated);
  EXPECT_EQ(cut.text, exact);

  // One line starting with git's "Binary files" replaces the whole diff by the notice, whereas the
  // same words in the middle of a line, as in the next check, are ordinary content.
  EXPECT_EQ(truncate_diff_preview("p", "a\nBinary files a/p and b/p differ\n", false).diff,
            BINARY_NOTICE);
  EXPECT_EQ(truncate_diff_preview("p", "x Binary files ", false).diff, "x Binary files ");
  EXPECT_EQ(truncate_diff_preview("p", "ok\xc3", false).diff, BINARY_NOTICE);
  // A capture that kept only a prefix may end inside a character.
  FileDiff kept = truncate_diff_preview("p", std::string(300000, 'v') + "\xc3", true, true);
  // The dangling 0xc3 made the previous text binary; here the input is marked as already cut, so
  // the text is kept and shortened to the limit.
  EXPECT_EQ(kept.diff.size(), PREVIEW_LIMIT);
  EXPECT_TRUE(kept.truncated);
  EXPECT_TRUE(kept.untracked);
}

}  // namespace
}  // namespace orvik::devtools
