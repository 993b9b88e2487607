// This platform's side of installs: the scheme handler from the XDG MIME associations, the
// running executables from /proc, the installer's records as the installed applications, and
// the per-user installer itself (versions beside each other, one link switched, refusals that
// leave the install as it was).
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/fs.hpp"
#include "base/install_layout.hpp"
#include "platform/app_registry.hpp"
#include "platform/installer.hpp"
#include "scoped_env.hpp"
#include "update_test_support.hpp"

namespace orvik::platform {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using updates::testing::make_package;
using updates::testing::make_tar;
using updates::testing::run_output;
using updates::testing::slurp;
using updates::testing::spit;
using updates::testing::TempDir;
using updates::testing::version_folders;
namespace fs = std::filesystem;
using base::Json;

// Both XDG directories point into the temporary folder, so the answers come from the files written
// here and not from the user's own associations. The environment is set before the registry is
// asked for anything.
TEST(LinuxAppRegistry, SchemeHandlerFromTheMimeAssociations) {
  TempDir dir;
  test_support::ScopedEnv env("XDG_CONFIG_HOME", (dir / "config").string());
  env.set("XDG_DATA_HOME", (dir / "data").string());
  fs::create_directories(dir / "config");
  fs::create_directories(dir / "data/applications");
  // The added association names wrong.desktop, so the test fails if it is preferred to the default
  // one. Of the default list notes.desktop;other.desktop the first entry has to win, and it is the
  // one that has a file in the applications folder.
  spit(dir / "config/mimeapps.list",
       "[Added Associations]\nx-scheme-handler/acme-notes=wrong.desktop;\n"
       "[Default Applications]\nx-scheme-handler/acme-notes=notes.desktop;other.desktop;\n");
  // The Exec of the [Desktop Entry] group is the one that counts; the action group below it has an
  // Exec too, and taking the last one found would give /bad. The %u stays in the returned command.
  spit(dir / "data/applications/notes.desktop",
       "[Desktop Entry]\nName=Notes\nExec=/opt/notes/notes %u\n[Desktop Action x]\nExec=/bad\n");
  auto registry = linux_app_registry();
  EXPECT_EQ(registry->protocol_handler_command("acme-notes"), "/opt/notes/notes %u");
  EXPECT_EQ(registry->protocol_handler_command("acme-other"), std::nullopt);
  EXPECT_TRUE(registry->uninstall_entries().empty());
  auto running = registry->running_executables();
  // The kernel's link to this test's own executable gives a path that must be in the list,
  // whatever else is running on the machine.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  EXPECT_NE(std::find(running.begin(), running.end(), self), running.end());
}

// A user of its own, and installs of the application "com.example.notes" (product "Notes").
class InstallerTest : public ::testing::Test {
 protected:
  // dir is declared before env_, so the folder exists when its path goes into the environment, and
  // env_ is destroyed before the folder is.
  InstallerTest() : env_("XDG_DATA_HOME", (dir / "data").string()) {
    env_.set("XDG_CONFIG_HOME", (dir / "config").string());
  }

  // Writes the package bytes to a file and hands install_package an open descriptor. running names
  // the executable whose version folder must survive; left empty, no version is protected that
  // way. Each call reuses package.tar.
  tl::expected<Installed, InstallError> install(const std::string& package,
                                                std::string_view version,
                                                const fs::path& running = {}) {
    const fs::path file = dir / "package.tar";
    spit(file, package);
    base::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    return install_package(root(), fd.get(), target, version, running);
  }

  fs::path root() const { return dir / "apps"; }
  fs::path app() const { return root() / "com.example.notes"; }
  // Gives the link's own text, not the path it resolves to, and an empty string when the link does
  // not exist.
  std::string link(std::string_view name) const {
    std::error_code ec;
    return fs::read_symlink(app() / name, ec).string();
  }

  TempDir dir;
  InstallTarget target{"com.example.notes", "Notes", "example", "acme-notes", "notes"};

