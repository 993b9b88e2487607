/*
 * Binds the devtools operations to command names the application can call, with their argument
 * lists and a coroutine handler for each. Operations that block on files run as jobs on the
 * blocking pool, while the shell, SSH test and repo operations are coroutines themselves and are
 * awaited directly. Either way the handler ends in a CommandResult, a converted value or an error
 * text. The handlers outlive the function that builds them, so they take their arguments by value
 * and keep no reference to its local variables.
 */
#include "devtools/tooling_rows.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "commands/command_rows.hpp"
#include "devtools/blocking_job.hpp"
#include "devtools/cli_settings.hpp"
#include "devtools/launcher_install.hpp"
#include "devtools/project_instructions.hpp"
#include "devtools/repo_tools.hpp"
#include "devtools/shell_runner.hpp"
#include "devtools/ssh_commands.hpp"
#include "framework/app.hpp"
#include "framework/paths.hpp"

namespace orvik::devtools {

namespace {

using commands::CommandResult;
using commands::Json;
using commands::Task;

ResourceDir resources_of(const framework::AppHandle& app) { return app.path().resource_dir(); }

// An operation's expected value answered as is.
template <class T>
CommandResult answered(tl::expected<T, std::string> outcome) {
  // The operation's error text goes out unchanged; only a value is converted by answer_value.
  if (!outcome) return tl::unexpected(std::move(outcome.error()));
  return answer_value(std::move(*outcome));
}

}  // namespace

// Builds the rows in the order written here. The entries in args(...) match the handler's
// parameters by position, an opt entry arriving as std::optional and a PathText as std::string, so
// a change on one side needs the same change on the other.
commands::RowSet tooling_rows() {
  using commands::app;
  using commands::args;
  using commands::async_command;
  using commands::key;
  using commands::KeyCase;
  using commands::opt;
  using commands::PathText;
  using commands::secret;
  using commands::with_result_keys;
  commands::RowSet rows;
  // Rows that answer a record, and rows that answer free-form JSON or a flag.
  auto row = [&rows](commands::CommandRow r) {
    // For answers whose members are fixed by a C++ type or built by name, such as exitCode or
    // fileCount.
    rows.push_back(with_result_keys(std::move(r), KeyCase::Camel));
  };
  // Stores the row as it is, without with_result_keys. Settings, server entries and the repo graph
  // carry keys that are data, so a new row of that kind belongs here.
  auto plain = [&rows](commands::CommandRow r) { rows.push_back(std::move(r)); };

  // Shell runner and probe.
  row(async_command("execute_shell_command",
                    args(key<std::string>("command"), opt<PathText>("workingDirectory"),
                         opt<std::uint64_t>("timeoutMs")),
                    [](std::string command, std::optional<std::string> folder,
                       std::optional<std::uint64_t> timeout) -> Task<CommandResult> {
                      // An absent timeout is passed on as absent, and the runner then applies its
                      // default of 30000 ms. The shell setup is left at its defaults too.
                      auto running =
                          execute_shell_command(std::move(command), std::move(folder), timeout);
                      co_return answered(co_await std::move(running));
                    }));
  row(async_command("check_command_execution_permission", args(opt<PathText>("workingDirectory")),
                    [](std::optional<std::string> folder) -> Task<CommandResult> {
                      // The probe reports its failures inside the answer object and has no error
                      // side, so its result goes to answer_value and not through answered.
                      auto probing = probe_command_execution(std::move(folder));
                      co_return answer_value(co_await std::move(probing));
                    }));

  // Project instructions.
  row(async_command("agent_read_project_instructions", args(key<PathText>("folder")),
                    [](std::string folder) -> Task<CommandResult> {
                      // The job runs on the pool, so its closure owns the folder text and does not
                      // refer to the handler's parameters.
                      auto work = [folder = std::move(folder)] {
                        return load_project_instructions(folder);
                      };
                      co_return co_await on_blocking_pool("Lettura delle istruzioni non riuscita",
                                                          std::move(work));
                    }));
  row(async_command("agent_write_project_instructions",
                    args(key<PathText>("folder"), key<std::string>("content"),
                         opt<std::string>("expectedContent"), key<bool>("force")),
                    [](std::string folder, std::string content, std::optional<std::string> expected,
                       bool force) -> Task<CommandResult> {
                      // The optional expected content and the force flag go on unchanged: whether
                      // the file may be overwritten is decided in save_project_instructions, not
                      // here.
                      auto work = [folder = std::move(folder), content = std::move(content),
                                   expected = std::move(expected), force] {
                        return save_project_instructions(folder, content, expected, force);
                      };
                      co_return co_await on_blocking_pool(
                          "Salvataggio delle istruzioni non riuscito", std::move(work));
                    }));

  // Launchers.
  auto install_row = [&row](const char* name, auto install) {
    // Shared by both launchers, which differ in the name and the install function. The token is
    // declared through secret(...), and that wrapper must stay when the arguments change.
    row(async_command(name,
                      args(app(), key<std::string>("kelvoAddress"),
                           secret(key<std::string>("token")), opt<std::string>("organizationId")),
                      [install](framework::AppHandle app, std::string address, std::string token,
                                std::optional<std::string> organization) -> Task<CommandResult> {
                        // The resource folder is looked up here, before the job starts, so the job
                        // carries a ResourceDir and needs no application handle.
                        auto work = [install, resources = resources_of(app),
                                     address = std::move(address), token = std::move(token),
                                     organization = std::move(organization)] {
                          return install(resources, address, token, organization);
                        };
                        co_return co_await on_blocking_pool("Installation failed", std::move(work));
                      }));
  };
  auto status_row = [&row](const char* name, InstallStatus (*status)(const ResourceDir&)) {
    row(async_command(name, args(app()), [status](framework::AppHandle app) -> Task<CommandResult> {
      auto work = [status, resources = resources_of(app)] {
        // A status function has no error to return, so its value is wrapped to give the job the
        // same expected shape as the others.
        return tl::expected<InstallStatus, std::string>(status(resources));
      };
      co_return co_await on_blocking_pool("Status check failed", std::move(work));
    }));
  };
  auto uninstall_row = [&plain](const char* name, const InstallTarget& target) {
    // The handler keeps a reference to the target, not a copy, so the object passed in must
    // outlive the rows; a temporary would leave it dangling. The answer goes out through plain, as
    // it is no record.
    plain(async_command(name, args(), [&target]() -> Task<CommandResult> {
      auto work = [&target] { return uninstall_launcher(target); };
      co_return co_await on_blocking_pool("Uninstall failed", std::move(work));
    }));
  };
  // The lambda is copied into the handler and then into the job, so it captures nothing and gets
  // all it needs as arguments.
  install_row("install_cli",
              [](const ResourceDir& r, const std::string& a, const std::string& t,
                 const std::optional<std::string>& o) { return install_cli(r, a, t, o); });
  status_row("cli_install_status", &cli_install_status);
  uninstall_row("uninstall_cli", cli_target());
  install_row("install_orvik", [](const ResourceDir& r, const std::string& a, const std::string& t,
                                  const std::optional<std::string>& o) {
    return install_orvik_launcher(r, a, t, o);
  });
  status_row("orvik_install_status", &orvik_install_status);
  uninstall_row("uninstall_orvik", orvik_target());

  // Agent CLI settings.
  plain(async_command("get_cli_settings", args(), []() -> Task<CommandResult> {
    co_return co_await on_blocking_pool("Cannot read settings.json",
                                        [] { return get_cli_settings(); });
  }));
  plain(async_command(
      "set_cli_settings", args(key<Json>("patch")), [](Json patch) -> Task<CommandResult> {
        // The patch is moved into the job and handed over whole; checking and merging it is not
        // done at this level.
        auto work = [patch = std::move(patch)] { return set_cli_settings(patch); };
        co_return co_await on_blocking_pool("Cannot write settings.json", std::move(work));
      }));

  // SSH servers.
  plain(async_command("get_ssh_servers", args(), []() -> Task<CommandResult> {
    co_return co_await on_blocking_pool("Cannot read ssh.json", [] { return get_ssh_servers(); });
  }));
  plain(async_command(
      "set_ssh_servers", args(key<Json>("servers")), [](Json servers) -> Task<CommandResult> {
        auto work = [servers = std::move(servers)] { return set_ssh_servers(servers); };
        co_return co_await on_blocking_pool("Cannot write ssh.json", std::move(work));
      }));
  row(async_command("test_ssh_server", args(app(), key<Json>("server")),
                    [](framework::AppHandle app, Json server) -> Task<CommandResult> {
                      // No on_blocking_pool here: test_ssh_server awaits the ssh process and sends
                      // its password file work to the pool itself. A failed login comes back as a
                      // value with ok false, and only problems on this side become an error.
                      auto testing = test_ssh_server(std::move(server), resources_of(app));
                      co_return answered(co_await std::move(testing));
                    }));

  // Repo map and graph.
  row(async_command("build_repo_map", args(app(), key<PathText>("folder")),
                    [](framework::AppHandle app, std::string folder) -> Task<CommandResult> {
                      // The map is a RepoMapResult, a record with fixed members, so its row goes
                      // through row.
                      auto building = build_repo_map(std::move(folder), resources_of(app));
                      co_return answered(co_await std::move(building));
                    }));
  plain(async_command("build_repo_graph", args(app(), key<PathText>("folder")),
                      [](framework::AppHandle app, std::string folder) -> Task<CommandResult> {
                        // The graph is free-form JSON, so this otherwise equal handler is stored
                        // through plain and its keys are left alone.
                        auto building = build_repo_graph(std::move(folder), resources_of(app));
                        co_return answered(co_await std::move(building));
                      }));
  return rows;
}

}  // namespace orvik::devtools
