// The two launchers installed into a temporary home: the copy, the profile line that puts
// ~/.local/bin on the user's PATH (added once, removed with the last launcher), the app selector
// and the install status.
#include "devtools/launcher_install.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>

#include "base/json.hpp"
#include "tooling_fixture.hpp"

namespace orvik::devtools {
namespace {

namespace fs = std::filesystem;
using base::Json;
using testing::read_bytes;
using testing::TempHome;
using testing::write_bytes;
using testing::write_program;

class LauncherTest : public ::testing::Test {
 protected:
  // The two programs lie at different depths of the resource folder, and each prints its own name,
  // so comparing bytes later shows which one was copied.
  LauncherTest() {
    write_program(resources() / "resources" / "cli" / "zandrel", "#!/bin/sh\necho zandrel\n");
    write_program(resources() / "orvik", "#!/bin/sh\necho orvik\n");
  }
  fs::path resources() const { return t.root() / "app"; }
  fs::path bin() const { return t.home() / ".local" / "bin"; }
  fs::path profile() const { return t.home() / ".bashrc"; }
  // The exact line an install must write. The trailing marker is part of it: an edit finds its own
  // lines by that marker, so a change to the text here has to follow the code that writes it.
  std::string line() const {
    return "export PATH=\"" + bin().string() + ":$PATH\"  # added by Zandrel";
  }
  // Folds both outcomes into one string, so a single comparison checks either the whole JSON
  // answer or the error text, and a mismatch prints whichever came back.
  std::string dump(const tl::expected<InstallResult, std::string>& r) const {
    return r ? r->to_json().dump() : r.error();
  }

  TempHome t;
};

TEST_F(LauncherTest, TerminalCommandInstallAndUninstall) {
  const ResourceDir res = resources();
  // A blank address or token is refused before anything is written, which the two checks after the
  // loop confirm: neither the configuration folder nor the bin folder exists yet.
  for (auto [address, token] : std::vector<std::pair<std::string, std::string>>{
           {"  ", "tok"}, {"http://h", ""}, {"http://h", " \n"}}) {
    EXPECT_EQ(dump(install_cli(res, address, token, std::nullopt)),
              "Missing the kelvo address or login token. Sign in first.");
  }
  EXPECT_FALSE(fs::exists(t.home() / ".zandrel"));
  EXPECT_FALSE(fs::exists(bin()));

  // The profile has no newline at its end. The install must close that line first, or the export
  // would run on from the alias and break both.
  write_bytes(profile(), "alias ll='ls -l'");
  const std::string installed = (bin() / "zandrel").string();
  const std::string expected =
      R"({"ok":true,"command":"zandrel","installedPath":")" + installed + R"(","configDir":")" +
      t.config_dir().string() +
      R"(","onPath":true,"message":"Done. Open a new terminal and run `zandrel`."})";
  EXPECT_EQ(dump(install_cli(res, "http://h/", "secret-token", std::string("org"))), expected);
  EXPECT_EQ(read_bytes(installed), "#!/bin/sh\necho zandrel\n");
  // The whole mode is compared, not just the execute bit, so any permission for group or others
  // fails here.
  EXPECT_TRUE(fs::status(installed).permissions() == fs::perms::owner_all);
  EXPECT_EQ(read_bytes(profile()), "alias ll='ls -l'\n" + line() + "\n");
  // Never the token, anywhere.
  for (const auto& e : fs::recursive_directory_iterator(t.home())) {
    if (e.is_regular_file()) {
      EXPECT_EQ(read_bytes(e.path()).find("secret-token"), std::string::npos) << e.path();
    }
  }
  // A second install finds the line and adds no other.
  EXPECT_EQ(dump(install_cli(res, "http://h/", "tok", std::nullopt)), expected);
  EXPECT_EQ(read_bytes(profile()), "alias ll='ls -l'\n" + line() + "\n");

  EXPECT_EQ(cli_install_status(res).to_json().dump(),
            R"({"command":"zandrel","available":true,"installed":true,"installedPath":")" +
                installed + R"(","configExists":true})");
  // True means a launcher was removed, false that there was none. Neither case is an error, so a
  // repeated uninstall is harmless.
  EXPECT_EQ(uninstall_launcher(cli_target()), true);
  // The profile line is gone, but the newline the install put after the alias stays, so the file
  // isn't byte for byte what it was before.
  EXPECT_EQ(read_bytes(profile()), "alias ll='ls -l'\n");
  EXPECT_EQ(uninstall_launcher(cli_target()), false);
  // Availability depends on the resource folder, the other fields on the home. An unresolved
  // resource folder therefore still gives a full status, with available false, instead of an
  // error.
  EXPECT_EQ(cli_install_status(ResourceDir(tl::unexpect, "no resources")).to_json().dump(),
            R"({"command":"zandrel","available":false,"installed":false,"installedPath":")" +
                installed + R"(","configExists":true})");
  EXPECT_TRUE(fs::exists(t.config_dir() / "models.json"));
}

