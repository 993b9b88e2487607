// The agent configuration directory, the harness directory, the app selector, the brand and
// the two shared helpers.
#include "agent/common/paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>

#include "../support/scoped_env.hpp"
#include "agent/common/launcher_overrides.hpp"
#include "base/fs.hpp"

namespace orvik::agent::common {
namespace {

namespace fs = std::filesystem;

// Gives each test a private home folder and makes root_ the current folder, so relative paths in
// the tests resolve under root_. Variables, launcher overrides and the current folder are
// process-wide, so every test has to start from known values and hand them back.
class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::make_private_temp_dir("orvik-paths-");
    ASSERT_TRUE(dir.has_value()) << dir.error();
    root_ = *dir;
    home_ = root_ / "home";
    fs::create_directories(home_ / ".orvik");
    env_.set("HOME", home_.string());
    env_.unset("ORVIK_CONFIG_DIR");
    env_.unset("ORVIK_HOME");
    set_launcher_overrides({});
    // Must be read before the switch below, because TearDown returns to it.
    old_cwd_ = fs::current_path();
    fs::current_path(root_);
  }
  void TearDown() override {
    set_launcher_overrides({});
    // Leave root_ before it is deleted; otherwise the process would stand in a folder that no
    // longer exists and the next current_path() call would fail.
    fs::current_path(old_cwd_);
    std::error_code ec;
    // The error_code overload keeps a failed clean-up from throwing out of TearDown.
    fs::remove_all(root_, ec);
  }
  void write_selector(const std::string& text) {
    ASSERT_TRUE(base::atomic_write(home_ / ".orvik" / "active.json", text).has_value());
  }
  // The folders expected when neither overrides, variable nor selector decide. This calls the code
  // under test, so the literal folder names are checked separately in the two brand tests below.
  std::vector<fs::path> fallback() const {
    return brand_config_dirs(home_, brand_from_executable_name());
  }

  test_support::ScopedEnv env_;
  fs::path root_, home_, old_cwd_;
};

TEST_F(PathsTest, ResolutionOrderOfTheConfigurationDirectory) {
  // All three sources are set at once and then taken away from the strongest to the weakest:
  // overrides, variable, selector. Each expectation therefore also shows that the weaker ones were
  // passed over.
  write_selector(R"({"configDir":"/from/selector"})");
  env_.set("ORVIK_CONFIG_DIR", "cfg");
  set_launcher_overrides({.config_dir = fs::path("/from/overrides")});
  EXPECT_EQ(agent_config_dir(), std::vector<fs::path>{"/from/overrides"});
  set_launcher_overrides({});
  // Not made absolute, not trimmed; an empty value is an empty path.
  EXPECT_EQ(agent_config_dir(), std::vector<fs::path>{"cfg"});
  env_.set("ORVIK_CONFIG_DIR", "");
  EXPECT_EQ(agent_config_dir(), std::vector<fs::path>{""});
  // The byte 0xFF is never valid UTF-8, so this value counts as unset and the selector decides,
  // whereas the empty value above still won.
  env_.set("ORVIK_CONFIG_DIR", "bad\xff");
  EXPECT_EQ(agent_config_dir(), std::vector<fs::path>{"/from/selector"});
  env_.unset("ORVIK_CONFIG_DIR");
  EXPECT_EQ(agent_config_dir(), std::vector<fs::path>{"/from/selector"});
}

TEST_F(PathsTest, SelectorsThatDoNotCountFallBackToTheBrandFolders) {
  // In order: a blank folder, an array instead of an object, text that is not JSON, a number as
  // the folder, and a byte order mark before otherwise good JSON.
  const char* cases[] = {R"({"configDir":"  "})", R"(["/x"])", "not json", R"({"configDir":7})",
                         "\xef\xbb\xbf{\"configDir\":\"/x\"}"};
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    write_selector(text);
    EXPECT_EQ(agent_config_dir(), fallback());
  }
  // A missing file ends in the same fallback as an unusable one.
  fs::remove(home_ / ".orvik" / "active.json");
  EXPECT_FALSE(read_active_profile().has_value());
  EXPECT_EQ(agent_config_dir(), fallback());
}

