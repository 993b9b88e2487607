// Every command row and tool that takes a path, called with U+0000 inside its last name, at its
// end, and in its folder part (where the text before the NUL names a file outside, and the
// whole text leads back inside): each is refused with an error that names the argument, and not
// one entry of the temporary tree changes. Rows and tools added later join through the two
// completeness checks at the end.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "../agent_engine/engine_test_support.hpp"
#include "../support/command_harness.hpp"
#include "agent/tools/tool_provider.hpp"
#include "agent_host/agent_connection.hpp"
#include "agent_host/agent_host_rows.hpp"
#include "agent_host/hub_registry.hpp"
#include "base/path_text.hpp"
#include "commands/command_table.hpp"
#include "devtools/git_rows.hpp"
#include "framework/headless/test_client.hpp"
#include "provisioning/bluez/bluez_rows.hpp"
#include "recordings/recording_vault_rows.hpp"
#include "shell/commands.hpp"
#include "trust/trust_rows.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using agent::engine::testing::run;
using agent::engine::testing::ScopedEnv;
using agent::engine::testing::TempDir;
using agent::engine::testing::wait_until;
using agent::engine::testing::write_text;
using nlohmann::json;

// What the system call would reach and what the whole text names.
enum class Target { File, Folder };

// A path argument as a row or a tool is called with it.
struct PathCase {
  // Copied into the failure trace, so a failure says which row or tool was called.
  std::string name;  // the row or the tool
  // The name the refusal has to quote. For paths nested in another argument it is the inner name,
  // such as audio_path inside targets.
  std::string key;   // the argument holding the path
  // Decides what stands before the NUL in the third form: the victim file or the outside folder,
  // matching what the argument normally names.
  Target target;
  // An absolute path without a NUL, from which nul_forms makes the bad ones. Keeping the rest of
  // the call valid ties a refusal to the NUL.
  fs::path valid;  // a path the call accepts
  // Builds the whole argument object around one path; the other arguments are fixed, plausible
  // values, so the path is the part that varies between calls.
  std::function<json(const std::string& path)> arguments;
};

// The three forms of a path holding U+0000, made of a path the call accepts.
std::vector<std::string> nul_forms(const fs::path& valid, const fs::path& outside) {
  const std::string text = valid.string();
  const std::string name = valid.filename().string();
  // An index into the whole text: the start of the last name plus half its length. For
  // /r/take.webm that is 12 - 9 + 4 = 7, giving "/r/take", NUL, ".webm". The minimum of 1 keeps
  // the NUL behind the first letter of a one-letter name, where half the length would be 0.
  const std::size_t middle = text.size() - name.size() + std::max<std::size_t>(name.size() / 2, 1);
  // The text before the NUL names `outside`; the whole text, read lexically, leads back.
  std::string back = outside.string() + std::string(1, '\0');
  // One step up for each name in `outside`, the root itself not counted. /r/outside/victim gets
  // three, so the text reads "/r/outside/victim", NUL, "/../../..", then the valid path. Lexically
  // the steps cancel down to the root and the valid path follows; a call that stops at the NUL
  // sees just the victim.
  for (auto it = outside.begin(); it != outside.end(); ++it) {
    if (*it != "/") back += "/..";
  }
  // The NUL is added as a one-character std::string because the literal "\0" would convert to an
  // empty string and leave the path unchanged.
  return {text.substr(0, middle) + std::string(1, '\0') + text.substr(middle),
          text + std::string(1, '\0'), back + text};
}