TEST_F(LauncherTest, AFolderAlreadyOnPathLeavesTheProfileAlone) {
  // The entry ends in two slashes and must still match the bin folder. Since the folder is already
  // on the PATH, no profile is created at all.
  t.env().set("PATH", "/usr/bin:" + bin().string() + "//:/bin");
  auto r = install_cli(resources(), "http://h", "tok", std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->on_path);
  EXPECT_FALSE(fs::exists(profile()));
  EXPECT_TRUE(folder_on_process_path(bin()));
  t.env().set("PATH", "");
  EXPECT_FALSE(folder_on_process_path(bin()));
}

TEST_F(LauncherTest, RuntimeWithItsAppSelector) {
  const ResourceDir res = resources();
  EXPECT_EQ(orvik_install_status(res).to_json()["available"], true);
  auto r = install_orvik_launcher(res, "http://h", "tok", std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->command, "orvik");
  EXPECT_EQ(r->message, "Fatto. Apri un nuovo terminale, esegui `orvik login`, poi `orvik`.");
  EXPECT_EQ(read_bytes(bin() / "orvik"), "#!/bin/sh\necho orvik\n");
  const fs::path selector = t.home() / ".orvik" / "active.json";
  const Json written = Json::parse(read_bytes(selector));
  EXPECT_EQ(written["appName"], "Zandrel");
  EXPECT_EQ(written["appUrl"], "zandrel://cli-login");
  EXPECT_EQ(written["configDir"], t.config_dir().string());
  EXPECT_EQ(written["version"], 1);
  EXPECT_EQ(written["flatpakAppId"], nullptr);
  EXPECT_EQ(written["appExecutable"], fs::read_symlink("/proc/self/exe").string());

  struct Case {
    std::optional<std::string> flatpak, appimage;
    Json app_id, executable;
  };
  // A Flatpak id wins and leaves the executable null, even with an AppImage set. An id of blanks
  // counts as none, so the second case falls to the AppImage path. An APPIMAGE that is set but
  // empty is passed on as an empty string.
  const std::vector<Case> cases = {
      {"org.zandrel.App", "/a.AppImage", "org.zandrel.App", nullptr},
      {"   ", "/a.AppImage", nullptr, "/a.AppImage"},
      {std::nullopt, "", nullptr, ""},
  };
  for (const Case& c : cases) {
    t.env().set("FLATPAK_ID", c.flatpak);
    t.env().set("APPIMAGE", c.appimage);
    const Json s = app_selector(t.config_dir());
    EXPECT_EQ(s["flatpakAppId"], c.app_id);
    EXPECT_EQ(s["appExecutable"], c.executable);
  }

  // Both launchers share the folder: its line stays while one of them is installed.
  ASSERT_TRUE(install_cli(res, "http://h", "tok", std::nullopt));
  // Two installs have run by now and the profile still holds a single line, shared by both
  // launchers.
  EXPECT_EQ(read_bytes(profile()), line() + "\n");
  EXPECT_EQ(uninstall_launcher(orvik_target()), true);
  // The selector belongs to the runtime launcher and goes with it, while the .orvik folder around
  // it stays.
  EXPECT_FALSE(fs::exists(selector));
  EXPECT_TRUE(fs::exists(t.home() / ".orvik"));
  EXPECT_EQ(read_bytes(profile()), line() + "\n");
  EXPECT_EQ(uninstall_launcher(cli_target()), true);
  // The install created this profile, yet removing the last launcher leaves it as an empty file
  // and doesn't delete it.
  EXPECT_EQ(read_bytes(profile()), "");
}

