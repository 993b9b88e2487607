/*
 * Tests the ssh_run tool from the argument list it builds up to logins on real servers. SshFixture
 * supplies a temporary tree, a server file and a client program: a test writes the file with
 * servers(), makes a tool with tool() and gets the result as one string from call(). A scripted
 * client produces chosen outputs and exit codes, a local sshd serves the key logins and a Python
 * server the password logins. The tool looks at the server file when it is used, so tests rewrite
 * that file after the tool has been made.
 */
#include "agent/tools/ssh_run_tool.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <thread>

#include "../support/ssh_peers.hpp"
#include "agent/common/launcher_overrides.hpp"
#include "agent/engine/tool_validation.hpp"
#include "base/json.hpp"
#include "shell_test_support.hpp"
#include "source_paths.hpp"
#include "tools_test_support.hpp"

namespace orvik::agent::tools {
namespace {

namespace fs = std::filesystem;
using base::Json;
using test_support::Peer;
using test_support::Sshd;
using test_support::user_name;
using test_support::wait_listening;
using testing::ScopedEnv;
using testing::TempTree;
using testing::write_executable;
using testing::write_text;

int sh(const std::string& command) { return std::system(command.c_str()); }

// The server list file and a wrapper around the real ssh client that keeps its known hosts in
// the test's folder.
struct SshFixture {
  // Declared first because the paths below are built from tree.root() and members are initialized
  // in declaration order. It is also destroyed last, which removes the folder.
  TempTree tree;
  fs::path config = tree.root() / "ssh.json";
  fs::path known_hosts = tree.root() / "known_hosts";
  fs::path ssh = tree.root() / "ssh";

  SshFixture() { test_support::write_test_ssh_client(tree.root()); }
  void servers(const Json& list) { write_text(config, base::to_compact(Json{{"servers", list}})); }
  // With no program given the tool uses the client script in the tree; tests pass another path for
  // a scripted or missing client. The config path is fixed here, the file's content is not.
  engine::ToolPtr tool(std::string program = {}) {
    SshRunToolOptions o;
    o.config_paths = std::vector<fs::path>{config};
    o.ssh_program = program.empty() ? ssh.string() : program;
    return make_ssh_run_tool(std::move(o));
  }
  // Blocks until the task has ended. A failed task becomes "<failed: ...>", which keeps it apart
  // from errors the tool reports itself: those arrive as normal results beginning with "[error] ".
  std::string call(const engine::ToolPtr& t, const Json& args,
                   base::async::CancellationToken cancel = {}) {
    engine::ToolContext ctx(tree.str(), tree.str(), cancel);
    auto outcome = testing::run(t->execute(args, ctx));
    return outcome ? *outcome : "<failed: " + outcome.error() + ">";
  }
};

// Has an identity file and no password, so the login takes the key branch of ssh_command_args with
// BatchMode=yes.
Json sshd_server(const Sshd& sshd, const std::string& name) {
  return {{"name", name},
          {"host", "127.0.0.1"},
          {"port", sshd.port},
          {"user", user_name()},
          {"identityFile", sshd.client_key().string()}};
}

// Looks at the direct children of tmp only. That is enough because the askpass folder is made
// right under TMPDIR, which the tests point at their own tree.
bool askpass_dirs_left(const fs::path& tmp) {
  for (const auto& e : fs::directory_iterator(tmp)) {
    if (e.path().filename().string().starts_with(kAskpassDirPrefix)) return true;
  }
  return false;
}

TEST(SshRunArgs, OptionsFollowTheServer) {
  SshServer s;
  s.name = "b";
  // Host and user carry blanks on purpose: the destination has to come out trimmed, as
  // deploy@build-01.
  s.host = " build-01 ";
  s.user = " deploy ";
  s.port = "2222";
  s.identity_file = "~/.ssh/id_ed25519";
  // TempTree sets HOME to its "home" folder, so it must exist before ssh_command_args expands the
  // "~/" of the identity file.
  TempTree tree;
  const std::string home = (tree.root() / "home").string();
  EXPECT_EQ(*ssh_command_args(s, "uptime"),
            (std::vector<std::string>{"-o", "BatchMode=yes", "-o", "ConnectTimeout=10", "-o",
                                      "StrictHostKeyChecking=accept-new", "-p", "2222", "-i",
                                      home + "/.ssh/id_ed25519", "-o", "IdentitiesOnly=yes", "--",
                                      "deploy@build-01", "uptime"}));
  // A password switches to password login: the identity file is still set from above but gives no
  // -i. The blank user counts as none, leaving the bare host as destination, and without a port
  // there is no -p.
  s.password = "pw";
  s.port.reset();
  s.user = "  ";
  EXPECT_EQ(
      *ssh_command_args(s, "a b"),
      (std::vector<std::string>{
          "-o", "BatchMode=no", "-o", "ConnectTimeout=10", "-o", "StrictHostKeyChecking=accept-new",
          "-o", "PreferredAuthentications=password,keyboard-interactive", "-o",
          "PubkeyAuthentication=no", "-o", "NumberOfPasswordPrompts=1", "--", "build-01", "a b"}));
  // A blank identity file counts as none. Three "-o" pairs make 6 arguments, and "--", the host
  // and the command bring them to 9.
  s.password.reset();
  s.identity_file = "   ";
  EXPECT_EQ(ssh_command_args(s, "x")->size(), 9u);
  // Arguments 0 to 5 are the three "-o" pairs and 6 is "-i", so 7 is the key path. A tilde
  // followed by a backslash is not expanded.
  s.identity_file = "~\\k";
  EXPECT_EQ((*ssh_command_args(s, "x"))[7], "~\\k");

  // Nothing from the file can become an ssh option.
  for (auto [host, user, port] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"-oProxyCommand=x", "", "22"},
           {"h", " -oProxyCommand=x", "22"},
           {"h", "", "22 -oX"},
           {"h", "", "0"},
           {"h", "", "65536"},
           {"h", "", "-1"}}) {
    // An empty user in the table leaves the member unset, so those rows fail because of their host
    // or port. The second row shows that a blank before the dash does not hide it, and 0 and 65536
    // lie just outside the port range.
    SshServer bad;
    bad.name = "bad";
    bad.host = host;
    if (!user.empty()) bad.user = user;
    bad.port = port;
    auto r = ssh_command_args(bad, "x");
    ASSERT_FALSE(r) << host << user << port;
    EXPECT_TRUE(r.error().starts_with("[error] ")) << r.error();
  }
}

