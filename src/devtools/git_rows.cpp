#include "devtools/git_rows.hpp"

#include <fmt/format.h>

#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "base/async/runtime.hpp"
#include "commands/command_rows.hpp"
#include "devtools/git_actions.hpp"
#include "devtools/git_records.hpp"
#include "devtools/git_status.hpp"
#include "devtools/git_tools.hpp"

namespace orvik::devtools {

namespace {

using commands::CommandResult;
using commands::Task;
using Setup = std::shared_ptr<const GitSetup>;

// Runs one operation on the blocking pool, so that no worker of the runtime waits for git, and
// answers its record; a failure of the task itself is answered as "{failure}: {why}".
template <class F>
Task<CommandResult> on_blocking_pool(std::string_view failure, F operation) {
  std::string text;
  try {
    auto running = base::async::run_blocking(std::move(operation));
    auto outcome = co_await std::move(running);
    if (!outcome) co_return tl::unexpected(std::move(outcome.error()));
    co_return to_json(*outcome);
  } catch (const std::exception& e) {
    text = fmt::format("{}: {}", failure, e.what());
  }
  co_return tl::unexpected(std::move(text));
}

}  // namespace

commands::RowSet command_rows() { return command_rows(std::make_shared<const GitSetup>()); }

commands::RowSet command_rows(Setup setup) {
  using commands::args;
  using commands::async_command;
  using commands::key;
  using commands::KeyCase;
  using commands::PathText;
  using commands::with_result_keys;
  commands::RowSet rows;
  auto row = [&rows](commands::CommandRow r) {
    rows.push_back(with_result_keys(std::move(r), KeyCase::Camel));
  };

  row(async_command(
      "agent_git_status", args(key<PathText>("cwd")),
      [setup](std::string cwd) -> Task<CommandResult> {
        auto work = [setup, cwd = std::move(cwd)] { return read_git_status(cwd, *setup); };
        co_return co_await on_blocking_pool("git status non riuscito", std::move(work));
      }));
  row(async_command(
      "agent_git_branches", args(key<PathText>("cwd")),
      [setup](std::string cwd) -> Task<CommandResult> {
        auto work = [setup, cwd = std::move(cwd)] { return list_branches(cwd, *setup); };
        co_return co_await on_blocking_pool("git branches non riuscito", std::move(work));
      }));
  row(async_command(
      "agent_git_switch_branch",
      args(key<PathText>("cwd"), key<std::string>("branch"), key<bool>("create")),
      [setup](std::string cwd, std::string branch, bool create) -> Task<CommandResult> {
        auto work = [setup, cwd = std::move(cwd), branch = std::move(branch), create] {
          return switch_branch(cwd, branch, create, *setup);
        };
        co_return co_await on_blocking_pool("Cambio branch non riuscito", std::move(work));
      }));
  row(async_command("agent_git_file_diff", args(key<PathText>("cwd"), key<PathText>("path")),
                    [setup](std::string cwd, std::string path) -> Task<CommandResult> {
                      auto work = [setup, cwd = std::move(cwd), path = std::move(path)] {
                        return read_file_diff(cwd, path, *setup);
                      };
                      co_return co_await on_blocking_pool("git diff non riuscito", std::move(work));
                    }));
  row(async_command("agent_git_commit", args(key<PathText>("cwd"), key<std::string>("message")),
                    [setup](std::string cwd, std::string message) -> Task<CommandResult> {
                      auto work = [setup, cwd = std::move(cwd), message = std::move(message)] {
                        return commit_changes(cwd, message, *setup);
                      };
                      co_return co_await on_blocking_pool("git commit non riuscito",
                                                          std::move(work));
                    }));
  row(async_command("agent_git_push", args(key<PathText>("cwd")),
                    [setup](std::string cwd) -> Task<CommandResult> {
                      auto work = [setup, cwd = std::move(cwd)] {
                        return push_branch(cwd, *setup);
                      };
                      co_return co_await on_blocking_pool("git push non riuscito", std::move(work));
                    }));
  row(async_command(
      "agent_git_pr", args(key<PathText>("cwd")), [setup](std::string cwd) -> Task<CommandResult> {
        auto work = [setup, cwd = std::move(cwd)] { return create_pull_request(cwd, *setup); };
        co_return co_await on_blocking_pool("Creazione PR non riuscita", std::move(work));
      }));
  return rows;
}

}  // namespace orvik::devtools