// Every entry under `root` with what would show a change: type, size, mode, mtime, content.
std::vector<std::string> listing(const fs::path& root) {
  std::vector<std::string> out;
  // The iterator does not follow links to folders by default, so the walk stays in the tree.
  // `root` itself gets no line, just what lies below it.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    struct stat st {};
    // lstat describes a link itself and not its target, so replacing a file by a link shows up as
    // a change of type.
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    // The nanoseconds matter: a file rewritten with the same content, or one created and removed
    // again inside a listed folder, still leaves a newer mtime on the file or folder.
    std::string line = fmt::format("{} {:o} {} {}.{}", it->path().string(), st.st_mode, st.st_size,
                                   st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    // Content is read for regular files alone; opening a pipe or a socket here could block or
    // fail.
    if (S_ISREG(st.st_mode)) line += " " + agent::engine::testing::read_text(it->path());
    out.push_back(std::move(line));
  }
  // Directory order is unspecified, so two listings can be compared as vectors only after sorting.
  std::sort(out.begin(), out.end());
  return out;
}

// Builds a home folder, a vault, a workspace and an outside folder under one temporary root,
// points the environment at them, and starts a harness over the command rows of all the modules
// added in SetUp. The cases are made per test because their paths depend on that root.
class NulInPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agent::engine::testing::clear_proxies();
    // Has to come before the path helpers below are used, since they compute their results from
    // root_ on each call. Resolving links here also means that stepping up with ".." gives the
    // same folder lexically and on disk.
    root_ = fs::canonical(dir_.path());
    for (const fs::path& folder :
         {home(), vault(), workspace(), agent_dir(), outside(), root_ / "config", root_ / "tmp"}) {
      fs::create_directories(folder);
    }
    // Set before the host and the harness are made, so that code reading these variables from then
    // on finds the temporary tree and not the user's own folders.
    env_.set("HOME", home().string());
    env_.set("XDG_CONFIG_HOME", (root_ / "config").string());
    env_.set("TMPDIR", (root_ / "tmp").string());
    env_.set("ORVIK_HOME", (root_ / "harness").string());
    // The victim has to exist: a call that cut its path at the NUL could then really append to it,
    // overwrite it or delete it, and the listing would show that.
    write_text(victim(), "victim");
    write_text(vault() / "take.webm", "take");
    // The manifest refers to the recording beside it, giving the playback row a matching pair in
    // which one path at a time can be spoiled.
    write_text(vault() / "rec.json", R"({"audioPath":"take.webm"})");
    write_text(agent_dir() / "allowlist.json", "{}");
    write_text(workspace() / "notes.txt", "notes");

    // Filled through this non-const pointer first; table_ then shares the finished table as const,
    // and the completeness check reads the same rows the harness serves.
    auto table = std::make_shared<commands::CommandTable>();
    host_ = std::make_shared<agent_host::AgentHost>(registry_);
    table->add(shell::command_rows());
    table->add(agent_host::command_rows(host_));
    table->add(devtools::command_rows());
    table->add(recordings::command_rows());
    table->add(provisioning::bluez::command_rows());
    table->add(trust::command_rows());
    table_ = table;
    auto harness = test_support::start_command_harness(table_);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so harness_ is not used while
    // empty. TearDown still runs.
    ASSERT_TRUE(harness) << harness.error();
    harness_ = std::move(*harness);
  }

  // Runs while the harness, the table and the host are still alive, since members are destroyed
  // after TearDown, and waits for the shutdown to finish.
  void TearDown() override { run(agent_host::shutdown_agent_host(registry_)); }

  fs::path home() const { return root_ / "home"; }
  fs::path vault() const { return home() / "Documents" / "Zandrel" / "Registrazioni"; }
  fs::path workspace() const { return home() / "work"; }
  fs::path agent_dir() const { return home() / ".zandrel" / "agent"; }
  // A sibling of home, so it lies in neither the vault nor the workspace, yet still under root_,
  // where the listing notices a change.
  fs::path outside() const { return root_ / "outside"; }
  fs::path victim() const { return outside() / "victim"; }
  // Gives a victim of the kind the argument expects. With a folder in place of a file, a call that
  // ignored the text after the NUL might fail for that reason and hide the mistake.
  fs::path outside_for(Target target) const {
    return target == Target::File ? victim() : outside();
  }

  framework::headless::TestClient client() { return harness_->client(); }

  // The test first connects with this body and the plain workspace, which has to succeed. The
  // agent_connect case then changes the folder and the channel, so its refusal can be put down to
  // the path.
  json connect_body(const std::string& cwd, std::uint32_t channel) const {
    // No model server listens there: the model lookup fails at once, which a connect allows.
    return {{"kelvoAddress", "http://127.0.0.1:9"},
            {"token", "login-token"},
            {"cwd", cwd},
            {"profileKey", "profile"},
            {"onMessage", framework::headless::TestClient::channel_argument(channel)}};
  }

  // A row with several paths has one case for each, with the others left valid, so that every
  // check is reached on its own and has to name its own argument.
  std::vector<PathCase> row_cases() {
    // The builders are called after this function has returned, so they hold copies of these
    // locals; a capture by reference would dangle. Capturing `this` is fine because the fixture
    // outlives the cases.
    const std::string v = vault().string();
    const fs::path take = vault() / "take.webm";
    const fs::path manifest = vault() / "rec.json";
    auto one = [](std::string key) {
      // The double braces make an object with one member; with a single pair the result would be
      // an array of two strings.
      return [key](const std::string& p) { return json{{key, p}}; };
    };
    const std::uint32_t channel = client().open_channel();
    return {
        {"recording_vault_prepare", "dir", Target::Folder, vault(), one("dir")},
        {"recording_vault_create_file", "dir", Target::Folder, vault(),
         [](const std::string& p) {
           return json{{"dir", p}, {"fileName", "new.webm"}};
         }},
        {"recording_vault_create_file", "fileName", Target::File, vault() / "new.webm",
         [v](const std::string& p) {
           return json{{"dir", v}, {"fileName", p}};
         }},
        {"recording_vault_append", "filePath", Target::File, take,
         [](const std::string& p) {
           return json{{"filePath", p}, {"content", {1, 2, 3}}};
         }},
        {"recording_vault_file_size", "filePath", Target::File, take, one("filePath")},
        {"recording_vault_touch_lock", "lockPath", Target::File, vault() / "take.lock",
         one("lockPath")},
        {"recording_vault_lock_age_ms", "lockPath", Target::File, take, one("lockPath")},
        {"recording_vault_clear_lock", "lockPath", Target::File, take, one("lockPath")},
        {"recording_vault_write_manifest", "manifestPath", Target::File, manifest,
         [](const std::string& p) {
           return json{{"manifestPath", p}, {"json", "{}"}};
         }},
        {"recording_vault_list_manifests", "dir", Target::Folder, vault(), one("dir")},
        {"recording_vault_delete", "dir", Target::Folder, vault(),
         [](const std::string& p) {
           // With no targets there is nothing else to object to, so the folder alone is tested;
           // the four cases that follow keep the folder valid and spoil one target each.
           return json{{"dir", p}, {"targets", json::object()}};
         }},
        {"recording_vault_delete", "audio_path", Target::File, take,
         [v](const std::string& p) {
           return json{{"dir", v}, {"targets", {{"audio_path", p}}}};
         }},
        {"recording_vault_delete", "manifest_path", Target::File, manifest,
         [v](const std::string& p) {
           return json{{"dir", v}, {"targets", {{"manifest_path", p}}}};
         }},
        {"recording_vault_delete", "lock_path", Target::File, take,
         [v](const std::string& p) {
           return json{{"dir", v}, {"targets", {{"lock_path", p}}}};
         }},
        {"recording_vault_delete", "frame_paths", Target::File, take,
         [v](const std::string& p) {
           // This target is a list, so the path goes in as its one element, and the error has to
           // name the list's key.
           return json{{"dir", v}, {"targets", {{"frame_paths", {p}}}}};
         }},
        {"recording_vault_allow_playback", "manifestPath", Target::File, manifest,
         [take](const std::string& p) {
           return json{{"manifestPath", p}, {"filePath", take.string()}};
         }},
        {"recording_vault_allow_playback", "filePath", Target::File, take,
         [manifest](const std::string& p) {
           return json{{"manifestPath", manifest.string()}, {"filePath", p}};
         }},
        {"agent_connect", "cwd", Target::Folder, workspace(),
         [this, channel](const std::string& p) { return connect_body(p, channel); }},
        {"agent_host_preflight", "cwd", Target::Folder, workspace(), one("cwd")},
        {"agent_preflight", "cwd", Target::Folder, workspace(), one("cwd")},
        {"agent_list_sessions", "cwd", Target::Folder, workspace(),
         [](const std::string& p) {
           return json{{"cwd", p}, {"profileKey", "profile"}};
         }},
        {"agent_delete_session", "cwd", Target::Folder, workspace(),
         [](const std::string& p) {
           return json{{"cwd", p}, {"sessionId", "s1"}, {"profileKey", "profile"}};
         }},
        {"agent_serve_start", "cwd", Target::Folder, workspace(),
         [](const std::string& p) {
           return json{{"kelvoAddress", "http://127.0.0.1:9"},
                       {"token", "t"},
                       {"cwd", p},
                       {"profileKey", "profile"}};
         }},
        {"agent_git_status", "cwd", Target::Folder, workspace(), one("cwd")},
        {"agent_git_branches", "cwd", Target::Folder, workspace(), one("cwd")},
        {"agent_git_switch_branch", "cwd", Target::Folder, workspace(),
         [](const std::string& p) {
           return json{{"cwd", p}, {"branch", "main"}, {"create", true}};
         }},
        {"agent_git_file_diff", "cwd", Target::Folder, workspace(),
         [](const std::string& p) {
           return json{{"cwd", p}, {"path", "notes.txt"}};
         }},
        {"agent_git_file_diff", "path", Target::File, workspace() / "notes.txt",
         [this](const std::string& p) {
           return json{{"cwd", workspace().string()}, {"path", p}};
         }},
        {"agent_git_commit", "cwd", Target::Folder, workspace(),
         [](const std::string& p) {
           return json{{"cwd", p}, {"message", "m"}};
         }},
        {"agent_git_push", "cwd", Target::Folder, workspace(), one("cwd")},
        {"agent_git_pr", "cwd", Target::Folder, workspace(), one("cwd")},
        {"execute_shell_command", "workingDirectory", Target::Folder, workspace(),
         [](const std::string& p) {
           // If the command did run, it would leave a new file in its working folder. Cut at the
           // NUL, the third form names the outside folder, which the listing covers too.
           return json{{"command", "touch made-by-shell"}, {"workingDirectory", p}};
         }},
        {"check_command_execution_permission", "workingDirectory", Target::Folder, workspace(),
         one("workingDirectory")},
        {"agent_read_project_instructions", "folder", Target::Folder, workspace(), one("folder")},
        {"agent_write_project_instructions", "folder", Target::Folder, workspace(),
         [](const std::string& p) {
           // Forced, so that an existing file cannot be the reason for a refusal.
           return json{{"folder", p}, {"content", "x"}, {"force", true}};
         }},
        {"build_repo_map", "folder", Target::Folder, workspace(), one("folder")},
        {"build_repo_graph", "folder", Target::Folder, workspace(), one("folder")},
        {"import_trusted_ca", "sourcePath", Target::File, home() / "ca.pem", one("sourcePath")},
        {"signature_list_tokens", "extraModule", Target::File, outside() / "module.so",
         one("extraModule")},
        {"signature_sign", "module", Target::File, outside() / "module.so",
         [](const std::string& p) {
           return json{{"module", p}, {"slot", 0}, {"keyId", "01"}, {"pin", "0000"}, {"data", ""}};
         }},
        {"pct_proxy_request", "module", Target::File, outside() / "module.so",
         [](const std::string& p) {
           return json{{"module", p},       {"slot", 0},  {"keyId", "01"},
                       {"certificate", ""}, {"pin", "0"}, {"url", "https://a.giustizia.it/"},
                       {"body", ""}};
         }},
    };
  }

  std::vector<PathCase> tool_cases() {
    // A file that exists below home, which the test passes to the tools as working folder and
    // workspace.
    const fs::path control = agent_dir() / "allowlist.json";
    auto one = [](const std::string& p) { return json{{"path", p}}; };
    return {
        {"read_file", "path", Target::File, control, one},
        {"write_file", "path", Target::File, control,
         [](const std::string& p) {
           // Differs from the "{}" already in the file, so a write that got through would change
           // its content as well as its time.
           return json{{"path", p}, {"content", R"({"x":1})"}};
         }},
        {"edit_file", "path", Target::File, control,
         [](const std::string& p) {
           // The old string is exactly what the file holds, so the edit would find its match if
           // the path were let through.
           return json{{"path", p}, {"old_string", "{}"}, {"new_string", R"({"x":1})"}};
         }},
        {"list_dir", "path", Target::Folder, workspace(), one},
        {"glob", "path", Target::Folder, workspace(),
         [](const std::string& p) {
           return json{{"path", p}, {"pattern", "*"}};
         }},
        {"grep", "path", Target::Folder, workspace(),
         [](const std::string& p) {
           return json{{"path", p}, {"pattern", "."}};
         }},
    };
  }

  // Members are destroyed in reverse order: the harness first, then the table, the host and the
  // registry, then the environment, and the temporary folder last. Keep dir_ on top so the folder
  // outlives what works in it.
  TempDir dir_;
  fs::path root_;
  ScopedEnv env_;
  agent_host::HubRegistry registry_;
  std::shared_ptr<agent_host::AgentHost> host_;
  std::shared_ptr<const commands::CommandTable> table_;
  std::unique_ptr<framework::headless::Harness> harness_;
};

