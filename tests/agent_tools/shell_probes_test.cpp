/*
 * Tries two folder probes on a real temporary tree: whether a folder can be read and written, and
 * whether a folder lies outside HOME when running under Flatpak. The second depends on HOME and
 * FLATPAK_ID, so its test sets them before it calls.
 */
#include "agent/tools/folder_probes.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "shell_test_support.hpp"
#include "tools_test_support.hpp"

namespace orvik::agent::tools {
namespace {

namespace fs = std::filesystem;

TEST(FolderProbes, WriteProbe) {
  testing::TempTree tree;
  fs::create_directories(tree.root() / "rw");
  fs::create_directories(tree.root() / "ro");
  fs::permissions(tree.root() / "ro", fs::perms::owner_read | fs::perms::owner_exec);

  const FolderAccess rw = probe_dir_writable(tree.str("rw"));
  EXPECT_TRUE(rw.readable && rw.writable);
  // The probe must leave nothing behind in the folder it tried.
  EXPECT_TRUE(fs::is_empty(tree.root() / "rw"));

  const FolderAccess missing = probe_dir_writable(tree.str("missing"));
  EXPECT_FALSE(missing.readable || missing.writable);

  // Root ignores permission bits, so the read-only case only means something for other users.
  if (::geteuid() != 0) {
    const FolderAccess ro = probe_dir_writable(tree.str("ro"));
    EXPECT_TRUE(ro.readable);
    EXPECT_FALSE(ro.writable);
    EXPECT_TRUE(fs::is_empty(tree.root() / "ro"));
  }
}

TEST(FolderProbes, FlatpakFolderOutsideHome) {
  testing::TempTree tree;
  testing::ScopedEnv env;
  const fs::path home = tree.root() / "ann";
  fs::create_directories(home / "projects" / "x");
  // Starts with the same letters as the home folder ann, so a check on the bare string prefix
  // would count it as inside.
  fs::create_directories(tree.root() / "annex");
  fs::create_directories(tree.root() / "srv" / "data");
  fs::create_directory_symlink(tree.root() / "srv" / "data", home / "link");
  env.set("HOME", home.string());

  // Without FLATPAK_ID the answer is false even for a folder that is not below HOME.
  env.set("FLATPAK_ID", std::nullopt);
  EXPECT_FALSE(flatpak_folder_outside_home("/tmp/x"));

  env.set("FLATPAK_ID", "org.example.App");
  struct Case {
    std::string folder;
    bool outside;
  };
  // A folder that does not exist yet still counts as inside, while link lies in home but is judged
  // by its target, srv/data.
  for (const Case& c : std::initializer_list<Case>{
           {(home / "projects" / "x").string(), false},
           {home.string(), false},
           {(home / "not-yet" / "made").string(), false},
           {tree.str("annex"), true},
           {"/tmp/x", true},
           {(home / "link").string(), true},
       }) {
    EXPECT_EQ(flatpak_folder_outside_home(c.folder), c.outside) << c.folder;
  }
}

}  // namespace
}  // namespace orvik::agent::tools
