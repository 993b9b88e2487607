// This platform's side of installs: the scheme handler from the XDG MIME associations, the
// running executables from /proc, and a package of the program put in place of the program.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "platform/app_registry.hpp"
#include "platform/installer.hpp"
#include "scoped_env.hpp"
#include "update_test_support.hpp"

namespace orvik::platform {
namespace {

using updates::testing::slurp;
using updates::testing::spit;
using updates::testing::TempDir;
namespace fs = std::filesystem;

TEST(LinuxAppRegistry, SchemeHandlerFromTheMimeAssociations) {
  TempDir dir;
  test_support::ScopedEnv env("XDG_CONFIG_HOME", (dir / "config").string());
  env.set("XDG_DATA_HOME", (dir / "data").string());
  fs::create_directories(dir / "config");
  fs::create_directories(dir / "data/applications");
  spit(dir / "config/mimeapps.list",
       "[Added Associations]\nx-scheme-handler/acme-notes=wrong.desktop;\n"
       "[Default Applications]\nx-scheme-handler/acme-notes=notes.desktop;other.desktop;\n");
  spit(dir / "data/applications/notes.desktop",
       "[Desktop Entry]\nName=Notes\nExec=/opt/notes/notes %u\n[Desktop Action x]\nExec=/bad\n");
  auto registry = linux_app_registry();
  EXPECT_EQ(registry->protocol_handler_command("acme-notes"), "/opt/notes/notes %u");
  EXPECT_EQ(registry->protocol_handler_command("acme-other"), std::nullopt);
  EXPECT_TRUE(registry->uninstall_entries().empty());
  auto running = registry->running_executables();
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  EXPECT_NE(std::find(running.begin(), running.end(), self), running.end());
}

TEST(Installer, PackageReplacesTheProgramInItsFolder) {
  TempDir dir;
  const fs::path program = dir / "orvik";
  spit(program, "old program");
  ASSERT_TRUE(replace_program(program, "new program"));
  EXPECT_EQ(slurp(program), "new program");
  struct stat info {};
  ASSERT_EQ(::stat(program.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  const fs::path installer = updates::testing::write_stand_in_installer(dir);
  ASSERT_TRUE(run_package_installer(installer.string(), "package bytes"));
  EXPECT_EQ(slurp(installer.string() + ".package"), "package bytes");
  spit(installer.string() + ".code", "3");
  EXPECT_EQ(run_package_installer(installer.string(), "x").error(),
            "the installer exited with code 3");
  EXPECT_FALSE(run_installer_program((dir / "missing").string(), {}));
}

}  // namespace
}  // namespace orvik::platform