TEST(SshRunAskpass, EnvironmentAndPrivateFile) {
  TempTree tree;
  ScopedEnv tmp("TMPDIR", tree.str());
  SshServer s;
  s.name = "p";
  s.host = "h";
  // Covers what a parent process may hand down: two names the askpass setup uses itself, the same
  // name in lower case, which is a different variable and must stay, and a DISPLAY that is set but
  // empty.
  const EnvList inherited = {{"ORVIK_SSH_PASSWORD", "x"},
                             {"PATH", "/bin"},
                             {"ORVIK_SSH_ASKPASS", "0"},
                             {"orvik_ssh_askpass", "kept"},
                             {"DISPLAY", ""}};
  {
    // Without a password no folder is made, yet the two inherited askpass variables are still
    // removed. The empty DISPLAY is passed on unchanged.
    auto env = prepare_askpass_env(s, inherited, "/ask");
    ASSERT_TRUE(env);
    EXPECT_FALSE(env->askpass_dir());
    EXPECT_EQ(env->env,
              (EnvList{{"PATH", "/bin"}, {"orvik_ssh_askpass", "kept"}, {"DISPLAY", ""}}));
  }
  s.password = "s3cret";
  // Kept outside the block so the path is still known after env is destroyed, which is what
  // removes the folder.
  fs::path dir;
  {
    auto env = prepare_askpass_env(s, inherited, "/ask");
    ASSERT_TRUE(env);
    ASSERT_TRUE(env->askpass_dir());
    dir = *env->askpass_dir();
    EXPECT_EQ(dir.parent_path(), tree.root());
    EXPECT_EQ(dir.filename().string().size(), kAskpassDirPrefix.size() + 32);
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    // st_mode also holds the file type, so the mask leaves just the permission bits.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((dir / "password").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(testing::read_text(dir / "password"), "s3cret");
    // With a password an empty DISPLAY is treated like a missing one: the old entry goes and
    // "orvik:0" is added at the end. The order matters in this comparison, with inherited
    // variables first.
    EXPECT_EQ(env->env, (EnvList{{"PATH", "/bin"},
                                 {"orvik_ssh_askpass", "kept"},
                                 {"ORVIK_SSH_ASKPASS", "1"},
                                 {"ORVIK_SSH_PASSWORD_FILE", (dir / "password").string()},
                                 {"SSH_ASKPASS", "/ask"},
                                 {"SSH_ASKPASS_REQUIRE", "force"},
                                 {"DISPLAY", "orvik:0"}}));
    // The password itself must stay out of the environment; the variables carry just the path of
    // the file that holds it.
    for (const auto& [name, value] : env->env) EXPECT_EQ(value.find("s3cret"), std::string::npos);
    // A DISPLAY with a value keeps both its value and its place. Together with the four askpass
    // variables that makes five entries.
    auto with_display = prepare_askpass_env(s, {{"DISPLAY", ":0"}}, "/ask");
    EXPECT_EQ(with_display->env.front(), (std::pair<std::string, std::string>{"DISPLAY", ":0"}));
    EXPECT_EQ(with_display->env.size(), 5u);
  }
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_FALSE(askpass_dirs_left(tree.root()));
}