// Both parts are required, so a call that fails for some unrelated reason does not pass as a
// refusal. The backticks make the match exact: `path` is not found in an error about `filePath`.
bool names_argument(const std::string& error, const std::string& key) {
  return error.find("`" + key + "`") != std::string::npos &&
         error.find(base::kNulInPathReason) != std::string::npos;
}

TEST_F(NulInPathsTest, EveryRowAndToolRefusesAndNothingChanges) {
  // A hub to open sessions in, made before the tree is listed.
  auto page = client();
  const std::uint32_t hub_channel = page.open_channel();
  const auto connected =
      page.invoke("agent_connect", connect_body(workspace().string(), hub_channel));
  ASSERT_TRUE(connected.ok) << connected.value;
  const auto rows = row_cases();
  const auto tools = tool_cases();
  // Taken after connecting and after the cases are built, so that whatever those steps write is
  // part of the starting state.
  const auto before = listing(root_);

  for (const PathCase& c : rows) {
    for (const std::string& path : nul_forms(c.valid, outside_for(c.target))) {
      // Dumped as JSON, the NUL appears as an escape, so the trace shows where it sits.
      SCOPED_TRACE(c.name + " " + c.key + " " + json(path).dump());
      const auto answer = page.invoke(c.name, c.arguments(path));
      EXPECT_FALSE(answer.ok);
      EXPECT_TRUE(names_argument(answer.value.get<std::string>(), c.key)) << answer.value;
    }
  }

  // The working folder of a new session, sent through the hub.
  for (const std::string& path : nul_forms(workspace(), outside())) {
    SCOPED_TRACE("open_session cwd " + json(path).dump());
    const std::string request = "r" + std::to_string(path.size()) + path.substr(0, 1);
    const auto sent = page.invoke(
        "agent_send",
        {{"profileKey", "profile"},
         {"message", {{"type", "open_session"}, {"requestId", request}, {"cwd", path}}}});
    // Sending succeeds even though the session is refused: the answer comes later, as a message on
    // the channel given to agent_connect, and has to be waited for.
    ASSERT_TRUE(sent.ok) << sent.value;
    json reply;
    ASSERT_TRUE(wait_until([&] {
      for (const json& m : page.channel_messages(hub_channel)) {
        // Messages without a requestId yield the empty default and are passed over.
        if (m.value("requestId", "") == request) reply = m;
      }
      return !reply.is_null();
    }));
    EXPECT_EQ(reply["type"], "error");
    EXPECT_TRUE(names_argument(reply.value("message", ""), "cwd")) << reply;
  }

  const auto provided = agent::tools::LocalToolProvider().default_tools();
  for (const PathCase& c : tools) {
    auto tool = std::find_if(provided.begin(), provided.end(),
                             [&](const auto& t) { return t->name() == c.name; });
    // Fatal, because the iterator is dereferenced below and a missing tool would leave it at the
    // end.
    ASSERT_NE(tool, provided.end()) << c.name;
    for (const std::string& path : nul_forms(c.valid, outside_for(c.target))) {
      SCOPED_TRACE(c.name + " " + json(path).dump());
      // Working folder and workspace are plain here, so the path argument is the one thing to
      // refuse.
      agent::engine::ToolContext context(home().string(), home().string(), {});
      const json arguments = c.arguments(path);
      const auto outcome = run((*tool)->execute(arguments, context));
      // A tool can report failure in two ways, as a failed outcome or as a text starting with
      // "[error]". Both are brought into one string so that the checks below cover either.
      const std::string text = outcome ? *outcome : outcome.error();
      EXPECT_TRUE(!outcome || text.starts_with("[error]")) << text;
      EXPECT_TRUE(names_argument(text, c.key)) << text;
    }
    // A working folder or workspace holding a NUL is refused as well.
    for (const std::string& folder : nul_forms(home(), outside())) {
      agent::engine::ToolContext context(folder, folder, {});
      // Now the argument is valid and the context's folders carry the NUL. They are no argument of
      // the tool, so the check asks for a failure but not for a quoted name.
      const json arguments = c.arguments(c.valid.string());
      const auto outcome = run((*tool)->execute(arguments, context));
      const std::string text = outcome ? *outcome : outcome.error();
      EXPECT_TRUE(!outcome || text.starts_with("[error]")) << c.name << ": " << text;
    }
  }

  // One comparison covers the rows, the hub and the tools together. A difference shows which entry
  // changed, not which call did it.
  EXPECT_EQ(listing(root_), before);

  // Rows and tools that take a path and are missing from the tables above.
  std::set<std::pair<std::string, std::string>> covered;
  // Pairs and not just row names, so a row that gains a second path argument is noticed even if
  // its first one is already covered.
  for (const PathCase& c : rows) covered.emplace(c.name, c.key);
  for (const commands::CommandRow& row : table_->rows()) {
    for (const commands::ParamInfo& param : row.params) {
      // This goes one way: a parameter marked as a path needs a case, while cases for nested names
      // such as lock_path need no parameter of that name.
      if (param.path) {
        EXPECT_TRUE(covered.count({row.name, param.key})) << row.name << " " << param.key;
      }
    }
  }
  for (const auto& tool : provided) {
    const auto schema = tool->parameters();
    // The tests run from left to right, so "properties" is looked up only once it is known to be
    // there. An argument counts here if it is called exactly "path".
    const bool takes_path =
        schema && schema->contains("properties") && (*schema)["properties"].contains("path");
    const bool listed = std::any_of(tools.begin(), tools.end(),
                                    [&](const PathCase& c) { return c.name == tool->name(); });
    // Equality checks both directions: a tool with a path but no case fails, and so does a case
    // whose tool no longer takes one.
    EXPECT_EQ(takes_path, listed) << tool->name();
  }
}

}  // namespace
}  // namespace orvik
