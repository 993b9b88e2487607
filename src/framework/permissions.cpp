/*
 * Decides whether a page may call a command and which scopes go with the call. The table authority
 * first looks for a denial, then gathers the grants that fit the caller's origin and labels, and
 * last applies different rules to program and plugin commands. Scopes are turned into shared
 * constant objects once, at construction, so admissions hold pointers to them and can outlive the
 * authority. Refusals share one text, which does not tell the page the reason.
 */
#include "framework/permissions.hpp"

#include <fmt/format.h>

namespace orvik::framework {

namespace {

// An empty pattern list matches nothing, so a grant with neither window nor webview patterns never
// applies.
bool any_matches(const std::vector<std::string>& patterns, std::string_view label) {
  for (const std::string& pattern : patterns) {
    if (star_pattern_matches(pattern, label)) return true;
  }
  return false;
}

// The plugin identifier of "plugin:<owner>|<command>", with "core:<name>" owners standing under
// their name alone.
std::string_view plugin_of(std::string_view command) {
  // The command must begin with the prefix, since substr throws when the start lies past the end;
  // admit calls this only after testing for it.
  std::string_view rest = command.substr(PLUGIN_PREFIX.size());
  return rest.substr(0, rest.find('|'));
}

}  // namespace

std::string acl_refusal(std::string_view command) {
  return fmt::format("Command {} not allowed by ACL", command);
}

std::shared_ptr<const CommandScope> CommandAuthority::global_scope(std::string_view) const {
  return nullptr;
}

// Scans greedily and keeps only the latest star to return to. For "a*bc" and "abxbc" the star
// first takes nothing and "b" fits, but "c" fails on "x"; the star then grows to "b" and to "bx",
// after which "bc" fits the end.
bool star_pattern_matches(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      // The star starts out matching nothing; mark is where the text after it was last tried.
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The text is used up here, so what is left of the pattern must have been stars: "main-*"
  // matches "main-", while "main-x" does not.
  return p == pattern.size();
}

tl::expected<Admission, std::string> LocalOnlyAuthority::admit(const CallerInfo& caller) const {
  if (caller.origin != Origin::Local) return tl::unexpected(acl_refusal(caller.command));
  return Admission{};
}

TableAuthority::TableAuthority(AuthorityTables tables) : tables_(std::move(tables)) {
  for (const auto& [id, scope] : tables_.command_scopes) {
    command_scopes_.emplace(id, std::make_shared<const CommandScope>(scope));
  }
  for (const auto& [owner, scope] : tables_.global_scopes) {
    global_scopes_.emplace(owner, std::make_shared<const CommandScope>(scope));
  }
}

std::shared_ptr<const CommandScope> TableAuthority::global_scope(std::string_view plugin) const {
  auto found = global_scopes_.find(plugin);
  return found == global_scopes_.end() ? nullptr : found->second;
}

tl::expected<Admission, std::string> TableAuthority::admit(const CallerInfo& caller) const {
  const std::string_view name = caller.command;
  // Looked up before the grants, so a denial wins over a grant of the same command.
  if (tables_.denied.count(name) != 0) return tl::unexpected(acl_refusal(name));

  std::vector<const CommandGrant*> grants;
  if (auto found = tables_.allowed.find(name); found != tables_.allowed.end()) {
    for (const CommandGrant& grant : found->second) {
      if (grant.context != caller.origin) continue;
      // Either label is enough: a window pattern covers the webviews inside that window.
      if (any_matches(grant.windows, caller.window_label) ||
          any_matches(grant.webviews, caller.webview_label)) {
        grants.push_back(&grant);
      }
    }
  }

  const bool plugin_command = name.rfind(PLUGIN_PREFIX, 0) == 0;
  if (!plugin_command) {
    // The program's own commands: every page of the application's content may call them unless
    // the tables list them; any other page only through a grant.
    const bool admitted = caller.origin == Origin::Local && !tables_.program_commands_listed;
    if (!admitted && grants.empty()) return tl::unexpected(acl_refusal(name));
    // Program commands carry no scopes, even when a matching grant names one.
    return Admission{};
  }
  if (grants.empty()) return tl::unexpected(acl_refusal(name));

  Admission admission;
  for (const CommandGrant* grant : grants) {
    if (!grant->scope_id) continue;
    auto scope = command_scopes_.find(*grant->scope_id);
    if (scope == command_scopes_.end()) continue;
    bool seen = false;
    // Compares pointers, not contents: two grants with the same scope id add one entry, while two
    // ids with equal values add two.
    for (const auto& existing : admission.command_scopes) seen = seen || existing == scope->second;
    if (!seen) admission.command_scopes.push_back(scope->second);
  }
  admission.global_scope = global_scope(plugin_of(name));
  return admission;
}

}  // namespace orvik::framework