TEST_F(PathsTest, SelectorMembersAreTrimmedAndARelativeFolderIsTakenFromTheCurrentOne) {
  // The folder is trimmed, joined to the current folder and normalised: " rel/./sub/.. " becomes
  // root_/rel, with no trailing slash. The empty appName reads as absent, and version has no place
  // in the result.
  write_selector(R"({"configDir":" rel/./sub/.. ","appUrl":" https://x ","appName":"",)"
                 R"("version":"1.0"})");
  auto selector = read_active_profile();
  ASSERT_TRUE(selector.has_value());
  EXPECT_EQ(*selector, (AppSelector{(root_ / "rel").string(), "https://x", std::nullopt}));
  EXPECT_EQ(agent_config_dir(), std::vector<fs::path>{root_ / "rel"});

  // ORVIK_HOME moves the selector: made absolute and normalised.
  fs::create_directories(root_ / "alt");
  ASSERT_TRUE(base::atomic_write(root_ / "alt" / "active.json", R"({"appName":"A"})"));
  // Relative to root_ this is root_/alt. The selector there names only an app, so it is read
  // successfully and yet the configuration folder still comes from the brand fallback.
  env_.set("ORVIK_HOME", "./alt/../alt");
  EXPECT_EQ(read_active_profile(), (AppSelector{std::nullopt, std::nullopt, "A"}));
  EXPECT_EQ(agent_config_dir(), fallback());
}

TEST_F(PathsTest, BrandFoldersUnderTheHomeFolder) {
  const fs::path h = "/h";
  const std::vector<fs::path> five = {"/h/.zandrel/agent", "/h/.zandrelbeta/agent",
                                      "/h/.greyfinch/agent", "/h/.tolvane/agent", "/h/.vesk/agent"};
  EXPECT_EQ(brand_config_dirs(h, std::nullopt), five);
  // A brand whose folder is already in the list adds nothing. The comparison minds letter case, so
  // "Zandrel" below does add a folder, placed ahead of the five.
  EXPECT_EQ(brand_config_dirs(h, "zandrel"), five);
  auto six = brand_config_dirs(h, "Zandrel");
  ASSERT_EQ(six.size(), 6u);
  EXPECT_EQ(six[0], fs::path("/h/.Zandrel/agent"));
  EXPECT_EQ(std::vector<fs::path>(six.begin() + 1, six.end()), five);
  EXPECT_EQ(brand_config_dirs(".", std::nullopt).front(), fs::path("./.zandrel/agent"));
  // The dot is put in front even when the brand starts with one.
  EXPECT_EQ(brand_config_dirs(h, ".hidden").front(), fs::path("/h/..hidden/agent"));
}

TEST_F(PathsTest, BrandFromTheProgramName) {
  // The program's last extension is dropped, so "a.b.c" gives "a.b" but ".hidden" stays whole.
  // Names of the runtimes and of orvik itself give no brand, whatever their letter case, but only
  // as whole names: "nodes" is a brand. An invalid byte comes back as U+FFFD.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"/usr/bin/node.exe", std::nullopt},
      {"Node.EXE", std::nullopt},
      {"bun", std::nullopt},
      {"/opt/orvik.exe", std::nullopt},
      {"/opt/ORVI\xe2\x84\xaa", std::nullopt},  // Kelvin sign: lower-cases to k
      {"/opt/Zandrel.exe", "Zandrel"},
      {"zandrel", "zandrel"},
      {"/x/.hidden", ".hidden"},
      {"/x/a.b.c", "a.b"},
      {"/x/nodes", "nodes"},
      {"", std::nullopt},
      {"/", std::nullopt},
      {"/x/..", std::nullopt},
      {"/x/bad\xff.bin", "bad\xef\xbf\xbd"},
  };
  for (const auto& [program, brand] : cases) {
    SCOPED_TRACE(program);
    EXPECT_EQ(brand_from_program_path(program), brand);
  }
  // This test program is started under its own name.
  EXPECT_EQ(brand_from_executable_name(), "test_agent_common");
  EXPECT_EQ(fallback().front(), home_ / ".test_agent_common" / "agent");
}

TEST_F(PathsTest, HarnessDirectory) {
  EXPECT_EQ(agent_harness_dir(), home_ / ".zandrel" / "harness");
  // An empty ORVIK_HOME counts as unset here, unlike an empty ORVIK_CONFIG_DIR, which is taken as
  // an empty path.
  env_.set("ORVIK_HOME", "");
  EXPECT_EQ(agent_harness_dir(), home_ / ".zandrel" / "harness");
  env_.set("ORVIK_HOME", " rel/dir ");  // unchanged: not trimmed, not made absolute
  EXPECT_EQ(agent_harness_dir(), fs::path(" rel/dir "));
}