 private:
  test_support::ScopedEnv env_;
};

TEST_F(InstallerTest, VersionsBesideEachOtherAndOneLinkSwitched) {
  auto first = install(make_package(dir, "Notes", "1.0.0", "notes"), "1.0.0");
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(first->program, app() / "current" / "notes");
  EXPECT_EQ(run_output(first->program), "1.0.0\n");
  EXPECT_EQ(slurp(app() / "current" / "data-link"), "resources of 1.0.0");
  EXPECT_EQ(link("previous"), "");
  // The first version runs from its folder while the next two are installed.
  const fs::path running = first->folder / "notes";
  // launch_path turns a path inside a version folder into the same program under current, so a
  // process started from its version folder can be relaunched as whichever version is current.
  EXPECT_EQ(base::launch_path(running), first->program);
  auto second = install(make_package(dir, "Notes", "2.0.0", "notes"), "2.0.0", running);
  ASSERT_TRUE(second) << second.error().text;
  // The package's folder starts with lower-case notes here, while the target's product is Notes:
  // letter case does not matter in the match.
  auto third = install(make_package(dir, "notes", "3.0.0", "notes"), "3.0.0", running);
  ASSERT_TRUE(third) << third.error().text;
  EXPECT_EQ(run_output(app() / "current" / "notes"), "3.0.0\n");
  EXPECT_EQ(run_output(app() / "previous" / "notes"), "2.0.0\n");
  EXPECT_EQ(run_output(running), "1.0.0\n");
  EXPECT_EQ(link("current"), "versions/" + third->folder.filename().string());
  // Three versions stay for three reasons: the first is running, the second is what previous
  // points to and the third is current.
  EXPECT_EQ(version_folders(app()), (std::vector<std::string>{first->folder.filename().string(),
                                                              second->folder.filename().string(),
                                                              third->folder.filename().string()}));
  // Once it no longer runs, the first version goes at the next install.
  auto fourth = install(make_package(dir, "Notes", "4.0.0", "notes"), "4.0.0");
  ASSERT_TRUE(fourth) << fourth.error().text;
  // With no running path given, a folder is kept for being current or previous, so this install
  // drops both the first and the second version.
  EXPECT_EQ(version_folders(app()), (std::vector<std::string>{third->folder.filename().string(),
                                                              fourth->folder.filename().string()}));
  struct stat info {};
  ASSERT_EQ(::stat((fourth->folder / "notes").c_str(), &info), 0);
  // The mask 07777 also covers the setuid, setgid and sticky bits, so the program must have
  // exactly rwxr-xr-x and none of those.
  EXPECT_EQ(info.st_mode & 07777, 0755u);

  // The record, the launcher and the scheme's handler.
  auto records = installed_apps(root());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].product_name, "Notes");
  EXPECT_EQ(records[0].version, "4.0.0");
  EXPECT_EQ(records[0].publisher, "example");
  EXPECT_EQ(records[0].executable, app() / "current" / "notes");
  const std::string entry = slurp(dir / "data/applications/com.example.notes.desktop");
  EXPECT_THAT(entry,
              HasSubstr(fmt::format("Exec=\"{}\" %u\n", (app() / "current/notes").string())));
  EXPECT_THAT(entry, HasSubstr("MimeType=x-scheme-handler/acme-notes;\n"));
  auto registry = linux_app_registry(root());
  EXPECT_EQ(registry->protocol_handler_command("acme-notes"),
            fmt::format("\"{}\" %u", (app() / "current/notes").string()));
  // Given the apps root, the registry lists the installer's records as uninstall entries; without
  // a root, in the test above, the list is empty.
  EXPECT_THAT(registry->uninstall_entries(),
              ElementsAre(UninstallEntry{"Notes", "example", "4.0.0"}));
}