TEST(SshRunTool, SchemaDescriptionAndLabelFollowTheFile) {
  SshFixture f;
  // Made while the server file does not exist yet. The same object has to show the new names once
  // servers() has written them, so the description and the schema are built when asked for.
  auto tool = f.tool();
  EXPECT_EQ(tool->name(), "ssh_run");
  EXPECT_FALSE(tool->is_read_only());
  EXPECT_EQ(tool->description().find("Currently configured"), std::string::npos);
  EXPECT_FALSE((*tool->parameters())["properties"]["server"].contains("enum"));
  f.servers({{{"name", "prod"}, {"host", "h"}}, {{"name", "db 1"}, {"host", "h"}}});
  EXPECT_NE(tool->description().find("Currently configured: \"prod\", \"db 1\". Commands run"),
            std::string::npos);
  const Json server = (*tool->parameters())["properties"]["server"];
  // The names are suggested in the description; the tool itself matches what is passed.
  EXPECT_FALSE(server.contains("enum"));
  EXPECT_EQ(server["description"],
            "Configured server display name. Valid values: \"prod\", \"db 1\". Spaces and "
            "hyphens are valid.");
  // The label copes with arguments that do not fit the schema: a missing server is shown as "?"
  // and a number as its digits.
  EXPECT_EQ(*tool->label({{"command", "ls"}}), "?: ls");
  EXPECT_EQ(*tool->label({{"server", 1}, {"command", "ls"}}), "1: ls");
}

TEST(SshRunTool, ResultTextsFromAScriptedClient) {
  SshFixture f;
  base::async::CancellationToken cancelled;
  cancelled.cancel();
  // The token is already cancelled, but the empty server list is reported first. With a known
  // server the same token gives the "aborted before it started" text further down.
  EXPECT_EQ(f.call(f.tool(), {{"server", "x"}, {"command", "ls"}}, cancelled),
            "[error] No SSH servers are configured. The user can add them in the app under "
            "Impostazioni \u2192 Codice \u2192 Server SSH.");
  f.servers({{{"name", "db-main"}, {"host", "h"}},
             {{"name", "db-replica"}, {"host", "h"}},
             {{"name", "1"}, {"host", "h"}}});
  // A client that replays what the test puts in the command: stdout, stderr, exit code.
  const fs::path fake = f.tree.root() / "fake-ssh";
  // The tool passes the remote command as the last argument, so the script keeps the last one and
  // splits it at "|". For "x|warning|2" it prints x to stdout and warning to stderr and exits with
  // 2; printf's %b turns a written \n into a line break.
  write_executable(fake,
                   "#!/bin/bash\nfor a; do last=$a; done\nprintf '%b' \"${last%%|*}\"\n"
                   "rest=${last#*|}; printf '%b' \"${rest%%|*}\" >&2\nexit ${last##*|}\n");
  auto tool = f.tool(fake.string());
  struct Case {
    Json args;
    std::string text;
  };
  // An unknown name is quoted back with its blanks, and the number 1 finds the server named "1".
  // For "  a\n\n| |0" the trailing line breaks go, the leading blanks stay, and the blank stderr
  // gets no section. Exit code 255 is the one ssh uses for its own errors, so it is reported as a
  // failed connection and not as the command's code.
  const std::vector<Case> cases = {
      {{{"server", " nope "}, {"command", "x"}},
       "[error] Unknown server \" nope \". Configured display names (spaces and hyphens are "
       "valid): \"db-main\", \"db-replica\", \"1\""},
      {{{"server", "db"}, {"command", "x"}},
       "[error] Ambiguous server alias \"db\". Pass one exact configured display name: "
       "\"db-main\", \"db-replica\""},
      {{{"server", 1}, {"command", "  a\\n\\n| |0"}}, "  a"},
      {{{"server", "1"}, {"command", " \\n|\\t|0"}}, "(no output)"},
      {{{"server", "1"}, {"command", "x|warning|2"}},
       "[error] SSH command exited with code 2.\nx\n[stderr]\nwarning"},
      {{{"server", "1"}, {"command", "||255"}},
       "[error] SSH connection/authentication failed (exit 255). Check the host and "
       "authentication settings in the app."},
  };
  for (const auto& c : cases) EXPECT_EQ(f.call(tool, c.args), c.text) << c.args.dump();
  EXPECT_EQ(f.call(tool, {{"server", "1"}, {"command", "x||0"}}, cancelled),
            "[error] SSH command aborted before it started.");
  EXPECT_TRUE(
      f.call(f.tool((f.tree.root() / "missing").string()), {{"server", "1"}, {"command", "x"}})
          .starts_with("[error] failed to run ssh: "));
  // Replaces the script under the same path, so the existing tool runs the new one. With exec the
  // sleep takes over the shell's process, so no child is left behind when that process is killed.
  // The fraction of 1500.7 is cut off, not rounded.
  write_executable(fake, "#!/bin/sh\nexec sleep 30\n");
  EXPECT_EQ(f.call(tool, {{"server", "1"}, {"command", "x"}, {"timeout_ms", 1500.7}}),
            "[error] Command timed out after 1500ms and was killed.");
}

