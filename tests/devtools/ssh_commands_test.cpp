// The SSH server list file, the filter of ssh's error lines, and the connection test against a
// real sshd on 127.0.0.1 (key login) and a scripted password server (askpass hand-off).
#include "devtools/ssh_commands.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../support/source_paths.hpp"
#include "../support/ssh_peers.hpp"
#include "base/json.hpp"
#include "tooling_fixture.hpp"

namespace orvik::devtools {
namespace {

namespace fs = std::filesystem;
using base::Json;
using testing::read_bytes;
using testing::run;
using testing::TempHome;
using testing::write_bytes;
using testing::write_program;

// Looks only at the direct entries of `tmp` and matches by name prefix. The tests pass the folder
// that TMPDIR points to, so a true answer means a run left its password folder behind.
bool askpass_dirs_left(const fs::path& tmp) {
  for (const auto& e : fs::directory_iterator(tmp)) {
    if (e.path().filename().string().starts_with("orvik-ssh-askpass-")) return true;
  }
  return false;
}

TEST(SshServerList, ReadAndReplace) {
  TempHome t;
  const fs::path file = t.config_dir() / "ssh.json";
  // With no file yet the list reads as empty, not as an error.
  EXPECT_EQ(*get_ssh_servers(), Json::array());
  // An object, a string and null are each refused before anything is written, which is why the
  // file must still be absent after the loop.
  for (const Json& bad : {Json::object(), Json("s"), Json()}) {
    EXPECT_EQ(set_ssh_servers(bad).error(), "`servers` must be an array.");
  }
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(*set_ssh_servers(Json::array()), Json::array());
  EXPECT_EQ(read_bytes(file), "{\n  \"servers\": []\n}");
  // Keys such as `extra` and the plain password must come back exactly as given: the list is
  // stored whole, not reduced to known fields.
  const Json list = Json::parse(R"([{"name":"b","host":"h","password":"pw","extra":[1]}])");
  EXPECT_EQ(*set_ssh_servers(list), list);
  EXPECT_EQ(*get_ssh_servers(), list);
  // Passwords live there: the owner's alone.
  EXPECT_EQ(testing::mode_of(file), 0600u);
  EXPECT_EQ(testing::mode_of(t.config_dir()), 0700u);
  write_bytes(file, R"({"servers": 5})");
  // Reading does not check the type: whatever stands under `servers` is answered, here 5. Only
  // text that is no JSON falls back to the empty array.
  EXPECT_EQ(*get_ssh_servers(), Json(5));
  write_bytes(file, "not json");
  EXPECT_EQ(*get_ssh_servers(), Json::array());
}

TEST(SshOutputLine, SkipsBlankAndWarningLines) {
  // In the first case two blank lines and two warnings, one of them indented, are passed over, and
  // the line that remains loses its "\r". The match on "Warning:" is case-sensitive, so the
  // lower-case line counts as an error line.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"\n  \r\nWarning: Permanently added\r\n  Warning: again\r\nroot@h: Permission denied.\r\n",
       "root@h: Permission denied."},
      {"warning: lower case counts\n", "warning: lower case counts"},
      {"Warning: a\n\n   \n", std::nullopt},
      {"", std::nullopt},
      {"  last line without end  ", "last line without end"},
  };
  for (const auto& [text, line] : cases) {
    std::string_view rest(text);
    EXPECT_EQ(next_ssh_output_line(rest), line) << text;
  }
  // Each call moves `rest` past the line it returned, so repeated calls walk the text until
  // nullopt marks its end.
  std::string_view rest("one\ntwo\n");
  EXPECT_EQ(next_ssh_output_line(rest), "one");
  EXPECT_EQ(next_ssh_output_line(rest), "two");
  EXPECT_EQ(next_ssh_output_line(rest), std::nullopt);
}

// Runs the connection test with a substitute ssh program and with temporary files kept under the
// test's own root, so a leftover askpass folder can be found there.
class SshTestTest : public ::testing::Test {
 protected:
  SshTestTest() {
    t.env().set("TMPDIR", t.root().string());
    setup.ssh_program = test_support::write_test_ssh_client(t.root()).string();
  }
  // Flattens both outcomes into one string: a finished test gives its JSON, a command error its
  // bare text. The default resources folder does not exist, so no askpass runtime is found unless
  // a test passes one.
  std::string test(const Json& server, const ResourceDir& resources = fs::path("/nonexistent")) {
    auto r = run(test_ssh_server(server, resources, setup));
    return r ? r->to_json().dump() : r.error();
  }
  static std::string answer(bool ok, const std::string& message) {
    return SshTestResult{ok, message}.to_json().dump();
  }

