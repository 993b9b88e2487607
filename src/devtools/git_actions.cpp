/*
 * Runs the git and gh commands that change a working folder: checkout, commit, push and opening a
 * pull request. Operations that take a cwd check it first and then build a Git for it; inspecting
 * commands go through look, changing ones through act, and gh through run_git. A command that ran
 * and failed is reported with its output, apart from a git that could not start. Pull requests
 * depend on the order of steps in prepare_in: find the base, leave it for a new branch if needed,
 * commit, then count what is ahead. Nothing is rolled back when a later step fails.
 */
#include "devtools/git_actions.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <ctime>
#include <utility>
#include <vector>

#include "base/path_text.hpp"
#include "base/text.hpp"

namespace orvik::devtools {

namespace {

using base::WhiteSpace;

constexpr std::string_view INVALID_BRANCH = "Nome branch non valido.";
constexpr std::string_view REMOTE = "origin";
// The order matters: an earlier name wins when both exist on the remote, and the first is also the
// last-resort answer of base_branch.
constexpr std::string_view CANDIDATE_BASES[] = {"main", "master"};
// Either text on standard error is enough for push_branch to retry with an explicit upstream.
constexpr std::string_view NO_UPSTREAM_MARKERS[] = {"no upstream", "--set-upstream"};
constexpr std::string_view ADDRESS_PREFIX = "https://";
constexpr std::string_view GH_MISSING = "GitHub CLI (gh) non trovato: installala per creare le PR.";

std::string trimmed(std::string_view text) {
  return std::string(base::trim_view(text, WhiteSpace::UnicodeOnly));
}

// "{prefix}{stdout}\n{stderr}", trimmed as a whole.
std::string failure_with_outputs(std::string_view prefix, const GitOutput& output) {
  return trimmed(fmt::format("{}{}\n{}", prefix, output.stdout_text, output.stderr_text));
}

bool has_white_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (base::white_space_at(text, i, WhiteSpace::UnicodeOnly) != 0) return true;
  }
  return false;
}

// A successful push reports on standard error; its standard output is mostly empty.
GitActionResult push_result(const GitOutput& push) {
  if (!push.success) return {false, combined_git_message(push)};
  return {true, push.stdout_text.empty() ? push.stderr_text : push.stdout_text};
}

// Needs a full ref such as refs/heads/x, because show-ref --verify does not search for short
// names. A git that cannot start also answers false, so false does not prove that the ref is
// absent.
bool ref_exists(const Git& git, const std::string& ref) {
  auto found = git.look({"show-ref", "--verify", "--quiet", ref});
  return found && found->success;
}

std::string remote_branch_ref(std::string_view name) {
  return fmt::format("refs/remotes/{}/{}", REMOTE, name);
}

// The remote's default branch, else main or master as the remote or the current branch has
// them, else "main".
std::string base_branch(const Git& git, const std::string& current) {
  const std::string prefix = fmt::format("{}/", REMOTE);
  auto symbolic =
      git.look({"symbolic-ref", "--quiet", "--short", fmt::format("refs/remotes/{}/HEAD", REMOTE)});
  // The short form is "origin/main", so the 7 characters of "origin/" are cut off to give "main".
  // The size test refuses a bare prefix, which would give an empty branch name.
  if (symbolic && symbolic->success && symbolic->stdout_text.size() > prefix.size() &&
      symbolic->stdout_text.starts_with(prefix)) {
    return symbolic->stdout_text.substr(prefix.size());
  }
  // Reached only when the local origin/HEAD ref gives no answer, since this command asks the
  // remote itself and may be slow.
  auto shown = git.look({"remote", "show", std::string(REMOTE)}, Reach::Remote);
  if (shown && shown->success) {
    std::string_view rest = shown->stdout_text;
    while (!rest.empty()) {
      const auto lf = rest.find('\n');
      const std::string_view line = base::trim_view(rest.substr(0, lf), WhiteSpace::UnicodeOnly);
      rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
      if (!line.starts_with("HEAD branch:")) continue;
      const std::string_view name = base::trim_view(
          line.substr(std::string_view("HEAD branch:").size()), WhiteSpace::UnicodeOnly);
      // Git prints "(unknown)" when it cannot tell the remote's HEAD; taking it as a name would
      // make every later comparison fail.
      if (!name.empty() && name != "(unknown)") return std::string(name);
    }
  }
  // The current branch is tested before the remote refs: on master, with both origin/main and
  // origin/master present, the answer is master.
  for (std::string_view name : CANDIDATE_BASES) {
    if (current == name) return current;
  }
  for (std::string_view name : CANDIDATE_BASES) {
    if (ref_exists(git, remote_branch_ref(name))) return std::string(name);
  }
  // No ref backs this answer, so the later comparison with origin/main can still fail and is
  // reported there.
  return std::string(CANDIDATE_BASES[0]);
}