TEST_F(PathsTest, RealOrNearestResolvesTheNearestExistingFolder) {
  // root_ itself may lie behind a link (a temporary folder often does).
  const std::string real_root = fs::canonical(root_).string();
  fs::create_directories(root_ / "real" / "sub");
  fs::create_directory_symlink(root_ / "real", root_ / "link");
  fs::create_symlink(root_ / "nowhere", root_ / "dangling");
  // real/loop points to link/loop, which is real/loop again, so following it never ends.
  fs::create_symlink(root_ / "link" / "loop", root_ / "real" / "loop");
  // Whatever exists is resolved and the rest is appended by name: link/missing/x becomes
  // real/missing/x. Links that lead nowhere or in a circle keep their own name, as dangling/x and
  // real/loop/z show. The relative row relies on root_ being the current folder.
  const struct {
    std::string path, expected;
  } cases[] = {
      {(root_ / "link" / "sub").string(), real_root + "/real/sub"},
      {(root_ / "link" / "missing" / "x").string(), real_root + "/real/missing/x"},
      {(root_ / "link" / "sub" / ".." / "sub" / "y").string(), real_root + "/real/sub/y"},
      {(root_ / "dangling" / "x").string(), real_root + "/dangling/x"},
      {(root_ / "link" / "loop" / "z").string(), real_root + "/real/loop/z"},
      {"link/missing", real_root + "/real/missing"},
      {"/", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(real_or_nearest(c.path), c.expected) << c.path;
}

TEST(RelativeSlashPathTest, Table) {
  // The result climbs out of the base with ".." and then descends to the target; equal paths give
  // an empty string. In the last row a relative base meets an absolute target, and joining the
  // parts "..", "/" and "ws" with slashes gives "..///ws".
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"/ws", "/ws", ""},
      {"/ws", "/ws/src/main.rs", "src/main.rs"},
      {"/ws/a", "/ws/b/c.txt", "../b/c.txt"},
      {"/ws//a/./", "/ws/a/b", "b"},
      {"/ws/a/b", "/ws", "../.."},
      {"./ws", "./ws/x", "x"},
      {"ws", "/ws", "..///ws"},
  };
  for (const auto& [base, target, expected] : cases) {
    SCOPED_TRACE(std::string(base) + " -> " + target);
    EXPECT_EQ(relative_slash_path(base, target), expected);
  }
}

TEST(FirstSetEnvVarTest, YieldsEveryUsableValueInOrder) {
  test_support::ScopedEnv env;
  env.unset("ORVIK_T_A");
  env.set("ORVIK_T_B", " \t ");
  env.set("ORVIK_T_C", "  /etc/ca.pem ");
  env.set("ORVIK_T_D", "bad\xff");
  const std::string_view names[] = {"ORVIK_T_A", "ORVIK_T_B", "ORVIK_T_C", "ORVIK_T_D"};
  // The cursor is moved by each call. The first passes the unset A and the blank B and returns C
  // trimmed; the second goes on from there, rejects D for its invalid byte and leaves the cursor
  // empty.
  std::span<const std::string_view> cursor(names);
  EXPECT_EQ(first_set_env_var(cursor), "/etc/ca.pem");
  EXPECT_EQ(first_set_env_var(cursor), std::nullopt);
  EXPECT_TRUE(cursor.empty());
}

TEST(LauncherOverridesTest, StartsEmptyAndIsReplacedWhole) {
  set_launcher_overrides({});
  EXPECT_EQ(launcher_overrides(), LauncherOverrides{});
  set_launcher_overrides({.assistant_name = "Orvik", .product_name = "Zandrel"});
  // Replaces the whole set instead of merging: the two names given just before must be gone
  // afterwards.
  set_launcher_overrides({.config_dir = fs::path("/c")});
  EXPECT_EQ(launcher_overrides(), LauncherOverrides{.config_dir = fs::path("/c")});
  // No fixture clears up after this test, so it empties the process-wide overrides itself.
  set_launcher_overrides({});
}

}  // namespace
}  // namespace orvik::agent::common
