/*
 * Checks the path and text helpers of the recording vault: where a path leads once its links are
 * followed, whether that place lies in a folder, what a name's last part is, and whether bytes are
 * valid UTF-8. The fixture builds real links that lead inside, outside, to nothing and in a
 * circle, and tables of paths are run against them. Containment is judged on resolved paths, so
 * its table repeats the link cases.
 */
#include "recordings/recording_vault_paths.hpp"

#include <gtest/gtest.h>

#include "vault_fixture.hpp"

namespace orvik::recordings {
namespace {

using testing::VaultTest;
namespace fs = std::filesystem;

class PathsTest : public VaultTest {
 protected:
  void SetUp() override {
    VaultTest::SetUp();
    fs::create_directories(vault_ / "sub");
    testing::write_bytes(vault_ / "rec.webm", "x");
    testing::write_bytes(outside_ / "id_rsa", "secret");
    fs::create_directory_symlink(outside_, vault_ / "out-link");
    fs::create_directory_symlink(vault_ / "sub", vault_ / "in-link");
    // The target is never created, so resolving must go on through a link with nothing at its end.
    fs::create_symlink(outside_ / "not-yet", vault_ / "dangling");
    // Each link names the other. The first is made while its target is still absent, which a
    // symbolic link allows.
    fs::create_symlink(vault_ / "loop-b", vault_ / "loop-a");
    fs::create_symlink(vault_ / "loop-a", vault_ / "loop-b");
    // The same vault reached through a link: paths spelled this way must land inside too.
    fs::create_directory_symlink(vault_, root_ / "alias");
  }
};

TEST_F(PathsTest, ResolvesLinksAndContinuesPastMissingNames) {
  // Missing names are kept as written: `in-link/new/x` becomes `sub/new/x`. A `..` after a missing
  // name takes that name away, so `gone/../rec.webm` is `rec.webm`, and links behind it are still
  // followed. A circle of links and an empty path have no answer.
  const struct {
    fs::path given;
    std::optional<fs::path> expected;
  } cases[] = {
      {vault_ / "rec.webm", vault_ / "rec.webm"},
      {root_ / "alias" / "rec.webm", vault_ / "rec.webm"},
      {root_ / "alias" / "gone.webm", vault_ / "gone.webm"},
      {vault_ / "out-link" / "id_rsa", outside_ / "id_rsa"},
      {vault_ / "in-link" / "new" / "x", vault_ / "sub" / "new" / "x"},
      {vault_ / "dangling", outside_ / "not-yet"},
      {vault_ / "gone" / ".." / "rec.webm", vault_ / "rec.webm"},
      {vault_ / "gone" / ".." / "out-link" / "x", outside_ / "x"},
      {vault_ / "." / "sub" / "..", vault_},
      {fs::path("/..") / vault_.relative_path(), vault_},
      {vault_ / "loop-a", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_path(c.given), c.expected) << c.given;
  }
}

TEST_F(PathsTest, RelativePathsResolveAgainstTheCurrentFolder) {
  const fs::path cwd = fs::current_path();
  EXPECT_EQ(resolve_path("some/relative/name"), fs::canonical(cwd) / "some/relative/name");
}

TEST_F(PathsTest, ContainmentComparesResolvedComponents) {
  // Both arguments are resolved, so the alias works on either side. `2/x` is glued onto the
  // vault's text to make a sibling folder with the same beginning, which a comparison of
  // characters would let in. A side that can't be resolved counts as outside.
  const struct {
    fs::path folder, path;
    bool within;
  } cases[] = {
      {vault_, vault_, true},
      {vault_, vault_ / "rec.webm", true},
      {vault_, vault_ / "gone.webm", true},
      {vault_, root_ / "alias" / "gone.webm", true},
      {root_ / "alias", vault_ / "rec.webm", true},
      {vault_, vault_ / ".." / "x", false},
      {vault_, vault_.string() + "2/x", false},
      {vault_, vault_ / "out-link" / "id_rsa", false},
      {vault_, vault_ / "dangling", false},
      {vault_, vault_ / "in-link" / "x", true},
      {vault_, vault_ / "loop-a", false},
      {vault_, "relative/gone.webm", false},
      {vault_, "", false},
      {"", vault_, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_within_vault(c.folder, c.path), c.within) << c.folder << " / " << c.path;
  }
}

TEST(PathStartsWith, WholeComponentsOnly) {
  EXPECT_TRUE(path_starts_with("/v/x", "/v"));
  EXPECT_TRUE(path_starts_with("/v", "/v/"));
  EXPECT_TRUE(path_starts_with("/v/x", "/"));
  EXPECT_FALSE(path_starts_with("/v2/x", "/v"));
  EXPECT_FALSE(path_starts_with("/v", "/v/x"));
  EXPECT_FALSE(path_starts_with("v/x", "/v"));
}

TEST(LastNameComponent, DropsFoldersAndRefusesNamesWithoutALastPart) {
  // Both slashes separate. An ending slash or `.` is dropped, but an ending `..` leaves no name,
  // while `a/../b` still ends in `b`.
  const struct {
    std::string_view name;
    std::optional<std::string> last;
  } cases[] = {
      {"rec.webm", "rec.webm"},
      {"sub/rec.webm", "rec.webm"},
      {"sub\\rec.webm", "rec.webm"},
      {"a/b/take.webm", "take.webm"},
      {"x/", "x"},
      {"x/.", "x"},
      {"./x", "x"},
      {"/abs/x.webm", "x.webm"},
      {"a/../b", "b"},
      {"", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
      {"sub/..", std::nullopt},
      {"sub\\..", std::nullopt},
      {"/", std::nullopt},
      {"\\", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(last_name_component(c.name), c.last) << c.name;
}

TEST(PathText, InvalidUtf8BecomesReplacementCharacters) {
  EXPECT_EQ(path_to_text("/v/rec.webm"), "/v/rec.webm");
  EXPECT_EQ(path_to_text("/v/\xC3\xA8.webm"), "/v/\xC3\xA8.webm");
  // The literal is split because a `b` directly after `\xFF` would be read as another hex digit.
  EXPECT_EQ(path_to_text("a\xFF"
                         "b"),
            "a\xEF\xBF\xBD"
            "b");
  // A cut sequence is one replacement, as its longest valid prefix.
  EXPECT_EQ(path_to_text("a\xE2\x82"), "a\xEF\xBF\xBD");
  // ED may not be followed by A0, so no byte starts a valid prefix longer than itself and each of
  // the three gets its own replacement.
  EXPECT_EQ(path_to_text("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Utf8, StrictValidation) {
  EXPECT_TRUE(is_valid_utf8("plain {\"a\": 1}"));
  EXPECT_TRUE(is_valid_utf8("\xC3\xA8 \xE2\x80\x99 \xF0\x9F\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xC0\x80"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(is_valid_utf8("\xE2\x80"));          // cut short
  EXPECT_FALSE(is_valid_utf8("\xFF"));
}

}  // namespace
}  // namespace orvik::recordings