std::string local_time_stamp(const GitSetup& setup) {
  // A clock in the setup replaces the system time, which makes branch names predictable for a
  // caller that supplies one.
  const std::time_t now = setup.now ? setup.now() : std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char text[32];
  const std::size_t n = std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
  return std::string(text, n);
}

}  // namespace

tl::expected<GitActionResult, std::string> switch_branch(const std::string& cwd,
                                                         std::string_view branch, bool create,
                                                         const GitSetup& setup) {
  if (auto ok = check_git_workdir(cwd); !ok) return tl::unexpected(std::move(ok.error()));
  // The checks below run on the trimmed name, and so does git: " dev " switches to "dev", while
  // "my dev" is refused for its inner space. A leading '-' is refused because git would read the
  // name as an option.
  const std::string name = trimmed(branch);
  // A NUL would end the argument git sees before the name we checked.
  if (name.empty() || name.starts_with('-') || has_white_space(name) || !base::is_path_text(name)) {
    return GitActionResult{false, std::string(INVALID_BRANCH)};
  }
  const Git git(setup, cwd);
  // The closing "--" tells git that the name is a branch or revision, so a file of the same name
  // is not checked out in its place.
  auto checkout =
      create ? git.act({"checkout", "-b", name, "--"}) : git.act({"checkout", name, "--"});
  if (!checkout) return tl::unexpected(std::move(checkout.error()));
  if (checkout->success) return GitActionResult{true, std::move(checkout->stdout_text)};
  return GitActionResult{false, combined_git_message(*checkout)};
}

tl::expected<GitActionResult, std::string> commit_changes(const std::string& cwd,
                                                          const std::string& message,
                                                          const GitSetup& setup) {
  if (auto ok = check_git_workdir(cwd); !ok) return tl::unexpected(std::move(ok.error()));
  // Trimming only decides whether the message is blank; a message with text is passed to git with
  // its outer white space intact.
  const std::string text = base::trim_view(message, WhiteSpace::UnicodeOnly).empty()
                               ? std::string(DEFAULT_COMMIT_MESSAGE)
                               : message;
  const Git git(setup, cwd);
  // Staging comes first because commit records only the index. If the commit then fails, the
  // changes stay staged.
  auto staged = git.act({"add", "-A"});
  if (!staged) return tl::unexpected(std::move(staged.error()));
  if (!staged->success) return GitActionResult{false, std::move(staged->stderr_text)};
  auto commit = git.act({"commit", "-m", text});
  if (!commit) return tl::unexpected(std::move(commit.error()));
  if (commit->success) return GitActionResult{true, std::move(commit->stdout_text)};
  // Git reports "nothing to commit" on standard output with a failing exit code, so standard error
  // alone would not explain this case.
  return GitActionResult{false, combined_git_message(*commit)};
}

