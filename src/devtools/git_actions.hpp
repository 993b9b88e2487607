#pragma once
// What the user does to the agent's working folder from the git view: switch or create a
// branch, commit everything, push, and open a pull request with the GitHub CLI. A git command
// that fails is no error of the operation: its result carries ok false and git's own words.
#include <tl/expected.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "devtools/git_tools.hpp"

namespace orvik::devtools {

inline constexpr std::string_view DEFAULT_COMMIT_MESSAGE = "Modifiche dell'agente";
inline constexpr std::string_view AGENT_BRANCH_PREFIX = "agent/local-changes-";

struct GitActionResult {
  bool ok = false;  // the last git command run succeeded
  std::string message;
};

struct GitPullRequestResult {
  bool ok = false;  // a pull request was created, or one for the branch was there already
  std::optional<std::string> url;
  std::string message;
};

struct PullRequestTarget {
  std::string head;  // the branch proposed
  std::string base;  // the branch it merges into
};

// Errors of these three: WORKDIR_MISSING, or git cannot start.
tl::expected<GitActionResult, std::string> switch_branch(const std::string& cwd,
                                                         std::string_view branch, bool create,
                                                         const GitSetup& setup = {});
// Stages everything and commits it; a blank message commits with DEFAULT_COMMIT_MESSAGE.
tl::expected<GitActionResult, std::string> commit_changes(const std::string& cwd,
                                                          const std::string& message,
                                                          const GitSetup& setup = {});
// Pushes the branch; one without an upstream is pushed to origin with -u.
tl::expected<GitActionResult, std::string> push_branch(const std::string& cwd,
                                                       const GitSetup& setup = {});

// Prepares the head branch (a new agent branch when the changes sit on the base branch, with a
// commit of what is not committed yet), pushes it and asks gh for the pull request. Every
// failure of the preparation is a result with ok false; the error: git cannot start for the
// push.
tl::expected<GitPullRequestResult, std::string> create_pull_request(const std::string& cwd,
                                                                    const GitSetup& setup = {});
// The error text is the reason no pull request can be made.
tl::expected<PullRequestTarget, std::string> prepare_pull_request(const std::string& cwd,
                                                                  const GitSetup& setup = {});

// "agent/local-changes-" and the local time as %Y%m%d-%H%M%S, with "-2" to "-999" when a
// branch of that name exists locally or on origin, and the process id after that.
std::string unique_agent_branch_name(const Git& git);

}  // namespace orvik::devtools
