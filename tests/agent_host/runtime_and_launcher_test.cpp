// Finding the agent runtime among the resources, its version probe, the launcher overrides a
// connect stores, and keeping the login key out of the terminal agent's models.json.
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "../agent_engine/engine_test_support.hpp"
#include "agent/common/cli_config.hpp"
#include "agent/common/launcher_overrides.hpp"
#include "agent_host/agent_runtime.hpp"
#include "agent_host/launcher_setup.hpp"
#include "base/fs.hpp"

namespace orvik::agent_host {
namespace {

namespace fs = std::filesystem;
using agent::engine::testing::ScopedEnv;
using agent::engine::testing::TempDir;
using nlohmann::json;

// The stream is a temporary that closes at the end of its statement, so the script is complete on
// disk before it is made executable and run.
void write_script(const fs::path& path, const std::string& body) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
}

// The candidates are created from the last choice to the first: orvik, then cli/orvik, then
// resources/cli/orvik. Each new one has to win over those already there, which proves the order of
// the lookup.
TEST(RuntimeLookup, TakesTheFirstCandidateThatExists) {
  TempDir dir;
  const fs::path res = dir.path();
  EXPECT_EQ(resolve_local_agent_binary(res).error(),
            "L'agente locale non è incluso in questa build (cercato `orvik` nelle risorse "
            "dell'app).");
  // A resource folder that could not be determined gives the same text as a missing runtime; the
  // reason passed in is not shown.
  EXPECT_EQ(resolve_local_agent_binary(tl::unexpected(std::string("no resources"))).error(),
            runtime_missing_text());

  fs::create_directories(res / "orvik");  // a directory of that name counts as found
  EXPECT_EQ(resolve_local_agent_binary(res).value(), res / "orvik");
  write_script(res / "cli" / "orvik", "exit 0");
  EXPECT_EQ(resolve_local_agent_binary(res).value(), res / "cli" / "orvik");
  write_script(res / "resources" / "cli" / "orvik", "exit 0");
  EXPECT_EQ(resolve_local_agent_binary(res).value(), res / "resources" / "cli" / "orvik");

  // The desktop program lies beside its resources under the runtime's name: it is never taken,
  // however it is reached.
  TempDir built;
  // The running program here is the test binary, so a link to it plays the part of the desktop
  // program. The link has another path and name, so only a check of the file behind it can tell.
  fs::create_symlink(fs::read_symlink("/proc/self/exe"), built / "orvik");
  EXPECT_EQ(resolve_local_agent_binary(built.path()).error(), runtime_missing_text());
  EXPECT_EQ(check_packaged_runtime(built.path()).error(), runtime_missing_text());
  // Skipping the running program does not end the search: the next candidate is still found.
  write_script(built / "cli" / "orvik", "exit 0");
  EXPECT_EQ(resolve_local_agent_binary(built.path()).value(), built / "cli" / "orvik");

  auto launch = local_agent_command(res, std::string("/work"));
  ASSERT_TRUE(launch);
  EXPECT_EQ(launch->command.program, res / "resources" / "cli" / "orvik");
  EXPECT_EQ(launch->command.cwd, fs::path("/work"));
  // The command comes without arguments, so whoever launches it adds its own.
  EXPECT_TRUE(launch->command.args.empty());
}

TEST(RuntimeProbe, PassesOnExitZeroAndReportsTheReasonOtherwise) {
  struct Case {
    std::string script;
    std::optional<std::string> error;
    // The default serves the scripts that end by themselves; the one that does not end sets a
    // shorter limit.
    std::chrono::milliseconds limit = std::chrono::seconds(30);
  };
  // The first script fails unless it is called with --version, so its success proves the flag as
  // well, and its warning on stderr does no harm. Stderr is trimmed before use: blank output adds
  // no detail, and " missing library " follows the colon without its spaces. The 3 s in the last
  // text comes from that case's limit, so the two change together.
  const std::vector<Case> cases = {
      {"[ \"$1\" = --version ] || exit 9; echo warn >&2; exit 0", std::nullopt},
      {"printf '  \\n' >&2; exit 3", "Il runtime Orvik non si avvia dal pacchetto."},
      {"echo ' missing library ' >&2; exit 1",
       "Il runtime Orvik non si avvia dal pacchetto: missing library."},
      // One that never ends (a program that opens a window) is stopped at the limit.
      {"echo opening >&2; exec sleep 60",
       "Il runtime Orvik non si avvia dal pacchetto: opening; `--version` non è terminato entro "
       "3 s.",
       std::chrono::seconds(3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    TempDir dir;
    write_script(dir / "orvik", c.script);
    auto probed = check_packaged_runtime(dir.path(), c.limit);
    if (c.error) {
      EXPECT_EQ(probed.error(), *c.error);
    } else {
      EXPECT_TRUE(probed) << probed.error();
    }
  }
}

TEST(LauncherOverrides, ConnectStoresTheDesktopRecordWhole) {
  TempDir dir;
  ScopedEnv env;
  env.set("HOME", (dir / "home").string());
  // The overrides belong to the whole process, so the test starts from an empty record and puts
  // one back at the end.
  agent::common::set_launcher_overrides({});

  // A missing resource folder does not stop the setup: the names and the paths under HOME are
  // stored all the same.
  configure_agent_launcher(tl::unexpected(std::string("no resources")));
  agent::common::LauncherOverrides stored = agent::common::launcher_overrides();
  EXPECT_EQ(stored.assistant_name, "Orvik");
  EXPECT_EQ(stored.product_name, "Zandrel");
  EXPECT_EQ(stored.config_dir, dir / "home" / ".zandrel" / "agent");
  EXPECT_EQ(stored.ssh_config_path, dir / "home" / ".zandrel" / "agent" / "ssh.json");
  EXPECT_EQ(stored.ssh_askpass_executable, "");  // present and empty: no runtime

  write_script(dir / "res" / "orvik", "exit 0");
  // The second call replaces the record, and now that a runtime exists its path takes the place of
  // the empty one.
  configure_agent_launcher(dir / "res");
  EXPECT_EQ(agent::common::launcher_overrides().ssh_askpass_executable,
            (dir / "res" / "orvik").string());
  agent::common::set_launcher_overrides({});
}

// Only the zlx entry is rewritten; a file with nothing to scrub, or one that cannot be understood,
// is left as it is.
TEST(ScrubModelsKey, NamesTheVariableInPlaceOfTheKey) {
  struct Case {
    std::string name;
    std::string before;
    std::optional<json> after;  // nullopt: the file stays byte for byte
  };
  // In the first case apiKey takes the name of the variable and apiKeyEnv is added, while baseUrl
  // and the unrelated z stay.
  const std::vector<Case> cases = {
      {"a stored key", R"({"providers":{"zlx":{"apiKey":"secret","baseUrl":"u"}},"z":1})",
       json::parse(R"({"providers":{"zlx":{"apiKey":"ORVIK_API_KEY","baseUrl":"u",
                       "apiKeyEnv":"ORVIK_API_KEY"}},"z":1})")},
      {"already scrubbed",
       R"({"providers":{"zlx":{"apiKey":"ORVIK_API_KEY","apiKeyEnv":"ORVIK_API_KEY"}}})",
       std::nullopt},
      {"another provider", R"({"providers":{"other":{"apiKey":"secret"}}})", std::nullopt},
      {"not JSON", "{oops", std::nullopt},
      {"no object", "[1]", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ScopedEnv env;
    // The models.json is found through HOME, so this keeps the test away from the user's real
    // file.
    env.set("HOME", dir.path().string());
    const fs::path file = dir / ".zandrel" / "agent" / "models.json";
    fs::create_directories(file.parent_path());
    std::ofstream(file) << c.before;
    agent::common::scrub_cli_models_api_key();
    const std::string now = base::read_file(file).value();
    if (c.after) {
      // Compared as parsed JSON because rewriting may change the layout. The search below runs
      // over the raw text, so the key may not remain anywhere in it.
      EXPECT_EQ(json::parse(now), *c.after);
      EXPECT_EQ(now.find("secret"), std::string::npos);
    } else {
      EXPECT_EQ(now, c.before);
    }
  }
}

}  // namespace
}  // namespace orvik::agent_host