TEST(SshRunTool, KeyLoginAgainstARealSshd) {
  SshFixture f;
  Sshd sshd(f.tree.root());
  ASSERT_TRUE(wait_listening(sshd.port));
  f.servers(Json::array({sshd_server(sshd, "Local Box")}));
  auto tool = f.tool();
  EXPECT_EQ(f.call(tool, {{"server", "local box"}, {"command", "echo hi; echo oops >&2"}}),
            "hi\n[stderr]\noops");
  EXPECT_EQ(f.call(tool, {{"server", "Local Box"}, {"command", "exit 3"}}),
            "[error] SSH command exited with code 3.");

  // The first key was remembered; a different one now is refused.
  sh("ssh-keygen -q -t ed25519 -N '' -f " + (f.tree.root() / "other").string());
  const std::string other = testing::read_text(f.tree.root() / "other.pub");
  // Overwrites the remembered key with one this sshd does not have. known_hosts writes a host on a
  // port other than 22 as "[host]:port", and the entry has to match that form to be compared at
  // all.
  write_text(f.known_hosts, "[127.0.0.1]:" + std::to_string(sshd.port) + " " + other);
  const std::string changed = f.call(tool, {{"server", "Local Box"}, {"command", "echo hi"}});
  EXPECT_TRUE(changed.starts_with("[error] SSH connection/authentication failed (exit 255)."))
      << changed;
  EXPECT_NE(changed.find("HOST IDENTIFICATION HAS CHANGED"), std::string::npos) << changed;
  // Without an entry the next login accepts the server's key as new again, so the cancellation
  // part below gets as far as running its command.
  fs::remove(f.known_hosts);

  // A cancelled turn ends the running ssh: cancelled once the command runs on the server.
  base::async::CancellationToken cancel;
  // The sshd runs on this machine, so the remote command can create this file in the test's tree,
  // and its first line shows that the command has started.
  const fs::path started = f.tree.root() / "started";
  // The wait ends after kSettleLimit even if the file does not appear, and the token is cancelled
  // either way, so join() below returns. The copied token shares its state with the one given to
  // call().
  std::thread canceller([cancel, started] {
    (void)testing::wait_for_file_line(started);
    cancel.cancel();
  });
  const std::string aborted =
      f.call(tool,
             {{"server", "Local Box"},
              {"command", "echo started | tee " + started.string() + "; sleep 30"}},
             cancel);
  canceller.join();
  EXPECT_TRUE(aborted.starts_with("[error] Command aborted.")) << aborted;
}