tl::expected<GitActionResult, std::string> push_branch(const std::string& cwd,
                                                       const GitSetup& setup) {
  if (auto ok = check_git_workdir(cwd); !ok) return tl::unexpected(std::move(ok.error()));
  const Git git(setup, cwd);
  auto push = git.act({"push"}, Reach::Remote);
  if (!push) return tl::unexpected(std::move(push.error()));
  bool no_upstream = false;
  for (std::string_view marker : NO_UPSTREAM_MARKERS) {
    no_upstream = no_upstream || push->stderr_text.find(marker) != std::string::npos;
  }
  // Only a missing upstream earns a second attempt; other failures, such as a rejected push, are
  // answered as they are.
  if (push->success || !no_upstream) return push_result(*push);
  // HEAD pushes the current branch under its own name, and -u records the upstream, so the next
  // plain push needs no retry.
  auto retry = git.act({"push", "-u", std::string(REMOTE), "HEAD"}, Reach::Remote);
  if (!retry) return tl::unexpected(std::move(retry.error()));
  return push_result(*retry);
}

// The first try is the bare name and the second ends in "-2". Origin is checked through the local
// tracking refs, without contacting it, so a branch pushed there since the last fetch goes
// unnoticed. The name is not reserved: the caller still has to create the branch and handle a
// failure.
std::string unique_agent_branch_name(const Git& git) {
  const std::string base = fmt::format("{}{}", AGENT_BRANCH_PREFIX, local_time_stamp(git.setup()));
  for (int i = 1; i <= 999; ++i) {
    const std::string candidate = i == 1 ? base : fmt::format("{}-{}", base, i);
    if (!ref_exists(git, "refs/heads/" + candidate) &&
        !ref_exists(git, remote_branch_ref(candidate))) {
      return candidate;
    }
  }
  return fmt::format("{}-{}", base, ::getpid());
}

namespace {

// Leaves the folder on a branch with at least one commit that the remote base lacks, and returns
// that branch with its base. It may create a branch and a commit, but pushes nothing.
tl::expected<PullRequestTarget, std::string> prepare_in(const Git& git) {
  auto head = git.look({"rev-parse", "--abbrev-ref", "HEAD"});
  if (!head) return tl::unexpected(std::move(head.error()));
  // On a detached HEAD this command prints the word "HEAD" and succeeds, so the text has to be
  // tested too; a pull request needs a named branch.
  if (!head->success || head->stdout_text.empty() || head->stdout_text == "HEAD") {
    return tl::unexpected(
        fmt::format("Impossibile determinare il branch corrente: {}", head->stderr_text));
  }
  std::string current = std::move(head->stdout_text);
  const std::string base = base_branch(git, current);
  const std::string remote_base = fmt::format("{}/{}", REMOTE, base);

  auto status = git.look({"status", "--porcelain"});
  if (!status) return tl::unexpected(std::move(status.error()));
  if (!status->success) {
    return tl::unexpected(
        fmt::format("Impossibile leggere le modifiche Git: {}", status->stderr_text));
  }
  // The porcelain listing is empty for a clean tree and includes untracked files, which add -A
  // below will stage as well.
  const bool changes = !status->stdout_text.empty();
  const std::string range = remote_base + "..HEAD";

  if (current == base) {
    auto ahead = git.look({"rev-list", "--count", range});
    // A failed count is treated as 0 here, since uncommitted changes alone are reason enough to go
    // on; the count after the commit is the strict one.
    const std::optional<std::uint64_t> count =
        ahead && ahead->success ? parse_git_count(*ahead) : std::nullopt;
    // Stops before a pointless branch is created. A clean main that is 2 commits ahead of
    // origin/main passes, and the new branch carries those 2 commits.
    if (!changes && count.value_or(0) == 0) {
      return tl::unexpected(std::string("Nessuna modifica da includere nella PR."));
    }
    const std::string name = unique_agent_branch_name(git);
    // Uncommitted changes move along with the checkout, so the commit below lands on the new
    // branch and the base branch stays where it was.
    auto created = git.act({"checkout", "-b", name, "--"});
    if (!created) return tl::unexpected(std::move(created.error()));
    if (!created->success) {
      return tl::unexpected(failure_with_outputs("Creazione del branch non riuscita: ", *created));
    }
    // From here the new branch is the head of the pull request; base keeps the name found earlier.
    current = name;
  }

  if (changes) {
    auto staged = git.act({"add", "-A"});
    if (!staged) return tl::unexpected(std::move(staged.error()));
    if (!staged->success) {
      return tl::unexpected(
          fmt::format("Preparazione del commit non riuscita: {}", staged->stderr_text));
    }
    auto commit = git.act({"commit", "-m", std::string(DEFAULT_COMMIT_MESSAGE)});
    if (!commit) return tl::unexpected(std::move(commit.error()));
    if (!commit->success)
      return tl::unexpected(failure_with_outputs("Commit non riuscito: ", *commit));
  }

  // Counted again because the commit above moves HEAD: a branch that was level with its base is
  // now 1 ahead. A clean branch without own commits counts 0 and is refused, as is a count that
  // cannot be parsed.
  auto ahead = git.look({"rev-list", "--count", range});
  if (!ahead) return tl::unexpected(std::move(ahead.error()));
  if (!ahead->success) {
    return tl::unexpected(fmt::format("Impossibile confrontare il branch con {}: {}", remote_base,
                                      ahead->stderr_text));
  }
  if (parse_git_count(*ahead).value_or(0) == 0) {
    return tl::unexpected(std::string("Nessun commit da includere nella PR."));
  }
  return PullRequestTarget{std::move(current), base};
}

}  // namespace

