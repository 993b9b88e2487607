/*
 * Checks the rules a requested path must pass before a tool may use it: it is made absolute, kept
 * inside the workspace by its spelling and by its links, and refused when it names credentials or
 * the agent's own settings. WorkspaceGuard builds a real temporary tree with links into and out of
 * the workspace, since several rules depend on what is on disk. The table tests send their paths
 * through resolve_workspace_path and compare results with the realpath helpers of the test
 * support, while the purely textual functions are tested without a tree. The settings test
 * registers its files through a free function outside the fixture and clears them before it ends.
 */
#include "agent/tools/workspace.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/common/launcher_overrides.hpp"
#include "agent/tools/tool_conventions.hpp"
#include "tools_test_support.hpp"

namespace orvik::agent::tools {
namespace {

using testing::TempTree;
namespace fs = std::filesystem;

// The expected result of a table row: success, or which of the refusal texts must come back.
enum class Want { Ok, Empty, Outside, Credential, Symlink, Enoent };

// gtest builds a new fixture object for each test, so files and links that one test adds to its
// tree are not seen by the next.
class WorkspaceGuard : public ::testing::Test {
 protected:
  void SetUp() override {
    // The files are written before the links, because the links are placed in ws and need that
    // folder to exist.
    ws = tree.root() / "ws";
    const fs::path out = tree.root() / "outside";
    testing::write_text(ws / "README.md", "readme");
    testing::write_text(ws / "src" / "main.c", "int main;");
    testing::write_text(out / "secret.txt", "secret");
    fs::create_directory_symlink(ws / "src", ws / "inner_link");
    fs::create_directory_symlink(out, ws / "out_link");
    fs::create_symlink(out / "secret.txt", ws / "out_file_link");
    // The fixture does not create the target, so the link exists while the thing it names does
    // not. The table expects a different refusal for it depending on allow_missing.
    fs::create_symlink(ws / "nothing", ws / "dangling");
    // A second name for the workspace from outside it, used to give the root and the working
    // directory in different spellings.
    fs::create_directory_symlink(ws, tree.root() / "ws_link");
  }