  TempHome t;
  SshTestSetup setup;
};

TEST_F(SshTestTest, RefusalsBeforeSshStarts) {
  for (const Json& server : {Json(), Json("h"), Json{{"host", "  "}}, Json{{"host", 5}}}) {
    EXPECT_EQ(test(server), "Host mancante.") << server.dump();
  }
  // The first host has a space before the dash: the check must look at the trimmed value, since
  // ssh would take an argument that begins with "-" as an option.
  for (const Json& server : {Json{{"host", " -oProxyCommand=touch x"}},
                             Json{{"host", "h"}, {"user", "-oProxyCommand=x"}}}) {
    EXPECT_EQ(test(server), "Host o utente non valido: non può iniziare con \"-\".");
  }
  EXPECT_EQ(test({{"host", "h"}, {"password", "pw"}}),
            "Autenticazione con password non disponibile: L'agente locale non è incluso in "
            "questa build (cercato `orvik` nelle risorse dell'app).");
  // A program that cannot be started is a command error with the system's text, not an answer with
  // `ok` false.
  setup.ssh_program = (t.root() / "no-ssh").string();
  EXPECT_EQ(test({{"host", "h"}}),
            "Impossibile eseguire ssh: No such file or directory (os error 2)");
  EXPECT_FALSE(askpass_dirs_left(t.root()));
}

TEST_F(SshTestTest, KeyLoginAgainstARealSshd) {
  test_support::Sshd sshd(t.root());
  ASSERT_TRUE(test_support::wait_listening(sshd.port));
  const std::string user = test_support::user_name();
  // The key goes into the temporary home so that "~/client" has to be expanded against HOME. Its
  // mode is narrowed because ssh ignores a private key that others can read.
  fs::copy_file(sshd.client_key(), t.home() / "client");
  fs::permissions(t.home() / "client", fs::perms::owner_read | fs::perms::owner_write);
  // Host and user carry spaces on both sides; the success message below shows them trimmed.
  Json server = {{"host", " 127.0.0.1 "},
                 {"user", " " + user + " "},
                 {"port", sshd.port},
                 {"identityFile", "~/client"}};
  EXPECT_EQ(test(server), answer(true, "Connessione riuscita a " + user + "@127.0.0.1."));

  // Another key is refused: ssh's own line, not a command error.
  test_support::Sshd::run("ssh-keygen -q -t ed25519 -N '' -f " + (t.root() / "other").string());
  server["identityFile"] = (t.root() / "other").string();
  const std::string refused = test(server);
  EXPECT_NE(refused.find("\"ok\":false"), std::string::npos) << refused;
  EXPECT_NE(refused.find("Permission denied"), std::string::npos) << refused;
}

TEST_F(SshTestTest, PasswordLoginThroughTheAskpassRuntime) {
  // The password contains a space, so it has to reach the server unsplit. The first line the
  // server prints is its port.
  test_support::Peer peer(
      {"/usr/bin/python3", test::peers_dir() + "/ssh_password_server.py", "tester", "pa ss"}, true);
  ASSERT_FALSE(peer.line().empty());
  const int port = std::stoi(peer.line());
  // The runtime in the resources answers ssh's prompt from the password file.
  const fs::path resources = t.root() / "app";
  const fs::path seen = t.root() / "seen";
  write_program(resources / "orvik",
                "#!/bin/sh\n[ \"$ORVIK_SSH_ASKPASS\" = 1 ] || exit 1\nstat -c %a "
                "\"$(dirname \"$ORVIK_SSH_PASSWORD_FILE\")\" \"$ORVIK_SSH_PASSWORD_FILE\" > " +
                    seen.string() + "\ncat \"$ORVIK_SSH_PASSWORD_FILE\"\n");
  // The identity file does not exist, which must not keep the password login from succeeding.
  Json server = {{"host", "127.0.0.1"},
                 {"user", "tester"},
                 {"port", port},
                 {"password", "pa ss"},
                 {"identityFile", "/nonexistent"}};
  EXPECT_EQ(test(server, resources), answer(true, "Connessione riuscita a tester@127.0.0.1."));
  EXPECT_EQ(read_bytes(seen), "700\n600\n");
  EXPECT_FALSE(askpass_dirs_left(t.root()));

  // A refused login has to remove the askpass folder just as a successful one does.
  server["password"] = "wrong";
  const std::string refused = test(server, resources);
  EXPECT_NE(refused.find("\"ok\":false"), std::string::npos) << refused;
  EXPECT_FALSE(askpass_dirs_left(t.root()));
}

}  // namespace
}  // namespace orvik::devtools