TEST_F(LauncherTest, FailuresAndWhatTheyLeave) {
  // No app selector, no runtime: the copy goes again, the configuration stays.
  write_bytes(t.home() / ".orvik", "a file");
  // A regular file now has the name of the state directory, so creating that directory fails after
  // the configuration has been written.
  auto r = install_orvik_launcher(resources(), "http://h", "tok", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Cannot create the Orvik state directory: ")) << r.error();
  EXPECT_FALSE(fs::exists(bin() / "orvik"));
  EXPECT_TRUE(fs::exists(t.config_dir() / "models.json"));
  EXPECT_TRUE(fs::exists(t.config_dir() / "settings.json"));

  const ResourceDir empty = t.root() / "empty";
  EXPECT_EQ(dump(install_orvik_launcher(empty, "http://h", "tok", std::nullopt)),
            "L'agente locale non è incluso in questa build (cercato `orvik` nelle risorse "
            "dell'app).");
  EXPECT_EQ(dump(install_cli(empty, "http://h", "tok", std::nullopt)),
            "The terminal command is not included in this build (looked for `zandrel` in the app "
            "resources).");
  EXPECT_EQ(dump(install_cli(ResourceDir(tl::unexpect, "gone"), "http://h", "tok", std::nullopt)),
            "Cannot resolve the app resource directory: gone");

  // The running program itself is never taken for the terminal command.
  fs::create_directories(t.root() / "self");
  // The link has the right name but leads to the test program itself, so the lookup must compare
  // where an entry leads, not what it is called. Having skipped it, the lookup goes on to the cli
  // subfolder, as the next step shows.
  fs::create_symlink(fs::read_symlink("/proc/self/exe"), t.root() / "self" / "zandrel");
  EXPECT_FALSE(resolve_resource_cli(t.root() / "self"));
  write_program(t.root() / "self" / "cli" / "zandrel", "#!/bin/sh\n");
  EXPECT_EQ(*resolve_resource_cli(t.root() / "self"), t.root() / "self" / "cli" / "zandrel");
}

TEST_F(LauncherTest, ProfileEditsTouchOnlyTheirOwnLines) {
  // A double quote, a dollar sign and a backtick all keep a meaning inside double quotes in a
  // POSIX shell, so each needs a backslash in the written line.
  const fs::path folder = t.root() / "odd \"$dir`";
  // The user's own line for the folder does not count; ours are recognised by their marker.
  const std::string own = "export PATH=\"" + bin().string() + ":$PATH\"";
  write_bytes(profile(), own + "\n# end");
  EXPECT_EQ(update_user_path(folder, PathChange::Add), true);
  // The same folder with a slash at its end: the line is already there, so nothing changes and the
  // answer is false.
  EXPECT_EQ(update_user_path(folder / "", PathChange::Add), false);
  const std::string added = read_bytes(profile());
  EXPECT_EQ(added, own + "\n# end\nexport PATH=\"" + t.root().string() +
                       "/odd \\\"\\$dir\\`:$PATH\"  # added by Zandrel\n");
  // The shell reads the folder back as it is.
  const fs::path show = t.root() / "show";
  // The script sources the profile and prints the PATH up to its first colon, which is the folder
  // added last because each line puts its folder in front.
  write_program(show, "#!/bin/bash\n. \"$1\"\nprintf %s \"${PATH%%:*}\"\n");
  FILE* shell = ::popen((show.string() + " '" + profile().string() + "'").c_str(), "r");
  ASSERT_NE(shell, nullptr);
  char buf[4096] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, shell);
  ::pclose(shell);
  EXPECT_EQ(std::string(buf, n), folder.string());
  EXPECT_EQ(update_user_path(folder, PathChange::Remove), true);
  EXPECT_EQ(read_bytes(profile()), own + "\n# end\n");
  EXPECT_EQ(update_user_path(folder, PathChange::Remove), false);

  // A profile that is a link is edited where it lies, and stays a link.
  const fs::path real = t.root() / "dotfiles" / "bashrc";
  write_bytes(real, "# mine\n");
  // The plain file has to go first, because creating a link fails where an entry already exists.
  fs::remove(profile());
  fs::create_symlink(real, profile());
  EXPECT_EQ(update_user_path(bin(), PathChange::Add), true);
  // Renaming a new file over the profile's own path would replace the link and leave the real file
  // without the line.
  EXPECT_TRUE(fs::is_symlink(profile()));
  EXPECT_EQ(read_bytes(real), "# mine\n" + line() + "\n");

  // Which profile: the one the user's shell reads.
  struct Case {
    std::string shell;
    std::optional<std::string> zdotdir;
    fs::path file;
    bool read;
  };
  // ZDOTDIR moves .zshrc out of the home. tcsh still gets a file, .profile, but with read false,
  // and that flag is what lets an install say the PATH isn't set.
  const std::vector<Case> cases = {
      {"/usr/bin/zsh", std::nullopt, t.home() / ".zshrc", true},
      {"/usr/bin/zsh", (t.root() / "z").string(), t.root() / "z" / ".zshrc", true},
      {"/bin/dash", std::nullopt, t.home() / ".profile", true},
      {"/usr/bin/fish", std::nullopt, t.home() / ".config" / "fish" / "conf.d" / "zandrel.fish",
       true},
      {"/bin/tcsh", std::nullopt, t.home() / ".profile", false},
  };
  t.env().set("XDG_CONFIG_HOME", (t.home() / ".config").string());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shell);
    t.env().set("SHELL", c.shell);
    t.env().set("ZDOTDIR", c.zdotdir);
    auto profile = shell_profile();
    ASSERT_TRUE(profile);
    EXPECT_EQ(profile->file, c.file);
    EXPECT_EQ(profile->read_by_shell, c.read);
  }
}

