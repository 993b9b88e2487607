/*
 * Builds the command table rows that let the page call the git operations. A row names its
 * command, lists the argument keys and gives a coroutine that moves the decoded arguments into a
 * work closure. The closure makes the blocking git call on the pool, and the coroutine awaits its
 * outcome as the CommandResult. The rows share one read-only GitSetup through a shared_ptr.
 */
#include "devtools/git_rows.hpp"

#include <fmt/format.h>

#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "commands/command_rows.hpp"
#include "devtools/blocking_job.hpp"
#include "devtools/git_actions.hpp"
#include "devtools/git_records.hpp"
#include "devtools/git_status.hpp"
#include "devtools/git_tools.hpp"
#include "devtools/tooling_rows.hpp"

namespace orvik::devtools {

namespace {

using commands::CommandResult;
using commands::Task;
using Setup = std::shared_ptr<const GitSetup>;

// Every git child has its own bound (GitSetup), and an operation runs several of them.
constexpr std::optional<std::chrono::milliseconds> kGitJobLimit = std::nullopt;

}  // namespace

commands::RowSet command_rows() {
  // Passing a setup selects the other overload, so this is no recursion; a default GitSetup serves
  // all the git rows.
  commands::RowSet rows = command_rows(std::make_shared<const GitSetup>());
  for (commands::CommandRow& row : tooling_rows()) rows.push_back(std::move(row));
  return rows;
}

commands::RowSet command_rows(Setup setup) {
  using commands::args;
  using commands::async_command;
  using commands::key;
  using commands::KeyCase;
  using commands::PathText;
  using commands::with_result_keys;
  commands::RowSet rows;
  // Rows have to be added through this helper, which applies the camelCase result keys; one pushed
  // straight into the set would miss them. It holds rows by reference, so it must not outlive this
  // function.
  auto row = [&rows](commands::CommandRow r) {
    rows.push_back(with_result_keys(std::move(r), KeyCase::Camel));
  };

  row(async_command("agent_git_status", args(key<PathText>("cwd")),
                    [setup](std::string cwd) -> Task<CommandResult> {
                      // The closure owns its strings and a share of the setup, so the job on the
                      // pool thread borrows nothing from the coroutine. The other rows follow the
                      // same pattern.
                      auto work = [setup, cwd = std::move(cwd)] {
                        return read_git_status(cwd, *setup);
                      };
                      co_return co_await on_blocking_pool("git status non riuscito",
                                                          std::move(work), kGitJobLimit);
                    }));
  row(async_command("agent_git_branches", args(key<PathText>("cwd")),
                    [setup](std::string cwd) -> Task<CommandResult> {
                      auto work = [setup, cwd = std::move(cwd)] {
                        // A folder where no branch can be read answers an empty record and not an
                        // error.
                        return list_branches(cwd, *setup);
                      };
                      co_return co_await on_blocking_pool("git branches non riuscito",
                                                          std::move(work), kGitJobLimit);
                    }));
  row(async_command(
      "agent_git_switch_branch",
      args(key<PathText>("cwd"), key<std::string>("branch"), key<bool>("create")),
      [setup](std::string cwd, std::string branch, bool create) -> Task<CommandResult> {
        auto work = [setup, cwd = std::move(cwd), branch = std::move(branch), create] {
          // The branch arrives as plain text, since switch_branch trims and checks it and answers
          // a bad name with ok false.
          return switch_branch(cwd, branch, create, *setup);
        };
        co_return co_await on_blocking_pool("Cambio branch non riuscito", std::move(work),
                                            kGitJobLimit);
      }));
  row(async_command("agent_git_file_diff", args(key<PathText>("cwd"), key<PathText>("path")),
                    [setup](std::string cwd, std::string path) -> Task<CommandResult> {
                      auto work = [setup, cwd = std::move(cwd), path = std::move(path)] {
                        // The path is passed on as received: read_file_diff refuses "../x" or "/x"
                        // with an error text before git runs.
                        return read_file_diff(cwd, path, *setup);
                      };
                      co_return co_await on_blocking_pool("git diff non riuscito", std::move(work),
                                                          kGitJobLimit);
                    }));
  row(async_command("agent_git_commit", args(key<PathText>("cwd"), key<std::string>("message")),
                    [setup](std::string cwd, std::string message) -> Task<CommandResult> {
                      auto work = [setup, cwd = std::move(cwd), message = std::move(message)] {
                        // An empty message is allowed through; commit_changes puts its default
                        // text in place.
                        return commit_changes(cwd, message, *setup);
                      };
                      co_return co_await on_blocking_pool("git commit non riuscito",
                                                          std::move(work), kGitJobLimit);
                    }));
  row(async_command(
      "agent_git_push", args(key<PathText>("cwd")),
      [setup](std::string cwd) -> Task<CommandResult> {
        // One job may push twice, the second time to set an upstream, and each push has its own
        // time bound.
        auto work = [setup, cwd = std::move(cwd)] { return push_branch(cwd, *setup); };
        co_return co_await on_blocking_pool("git push non riuscito", std::move(work), kGitJobLimit);
      }));
  row(async_command(
      "agent_git_pr", args(key<PathText>("cwd")), [setup](std::string cwd) -> Task<CommandResult> {
        // Branch, commit, push and gh run one after the other within this single job, so a limit
        // on the whole job could end it with only some of them done.
        auto work = [setup, cwd = std::move(cwd)] { return create_pull_request(cwd, *setup); };
        co_return co_await on_blocking_pool("Creazione PR non riuscita", std::move(work),
                                            kGitJobLimit);
      }));
  return rows;
}

}  // namespace orvik::devtools