tl::expected<PullRequestTarget, std::string> prepare_pull_request(const std::string& cwd,
                                                                  const GitSetup& setup) {
  if (auto ok = check_git_workdir(cwd); !ok) return tl::unexpected(std::move(ok.error()));
  return prepare_in(Git(setup, cwd));
}

tl::expected<GitPullRequestResult, std::string> create_pull_request(const std::string& cwd,
                                                                    const GitSetup& setup) {
  if (auto ok = check_git_workdir(cwd); !ok) {
    // The other operations return this as an error; here it becomes a result with ok false, like
    // the failures of prepare_in.
    return GitPullRequestResult{false, std::nullopt, std::move(ok.error())};
  }
  const Git git(setup, cwd);
  auto target = prepare_in(git);
  if (!target) return GitPullRequestResult{false, std::nullopt, std::move(target.error())};
  if (target->head.empty()) {
    return GitPullRequestResult{false, std::nullopt, "Impossibile determinare il branch della PR."};
  }
  // The push comes before gh because the pull request is opened for a head branch that must exist
  // on the remote. Unlike push_branch, it sets the upstream at once.
  auto push = git.act({"push", "-u", std::string(REMOTE), "HEAD"}, Reach::Remote);
  if (!push) return tl::unexpected(std::move(push.error()));
  if (!push->success) {
    return GitPullRequestResult{false, std::nullopt,
                                failure_with_outputs("Push non riuscito: ", *push)};
  }

  const std::string gh = find_git_tools("gh", setup);
  // The arguments name base and head and --fill takes title and body from the commits, so gh has
  // nothing left to ask for.
  auto created =
      run_git(gh, {"pr", "create", "--fill", "--base", target->base, "--head", target->head}, cwd,
              setup, setup.remote_limit);
  // Whatever kept gh from running is reported as a missing gh; the original error text is dropped.
  if (!created) return GitPullRequestResult{false, std::nullopt, std::string(GH_MISSING)};
  if (created->success) {
    GitPullRequestResult result{true, std::nullopt, created->stdout_text};
    for (std::string_view token : white_space_tokens(created->stdout_text)) {
      if (token.starts_with(ADDRESS_PREFIX)) {
        result.url = std::string(token);
        break;
      }
    }
    return result;
  }
  // Most often a pull request for the branch is there already: its address counts as success.
  auto existing = run_git(gh, {"pr", "view", target->head, "--json", "url", "-q", ".url"}, cwd,
                          setup, setup.remote_limit);
  if (existing && existing->success && existing->stdout_text.starts_with(ADDRESS_PREFIX)) {
    return GitPullRequestResult{true, existing->stdout_text, existing->stdout_text};
  }
  // The output of the create command is reported, not that of the lookup, since it holds the
  // reason no pull request was opened.
  return GitPullRequestResult{false, std::nullopt, combined_git_message(*created)};
}

}  // namespace orvik::devtools