// A name that is not exactly a configured one passes the engine's argument check and reaches
// the tool's own matching: a differently cased or partial name finds its server, and a name that
// matches none or several gets the tool's texts.
TEST(SshRunTool, LooseServerNamesPassTheArgumentCheck) {
  SshFixture f;
  Sshd sshd(f.tree.root());
  ASSERT_TRUE(wait_listening(sshd.port));
  // The "invalid" top-level domain is reserved and does not resolve. The two db entries are there
  // for name matching, not to be connected to.
  f.servers(Json::array({sshd_server(sshd, "Key Box"),
                         {{"name", "db-main"}, {"host", "db.invalid"}},
                         {{"name", "db-replica"}, {"host", "db.invalid"}}}));
  auto tool = f.tool();
  // Checks the arguments before the call, and marks a refusal as "<refused: ...>" so it can't be
  // mistaken for a text of the tool. The sum in the command shows that a remote shell ran it: an
  // echo of the unexpanded text would not contain 42.
  auto call_checked = [&](const std::string& server) {
    const Json args = {{"server", server}, {"command", "echo hi from $((40 + 2))"}};
    if (auto refusal = engine::check_tool_arguments(tool->parameters().get(), args)) {
      return "<refused: " + *refusal + ">";
    }
    return f.call(tool, args);
  };
  // One name differs in case, one is a whole word of the configured name, and "y bo" is a piece
  // from its middle.
  for (const char* name : {"KEY BOX", "key", "y bo"}) {
    EXPECT_EQ(call_checked(name), "hi from 42") << name;
  }
  EXPECT_EQ(call_checked("Kelvo Box 2"),
            "[error] Unknown server \"Kelvo Box 2\". Configured display names (spaces and "
            "hyphens are valid): \"Key Box\", \"db-main\", \"db-replica\"");
  EXPECT_EQ(call_checked("DB"),
            "[error] Ambiguous server alias \"DB\". Pass one exact configured display name: "
            "\"db-main\", \"db-replica\"");
  // The schema still checks what it says: the command must be there.
  EXPECT_TRUE(engine::check_tool_arguments(tool->parameters().get(), {{"server", "key"}}));
}

TEST(SshRunTool, PasswordLoginThroughAskpass) {
  SshFixture f;
  ScopedEnv tmp("TMPDIR", f.tree.str());
  // The blank in the password shows that it reaches the server in one piece.
  Peer server(
      {"/usr/bin/python3", test::peers_dir() + "/ssh_password_server.py", "tester", "pa ss"}, true);
  // The first line the server prints is its port. std::stoi throws on an empty string, so the test
  // stops here if the server did not start.
  ASSERT_FALSE(server.line().empty());
  const int port = std::stoi(server.line());
  // The askpass program the desktop names: prints the password file when asked to.
  const fs::path askpass = f.tree.root() / "askpass";
  const fs::path seen = f.tree.root() / "seen";
  // Refuses to answer unless ORVIK_SSH_ASKPASS is 1. It then notes the octal modes of the folder
  // and the password file, in that order, and prints the password on stdout, where ssh reads it.
  // The modes have to be taken at this moment because the folder is gone after the call.
  write_executable(askpass,
                   "#!/bin/sh\n[ \"$ORVIK_SSH_ASKPASS\" = 1 ] || exit 1\nstat -c %a "
                   "\"$(dirname \"$ORVIK_SSH_PASSWORD_FILE\")\" \"$ORVIK_SSH_PASSWORD_FILE\" > " +
                       seen.string() + "\ncat \"$ORVIK_SSH_PASSWORD_FILE\"\n");
  // The overrides are shared by the whole process, so the old ones are put back at the end for the
  // tests that follow. Starting from a copy changes nothing but the askpass program.
  const auto saved = common::launcher_overrides();
  common::LauncherOverrides o = saved;
  o.ssh_askpass_executable = askpass.string();
  common::set_launcher_overrides(o);
  // The identity file need not exist: with a password set, no -i is passed.
  Json entry = {{"name", "pw"},     {"host", "127.0.0.1"}, {"port", port},
                {"user", "tester"}, {"password", "pa ss"}, {"identityFile", "/nonexistent"}};
  f.servers(Json::array({entry}));
  auto tool = f.tool();
  EXPECT_EQ(f.call(tool, {{"server", "pw"}, {"command", "echo ok"}}), "ok");
  EXPECT_EQ(testing::read_text(seen), "700\n600\n");
  EXPECT_FALSE(askpass_dirs_left(f.tree.root()));

  // The same tool picks up the changed password from the file. One password prompt is allowed, so
  // a wrong answer ends in exit code 255, and the folder has to be removed on this path too.
  entry["password"] = "wrong";
  f.servers(Json::array({entry}));
  EXPECT_TRUE(f.call(tool, {{"server", "pw"}, {"command", "echo ok"}})
                  .starts_with("[error] SSH connection/authentication failed (exit 255)."));
  EXPECT_FALSE(askpass_dirs_left(f.tree.root()));
  common::set_launcher_overrides(saved);
}

}  // namespace
}  // namespace orvik::agent::tools
