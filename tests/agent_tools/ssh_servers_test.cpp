/*
 * Tests the way from a server file to a chosen server. ssh_config_candidates() names the places to
 * look, load_ssh_servers_from() reads the first usable file among the paths it gets, and
 * resolve_ssh_server() matches a query against the resulting list, giving either one server or the
 * candidates it could not decide between. The remaining checks cover the alias form used for loose
 * matching and the texts that describe servers to the user and the model.
 */
#include "agent/tools/ssh_servers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/common/launcher_overrides.hpp"
#include "shell_test_support.hpp"
#include "tools_test_support.hpp"

namespace orvik::agent::tools {
namespace {

using testing::ScopedEnv;
using testing::TempTree;
using testing::write_text;

std::vector<SshServer> load_text(const TempTree& tree, const std::string& text) {
  const auto path = tree.root() / "ssh.json";
  write_text(path, text);
  return load_ssh_servers_from({path});
}

std::vector<std::string> names(const std::vector<SshServer>& servers) {
  std::vector<std::string> out;
  for (const auto& s : servers) out.push_back(s.name);
  return out;
}

TEST(SshServers, EntriesAreReadMemberByMember) {
  TempTree tree;
  auto servers = load_text(tree, R"({"servers": [
    {"name": "a", "host": "h", "port": 2222, "id": "", "user": "u", "identityFile": "k",
     "password": "p", "notes": "n", "other": 1},
    {"name": "b", "host": " h ", "port": 22.0, "user": "", "password": null, "notes": 5},
    {"name": "c", "host": "h", "port": 0},
    {"name": "d", "host": "h", "port": " 22 "},
    {"name": "e", "host": "h", "port": 22.5},
    {"name": "f", "host": "h", "port": ""},
    {"name": "   ", "host": "h"}, {"name": "g"}, {"name": 1, "host": "h"}, "text", 3
  ], "extra": true})");
  // A blank or numeric name, a missing host or an element that is no object drops the entry. A
  // wrong optional member costs just that member, as entries b, c and f show.
  ASSERT_EQ(names(servers), (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
  EXPECT_EQ(servers[0], (SshServer{"a", "h", "2222", "", "u", "k", "p", "n"}));
  // 22.0 is a whole number and is read as "22". An empty user becomes nullopt, whereas the empty
  // id of the first entry stays an empty string. The host keeps its blanks here; ssh_command_args
  // trims it later.
  EXPECT_EQ(servers[1], (SshServer{"b", " h ", "22", std::nullopt, std::nullopt, std::nullopt,
                                   std::nullopt, std::nullopt}));
  // 0 and "" count as no port. " 22 " and 22.5 are kept as text, since loading does not judge
  // whether a port is valid.
  EXPECT_EQ(servers[2].port, std::nullopt);
  EXPECT_EQ(servers[3].port, " 22 ");
  EXPECT_EQ(servers[4].port, "22.5");
  EXPECT_EQ(servers[5].port, std::nullopt);
}

TEST(SshServers, TheFirstUsableFileDecides) {
  TempTree tree;
  const auto missing = tree.root() / "missing.json";
  const auto bom = tree.root() / "bom.json";
  const auto trailing = tree.root() / "trailing.json";
  const auto object = tree.root() / "object.json";
  const auto no_servers = tree.root() / "none.json";
  const auto array = tree.root() / "array.json";
  const auto empty = tree.root() / "empty.json";
  // A byte order mark, text after the JSON, an object in place of the list and a missing "servers"
  // member each make a file unusable. Those files name a server "x", so a wrongly accepted one
  // would show up in place of "top".
  write_text(bom, "\xEF\xBB\xBF[{\"name\": \"x\", \"host\": \"h\"}]");
  write_text(trailing, "[{\"name\": \"x\", \"host\": \"h\"}] x");
  write_text(object, R"({"servers": {"name": "x", "host": "h"}})");
  write_text(no_servers, R"({"name": "x", "host": "h"})");
  write_text(array, R"([{"name": "top", "host": "h"}])");
  write_text(empty, R"({"servers": []})");
  EXPECT_EQ(names(load_ssh_servers_from({missing, bom, trailing, object, no_servers, array})),
            (std::vector<std::string>{"top"}));
  // A file with an empty list is usable: the search ends there and the next file is not consulted.
  EXPECT_TRUE(load_ssh_servers_from({empty, array}).empty());
  EXPECT_TRUE(load_ssh_servers_from({missing}).empty());
}

TEST(SshServers, CandidatesFollowOverridesThenEnvironmentThenHome) {
  TempTree tree;
  ScopedEnv env;
  // TempTree clears the folder variables but not this one, so a value from the developer's shell
  // would otherwise decide the result.
  env.unset("ORVIK_SSH_CONFIG");
  const auto home = tree.root() / "home";
  const auto fallback = ssh_config_candidates();
  // Guards the index below. Just the last two places are compared, so others may come before them.
  ASSERT_GE(fallback.size(), 2u);
  EXPECT_EQ(fallback[fallback.size() - 2], home / ".zandrel" / "agent" / "ssh.json");
  EXPECT_EQ(fallback.back(), home / ".zandrelbeta" / "agent" / "ssh.json");

  env.set("ORVIK_CONFIG_DIR", "/cfg");
  EXPECT_EQ(ssh_config_candidates(), (std::vector<std::filesystem::path>{"/cfg/ssh.json"}));
  // Set but empty still counts as set and gives one empty path, not the folder's file.
  env.set("ORVIK_SSH_CONFIG", "");
  EXPECT_EQ(ssh_config_candidates(), (std::vector<std::filesystem::path>{""}));
  // The byte 0xFF is not valid UTF-8, so the variable is passed over and ORVIK_CONFIG_DIR decides
  // again.
  env.set("ORVIK_SSH_CONFIG", "\xff");
  EXPECT_EQ(ssh_config_candidates(), (std::vector<std::filesystem::path>{"/cfg/ssh.json"}));

  const auto saved = common::launcher_overrides();
  common::LauncherOverrides o;
  // ORVIK_CONFIG_DIR is still "/cfg" here, which shows that the override wins. The file override
  // set next wins over the folder override in turn.
  o.config_dir = "/dir";
  common::set_launcher_overrides(o);
  EXPECT_EQ(ssh_config_candidates(), (std::vector<std::filesystem::path>{"/dir/ssh.json"}));
  o.ssh_config_path = "/file.json";
  common::set_launcher_overrides(o);
  EXPECT_EQ(ssh_config_candidates(), (std::vector<std::filesystem::path>{"/file.json"}));
  common::set_launcher_overrides(saved);
}

SshServer server(std::string name, std::string host = "h", std::optional<std::string> id = {}) {
  SshServer s;
  s.name = std::move(name);
  s.host = std::move(host);
  s.id = std::move(id);
  return s;
}

TEST(SshServers, ResolveMatchesExactlyThenByAlias) {
  const std::vector<SshServer> list = {
      server("prod"),
      server("prod", "second"),
      server("web", "h", "WEB-01"),
      server("spaced", "h", " sp "),
      server("db-main"),
      server("db-replica"),
      server("Main DB", "other"),
      server("box", "10.0.0.5"),
      server("\uFF30\uFF32\uFF2F\uFF24X", "wide"),
      server("empty id", "h", ""),
  };
  struct Case {
    std::string query;
    std::optional<std::string> found;  // name, or the host when names repeat
    std::vector<std::string> candidates;
  };
  // Exact matching ignores case and outer blanks of the query and also looks at ids and hosts. The
  // id " sp " is not trimmed, so "sp" misses it. "db" is a whole word in three names, "mai" is
  // long enough to match inside two, and "ma" is too short for that. "!!!" leaves an empty alias
  // and finds nothing, while blanks equal the empty id. The last name is written in fullwidth
  // letters, which fold to plain ones.
  const std::vector<Case> cases = {
      {" PROD ", "prod", {}},
      {"web-01", "web", {}},
      {"sp", std::nullopt, {}},
      {"db", std::nullopt, {"db-main", "db-replica", "Main DB"}},
      {"db main", "db-main", {}},
      {"ma", std::nullopt, {}},
      {"mai", std::nullopt, {"db-main", "Main DB"}},
      {"10.0.0.5", "box", {}},
      {"!!!", std::nullopt, {}},
      {"  ", "empty id", {}},
      {"prodx", "\uFF30\uFF32\uFF2F\uFF24X", {}},
  };
  for (const auto& c : cases) {
    SshServerLookup r = resolve_ssh_server(list, c.query);
    EXPECT_EQ(r.found ? std::optional(r.found->name) : std::nullopt, c.found) << c.query;
    EXPECT_EQ(names(r.candidates), c.candidates) << c.query;
  }
  // Two servers are called "prod"; the host shows that the first one is taken.
  EXPECT_EQ(resolve_ssh_server(list, "prod").found->host, "h");
  // Contained and at least three characters; shorter than that only whole words match.
  const std::vector<SshServer> single = {server("Main DB", "other")};
  EXPECT_FALSE(resolve_ssh_server(single, "ma").found);
  EXPECT_TRUE(resolve_ssh_server(single, "mai").found);
  // An empty query finds nothing here because this server has no id, unlike the one with the empty
  // id above.
  EXPECT_FALSE(resolve_ssh_server({server("a")}, "").found);
}

TEST(SshServers, AliasesAndDescriptions) {
  // Letters are lowered and a run of other characters becomes one blank. An accented letter is
  // split into letter and accent, and the accent counts as such a character: in "Città Vecchia" it
  // merges with the blank behind it, but in "Ménage" it leaves a gap inside the word.
  EXPECT_EQ(ssh_server_alias("Web-Server 01"), "web server 01");
  EXPECT_EQ(ssh_server_alias("Citt\u00e0 Vecchia"), "citta vecchia");
  EXPECT_EQ(ssh_server_alias("M\u00e9nage"), "me nage");
  EXPECT_EQ(ssh_server_alias("  --x--  "), "x");

  SshServer prod = server("Prod", "10.0.0.5");
  prod.user = "deploy";
  prod.port = "2222";
  EXPECT_EQ(describe_ssh_server(prod), "Prod (deploy@10.0.0.5:2222)");
  EXPECT_EQ(describe_ssh_server(server("Backup NAS", "nas.local")), "Backup NAS (nas.local)");

  SshServer n = server("N");
  n.user = "deploy";
  n.port = "22";
  n.notes = "db";
  // No servers give an empty text, without the heading. Port 22 is shown when the entry names it,
  // and notes follow after a dash.
  EXPECT_EQ(ssh_prompt_section({}), "");
  EXPECT_EQ(ssh_prompt_section({n, server("B", "b")}),
            "# Remote servers (SSH)\nThe user configured these servers; run commands on them "
            "with the ssh_run tool (authentication is handled locally and non-interactively). "
            "Display names may contain spaces or hyphens and are valid tool values; pass them "
            "verbatim:\n- N (deploy@h:22) \u2014 db\n- B (b)");
}

}  // namespace
}  // namespace orvik::agent::tools