  TempTree tree;
  fs::path ws;
};

TEST_F(WorkspaceGuard, CasesOnARealTree) {
  struct Case {
    std::string path;
    bool allow_missing;
    Want want;
    // Both folders are relative to the tree root and default to ws, so a row names them only when
    // the working directory or the root differs.
    std::string cwd_rel = "ws";
    std::string root_rel = "ws";
  };
  // The temporary root is known only at run time, so absolute rows are built here and not written
  // as literals.
  const std::string outside_abs = (tree.root() / "outside" / "secret.txt").string();
  // With cwd ws, "src/../../secret.txt" folds to secret.txt beside ws: it is outside by its
  // spelling, so allow_missing makes no difference. "../ws2/x" guards against a plain prefix test,
  // since ws2 begins with ws. The "WS" row requires an exact match of case.
  // "out_link/deeper/new.txt" has two missing levels below the link, so the check must climb to
  // the link itself to see where the path leads.
  const std::vector<Case> cases = {
      {"README.md", false, Want::Ok},
      {"  src/../README.md\t", false, Want::Ok},
      {"./src//main.c/", false, Want::Ok},
      {"main.c", false, Want::Ok, "ws/src"},
      {"../README.md", false, Want::Ok, "ws/src"},
      {"src/../../secret.txt", false, Want::Outside},
      {"src/../../secret.txt", true, Want::Outside},
      {outside_abs, false, Want::Outside},
      {"../ws2/x", true, Want::Outside},
      {(tree.root() / "WS" / "README.md").string(), false, Want::Outside},
      {"inner_link/main.c", false, Want::Ok},
      {"inner_link/new.c", true, Want::Ok},
      {"out_link/secret.txt", false, Want::Symlink},
      {"out_link/new.txt", true, Want::Symlink},
      {"out_link/deeper/new.txt", true, Want::Symlink},
      {"out_file_link", false, Want::Symlink},
      {"out_file_link", true, Want::Symlink},
      {"dangling", false, Want::Enoent},
      {"dangling", true, Want::Symlink},
      {"missing.txt", false, Want::Enoent},
      {"new/dir/file.txt", true, Want::Ok},
      {".env", true, Want::Credential},
      {"src/.env.local", true, Want::Credential},
      {"   ", false, Want::Empty},
      {"", true, Want::Empty},
      // A workspace named through a link admits its real path and the other way round: a shell
      // that ran `cd "$(pwd -P)"` reports the real folder.
      {"README.md", false, Want::Ok, "ws_link", "ws_link"},
      {"README.md", false, Want::Ok, "ws", "ws_link"},
      {"src/new.c", true, Want::Ok, "ws", "ws_link"},
      {"README.md", false, Want::Ok, "ws_link", "ws"},
      {"../outside/secret.txt", false, Want::Outside, "ws", "ws_link"},
      {"out_link/secret.txt", false, Want::Symlink, "ws", "ws_link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " allow_missing=" + std::to_string(c.allow_missing));
    const std::string cwd = tree.str(c.cwd_rel);
    const std::string root = tree.str(c.root_rel);
    // The nullopt means there is no default path, which turns a blank request into an error
    // instead of the working directory.
    auto got = resolve_workspace_path(c.path, cwd, root, {std::nullopt, c.allow_missing});
    // Refusals quote the trimmed request, so the expected texts must be built from the same
    // trimmed form.
    const std::string requested = trim_white(c.path);
    // The expected path comes from the test support and not from resolve_path, so a mistake there
    // cannot hide itself by appearing on both sides.
    const auto lexical =
        testing::realpath_lexical(requested.starts_with("/") ? requested : cwd + "/" + requested);
    // Rows with a blank request have no path to compare; for the others a missing expected path
    // would make the checks below meaningless.
    ASSERT_TRUE(lexical || c.want == Want::Empty);
    switch (c.want) {
      case Want::Ok:
        ASSERT_TRUE(got) << got.error();
        // Success returns the absolute path as it was spelled, with dots and extra slashes folded.
        // A row through inner_link expects the link's name in the answer, not src.
        EXPECT_EQ(*got, *lexical);
        break;
      case Want::Empty:
        EXPECT_EQ(got.error(), kEmptyPathText);
        break;
      case Want::Outside:
        EXPECT_EQ(got.error(), std::string(kOutsideWorkspaceText) + requested);
        break;
      case Want::Credential:
        EXPECT_EQ(got.error(), std::string(kCredentialText) + requested);
        break;
      case Want::Symlink:
        EXPECT_EQ(got.error(), std::string(kSymlinkEscapeText) + requested);
        break;
      case Want::Enoent:
        // Unlike the other refusals, this one names the absolute path and not the request.
        EXPECT_EQ(got.error(), "ENOENT: no such file or directory, realpath '" + *lexical + "'");
        // Checks the row itself: the path must really be absent from the tree.
        EXPECT_FALSE(testing::realpath_existing(*lexical));
        break;
    }
    // Where the target exists, the real path agrees with realpath -e.
    if (auto real = testing::realpath_existing(*lexical); real && c.want != Want::Empty) {
      // Refused rows come here too, so real_path is also compared for links that lead out, such as
      // out_file_link.
      auto ours = real_path(*lexical);
      ASSERT_TRUE(ours);
      EXPECT_EQ(*ours, *real);
    }
  }
}

TEST_F(WorkspaceGuard, DefaultPathListsTheWorkingDirectory) {
  // The blank request falls back to ".", which is taken from the working directory ws/src and not
  // from the root ws.
  auto got = resolve_workspace_path(" ", tree.str("ws/src"), tree.str("ws"), {".", false});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, tree.str("ws/src"));
}

TEST_F(WorkspaceGuard, RealContainment) {
  EXPECT_TRUE(is_within_workspace_real(ws.string(), (ws / "inner_link").string()));
  EXPECT_FALSE(is_within_workspace_real(ws.string(), (ws / "out_link").string()));
  // A path that does not exist is placed by its nearest existing folder.
  EXPECT_TRUE(is_within_workspace_real(ws.string(), (ws / "gone" / "x").string()));
  // The nearest existing folder is now the tree root, which is the parent of ws. In the next check
  // it is out_link, whose real path is the outside folder, although the text of the path lies
  // under ws.
  EXPECT_FALSE(is_within_workspace_real(ws.string(), (tree.root() / "gone").string()));
  EXPECT_FALSE(is_within_workspace_real(ws.string(), (ws / "out_link" / "gone").string()));
  // Both sides by their real paths.
  const fs::path link = tree.root() / "ws_link";
  // ws_link and ws are siblings by name, so comparing the texts would reject these two; they pass
  // only when root and path are both resolved first.
  EXPECT_TRUE(is_within_workspace_real(link.string(), (ws / "src").string()));
  EXPECT_TRUE(is_within_workspace_real(ws.string(), (link / "src").string()));
  EXPECT_FALSE(is_within_workspace_real(link.string(), (tree.root() / "outside").string()));
}

TEST(PathIsWithin, ComponentsAndExactBytes) {
  // A folder counts as being within itself.
  EXPECT_TRUE(path_is_within("/work/project", "/work/project"));
  EXPECT_TRUE(path_is_within("/work/project", "/work/project/a.txt"));
  EXPECT_TRUE(path_is_within("/work/project/", "/work/project/sub/../a"));
  // The text "/work/project" is a prefix here, but the component is projectX, so whole components
  // must be compared.
  EXPECT_FALSE(path_is_within("/work/project", "/work/projectX/a.txt"));
  EXPECT_FALSE(path_is_within("/work/project", "/work/PROJECT/a.txt"));
  EXPECT_FALSE(path_is_within("/work/project", "/work"));
  // The root already ends in a slash. A check that added another before comparing would look for
  // "//" and miss every path.
  EXPECT_TRUE(path_is_within("/", "/anything"));
}

TEST(ResolvePath, LexicalOnly) {
  EXPECT_EQ(resolve_path(std::string("/w/p"), "a/./b//c/"), "/w/p/a/b/c");
  // From /w/p two steps up reach "/", and the third has nowhere to go and stays there, leaving /x.
  EXPECT_EQ(resolve_path(std::string("/w/p"), "../../../x"), "/x");
  // An absolute request ignores the base.
  EXPECT_EQ(resolve_path(std::string("/w/p"), "/abs/../y"), "/y");
  const std::string cwd = std::filesystem::current_path().string();
  // Without a base the process's working directory is used, and a relative base such as "sub" is
  // itself placed under it.
  EXPECT_EQ(resolve_path(std::nullopt, "rel"), cwd + "/rel");
  EXPECT_EQ(resolve_path(std::string("sub"), "rel"), cwd + "/sub/rel");
}

TEST(CredentialPath, Table) {
  // Three kinds of match are covered, without regard to case: whole names such as .npmrc, endings
  // such as .pem, and folders anywhere in the path. "dir/.gnupg/" shows that the folder itself is
  // refused, also with a slash at its end.
  const std::vector<std::string> blocked = {".env",
                                            ".env.local",
                                            "config/.ENV.production",
                                            "id_ed25519.pub",
                                            "server.PEM",
                                            "a/.ssh/config",
                                            "home/.config/gcloud/x.json",
                                            "secrets.json",
                                            "x/credentials",
                                            ".npmrc",
                                            "deploy.p12",
                                            "/w/.aws/config",
                                            "k/id_rsa",
                                            "store.jks",
                                            "dir/.gnupg/"};
  // Near misses. Only the last ending counts, so a.pem.txt passes; .config and gcloud must be
  // neighbours; and .env.example is exempt even inside .ssh, so that exception is stronger than
  // the folder rule.
  const std::vector<std::string> allowed = {
      ".env.example",      "id_rsa.bak", ".config/x/gcloud", "keys.txt",
      ".ssh/.env.example", "env",        "a.pem.txt",        "src/secrets.json.md"};
  for (const auto& p : blocked) EXPECT_TRUE(is_credential_path(p)) << p;
  for (const auto& p : allowed) EXPECT_FALSE(is_credential_path(p)) << p;

  // A path already in normal form is read as it stands; the same path spelled with "." and
  // repeated "/" is normalised first, and must be judged the same.
  std::vector<std::string> paths = blocked;
  // The paths added after this carry no expected verdict. The loop only asks that two spellings of
  // a path get the same answer, so odd inputs can be added freely.
  paths.insert(paths.end(), allowed.begin(), allowed.end());
  for (const char* p : {"/w/src/main.rs", "/w/.config/gcloud", "/w/k.pem/", "/", "", "//",
                        "/a//.aws", "a/..", "/w/.ssh/..", "../.ssh/x", "a\\.ssh\\b", "/W/.SSH/k"}) {
    paths.emplace_back(p);
  }
  for (const std::string& p : paths) {
    // ".env" becomes "./.env", "/w/k.pem/" becomes "/./w/k.pem/", and the empty path becomes "./".
    const std::string spelled = p.starts_with("/") ? "/./" + p.substr(1) : "./" + p;
    EXPECT_EQ(is_credential_path(p), is_credential_path(spelled)) << p << " / " << spelled;
  }
}

// The agent's own control files are refused wherever the configuration puts them, also through
// a link inside the workspace, while files of the same name in a project stay usable.
TEST_F(WorkspaceGuard, AgentControlFilesAreBlocked) {
  // The home folder itself is the workspace here, so the control files lie inside it and the
  // outside rule cannot be what refuses them.
  const fs::path home = tree.root() / "home";
  fs::create_directories(home / ".zandrel" / "agent");
  fs::create_directories(home / ".zandrel" / "harness" / "profiles" / "abc" / "sessions");
  // Gives the agent folder a second name, so cfg/settings.json reaches a control file without its
  // usual folder names in the path.
  fs::create_directory_symlink(home / ".zandrel" / "agent", home / "cfg");
  fs::create_directories(tree.root() / "custom");
  const std::string root = home.string();
  struct Case {
    std::string path;
    bool blocked;
  };
  // The last three rows mark the limits of the rule: another name in the agent folder, and the
  // same names in an ordinary project, are allowed.
  const std::vector<Case> cases = {
      {".zandrel/agent/settings.json", true},
      {".zandrel/agent/ssh.json", true},
      {".zandrel/harness/allowlist.json", true},
      {".zandrel/harness/profiles/abc/allowlist.json", true},
      {".zandrel/harness/profiles/abc/sessions/proj-1/s1.json", true},
      {".zandrel/harness/sessions/p/s.json", true},
      {".orvik/active.json", true},
      {".vesk/agent/settings.json", true},
      {"cfg/settings.json", true},
      {".zandrel/agent/notes.txt", false},
      {"proj/.vscode/settings.json", false},
      {"proj/sessions/a.json", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    for (bool allow_missing : {true, false}) {
      // Written just before the strict pass, so that pass cannot fail merely because the file is
      // missing; the lenient pass runs first and may meet a path that is not there yet.
      if (!allow_missing) testing::write_text(home / c.path, "{}");
      auto got = resolve_workspace_path(c.path, root, root, {std::nullopt, allow_missing});
      if (c.blocked) {
        EXPECT_EQ(got.error(), std::string(kCredentialText) + c.path);
      } else {
        EXPECT_TRUE(got) << got.error();
      }
    }
  }
  // A configured folder moves the files with it.
  ::setenv("ORVIK_CONFIG_DIR", (tree.root() / "custom").c_str(), 1);
  // The root is the tree and not home, which puts ../custom inside the workspace. The refusal
  // therefore has to come from the control file rule.
  auto moved = resolve_workspace_path("../custom/ssh.json", root, tree.str(), {std::nullopt, true});
  EXPECT_EQ(moved.error(), std::string(kCredentialText) + "../custom/ssh.json");
  ::setenv("ORVIK_HOME", (tree.root() / "custom" / "h").c_str(), 1);
  // With ORVIK_HOME set, sessions and active.json directly under that folder are control files,
  // while notes.md beside them is not.
  EXPECT_TRUE(is_agent_control_path(tree.str("custom/h/sessions/p/x.json")));
  EXPECT_TRUE(is_agent_control_path(tree.str("custom/h/active.json")));
  EXPECT_FALSE(is_agent_control_path(tree.str("custom/h/notes.md")));
}

// The program's own trust and network settings, as the desktop names them: refused with the
// home folder as the workspace, also through a link, for reading and writing alike.
TEST_F(WorkspaceGuard, ProgramSettingsFilesAreBlocked) {
  const fs::path home = tree.root() / "home";
  const fs::path app = home / ".config" / "app.example";
  // Full paths, because these files are matched by where they are and not by name alone.
  const std::vector<fs::path> files = {home / ".zandrel" / "agent" / "trusted-ca-bundle.pem",
                                       app / "trusted-ca.json", app / "proxy.json",
                                       app / "airgap-mode"};
  common::set_program_settings_files(files);
  fs::create_directories(app);
  fs::create_directory_symlink(app, home / "app_link");
  // Of the registered files only proxy.json is written; the others must be refused although they
  // do not exist.
  testing::write_text(app / "proxy.json", "{\"mode\":\"direct\"}");
  const std::string root = home.string();
  // The app_link rows reach the same files by another name. airgap-mode is missing, so it can only
  // be recognised by resolving the folder in front of it.
  for (const std::string rel :
       {".config/app.example/trusted-ca.json", ".config/app.example/proxy.json",
        ".config/app.example/airgap-mode", ".zandrel/agent/trusted-ca-bundle.pem",
        "app_link/proxy.json", "app_link/airgap-mode"}) {
    SCOPED_TRACE(rel);
    EXPECT_EQ(resolve_workspace_path(rel, root, root, {std::nullopt, true}).error(),
              std::string(kCredentialText) + rel);
  }
  // The same file name in another folder is not on the list and stays usable.
  EXPECT_TRUE(resolve_workspace_path("proj/proxy.json", root, root, {std::nullopt, true}));
  // Emptying the list keeps it from reaching later tests. It also shows that the list caused the
  // refusal, since the same path is accepted straight after.
  common::set_program_settings_files({});
  EXPECT_TRUE(
      resolve_workspace_path(".config/app.example/proxy.json", root, root, {std::nullopt, true}));
}

}  // namespace
}  // namespace orvik::agent::tools