// fish reads no POSIX profile: its line goes to a conf.d file of its own, in its syntax, which
// fish itself reads back; the uninstall removes the file again.
TEST_F(LauncherTest, FishGetsItsOwnConfigurationFile) {
  t.env().set("SHELL", "/usr/bin/fish");
  t.env().set("XDG_CONFIG_HOME", (t.home() / ".config").string());
  const fs::path file = t.home() / ".config" / "fish" / "conf.d" / "zandrel.fish";
  auto r = install_cli(resources(), "http://h", "tok", std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->on_path);
  // fish keeps PATH as a list, so the folder is one quoted word in front of $PATH, with no colon.
  EXPECT_EQ(read_bytes(file), "set -gx PATH '" + bin().string() + "' $PATH  # added by Zandrel\n");
  EXPECT_FALSE(fs::exists(profile()));

  // Within single quotes fish treats only the quote and the backslash as special, so those two
  // need escaping while the dollar sign stays as it is.
  const fs::path odd = t.root() / "it's \\ $odd";
  ASSERT_EQ(update_user_path(odd, PathChange::Add), true);
  // HOME and XDG_CONFIG_HOME are set for the child so that fish loads the file under test. Its
  // lists count from 1, and the line added last runs last, so odd comes first and the bin folder
  // second.
  const std::string command = "HOME='" + t.home().string() + "' XDG_CONFIG_HOME='" +
                              (t.home() / ".config").string() +
                              "' fish -c 'printf \"%s\\n\" $PATH[1] $PATH[2]'";
  FILE* fish = ::popen(command.c_str(), "r");
  ASSERT_NE(fish, nullptr);
  char buf[4096] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, fish);
  ::pclose(fish);
  EXPECT_EQ(std::string(buf, n), odd.string() + "\n" + bin().string() + "\n");

  // This line must go before the uninstall: the file is deleted only once none of its lines are
  // left.
  EXPECT_EQ(update_user_path(odd, PathChange::Remove), true);
  EXPECT_EQ(uninstall_launcher(cli_target()), true);
  EXPECT_FALSE(fs::exists(file));
}

// A shell that reads none of these files: the install says so and what to do.
TEST_F(LauncherTest, AShellThatReadsNoProfileIsNotOnPath) {
  t.env().set("SHELL", "/bin/tcsh");
  auto r = install_orvik_launcher(resources(), "http://h", "tok", std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->on_path);
  const fs::path dot_profile = t.home() / ".profile";
  EXPECT_EQ(r->message, "Fatto. La riga del PATH è in " + dot_profile.string() +
                            ", che tcsh non legge: aggiungi " + bin().string() +
                            " al suo PATH, poi apri un nuovo terminale, esegui `orvik login`, "
                            "poi `orvik`.");
  // The line is written even though tcsh won't read it, so on_path reports what the user's shell
  // will see, not whether a line exists.
  EXPECT_EQ(read_bytes(dot_profile), line() + "\n");
  // The line is already in .profile from the first install, and the answer must still be that the
  // folder isn't on the PATH.
  auto cli = install_cli(resources(), "http://h", "tok", std::nullopt);
  ASSERT_TRUE(cli) << cli.error();
  EXPECT_FALSE(cli->on_path);
  EXPECT_EQ(cli->message, "Done. The PATH line went to " + dot_profile.string() +
                              ", which tcsh does not read: add " + bin().string() +
                              " to its PATH, then open a new terminal and run `zandrel`.");
}

}  // namespace
}  // namespace orvik::devtools