TEST_F(InstallerTest, RefusedPackagesLeaveTheInstallAsItWas) {
  ASSERT_TRUE(install(make_package(dir, "Notes", "1.0.0", "notes"), "1.0.0"));
  const std::string current = link("current");
  const auto folders = version_folders(app());
  // A minimal valid program entry. In the rows that include it, a missing program cannot be the
  // reason for the refusal.
  const Json program = {{"name", "Notes_2/notes"}, {"data", "#!/bin/sh\n"}};
  struct Case {
    std::string what;
    std::string package;
    InstallError::Kind kind;
    std::string text;
  };
  using Kind = InstallError::Kind;
  // Links are judged by where they lead. Notes_2/lib/x with ../../y climbs from lib to Notes_2 and
  // then above it. In the next link case a/l points to .., which is Notes_2 itself, so a/l/.. is
  // the folder above, although read as plain text it looks like a, inside the package.
  const Case cases[] = {
      {"another product", make_package(dir, "Other", "2.0.0", "notes"), Kind::IdentityMismatch,
       "the package is not Notes's: its folder is \"Other_2.0.0_x86_64\""},
      {"no program", make_package(dir, "Notes", "2.0.0", "other"), Kind::IdentityMismatch,
       "the package holds no program named \"notes\""},
      {"not a program", make_tar(dir, {{{"name", "Notes_2/notes"}, {"type", "dir"}}}),
       Kind::IdentityMismatch, "the package holds no program named \"notes\""},
      {"two folders", make_tar(dir, {program, {{"name", "Notes_3/x"}}}), Kind::Failed,
       "the package holds \"Notes_3/x\" beside its folder"},
      {"a step out", make_tar(dir, {program, {{"name", "Notes_2/../x"}}}), Kind::Failed,
       "the package holds the path \"Notes_2/../x\""},
      {"an absolute path", make_tar(dir, {{{"name", "/tmp/Notes_2/notes"}}}), Kind::Failed,
       "the package holds the path \"/tmp/Notes_2/notes\""},
      {"a link out",
       make_tar(dir,
                {program, {{"name", "Notes_2/lib/x"}, {"type", "link"}, {"target", "../../y"}}}),
       Kind::Failed, "the link \"Notes_2/lib/x\" leads out of the package's folder"},
      {"a way out through a link",
       make_tar(dir, {program,
                      {{"name", "Notes_2/a/l"}, {"type", "link"}, {"target", ".."}},
                      {{"name", "Notes_2/x"}, {"type", "link"}, {"target", "a/l/.."}}}),
       Kind::Failed, "the link \"Notes_2/x\" leads out of the package's folder"},
      {"a hard link",
       make_tar(dir, {program,
                      {{"name", "Notes_2/x"}, {"type", "hardlink"}, {"target", "/etc/passwd"}}}),
       Kind::Failed,
       "the package holds \"Notes_2/x\", which is neither a file, a folder nor a link"},
      {"a fifo", make_tar(dir, {program, {{"name", "Notes_2/x"}, {"type", "fifo"}}}), Kind::Failed,
       "the package holds \"Notes_2/x\", which is neither a file, a folder nor a link"},
      {"not an archive", "Windows Installer package", Kind::Failed, "the package is damaged: "},
  };
  for (const Case& c : cases) {
    auto refused = install(c.package, "2.0.0");
    ASSERT_FALSE(refused) << c.what;
    EXPECT_EQ(refused.error().kind, c.kind) << c.what;
    EXPECT_THAT(refused.error().text, ::testing::StartsWith(c.text)) << c.what;
    EXPECT_EQ(link("current"), current) << c.what;
    EXPECT_EQ(version_folders(app()), folders) << c.what;
  }
  EXPECT_FALSE(fs::exists(dir / "y"));
  EXPECT_EQ(installed_apps(root()).at(0).version, "1.0.0");
  EXPECT_FALSE(install(make_package(dir, "Notes", "2.0.0"), "../2.0.0"));
}

TEST_F(InstallerTest, OneInstallAtATime) {
  fs::create_directories(app());
  base::UniqueFd held(::open((app() / ".install.lock").c_str(), O_RDWR | O_CREAT, 0600));
  // flock ties the lock to the open file and not to the process, so the install's own open of the
  // lock file conflicts with this one even inside the same test process.
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
  auto busy = install(make_package(dir, "Notes", "1.0.0", "notes"), "1.0.0");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind, InstallError::Kind::Busy);
  EXPECT_EQ(busy.error().text, "another install of com.example.notes is running");
  EXPECT_TRUE(version_folders(app()).empty());
  // Closing the descriptor releases the lock; without this the next install would also be refused
  // as busy.
  held.reset();
  // What a killed install left is cleared by the next one.
  fs::create_directories(app() / "versions" / ".staging-abc123" / "half");
  ASSERT_TRUE(install(make_package(dir, "Notes", "1.0.0", "notes"), "1.0.0"));
  EXPECT_EQ(version_folders(app()).size(), 1u);
}

}  // namespace
}  // namespace orvik::platform
