/*
 * Decides whether a plugin command may use a URL or a path. scopes_of gathers the scopes that
 * apply, those of the admission and the global one, and in both checks a denied pattern wins over
 * allowed ones. The path check first resolves symbolic links and returns the resolved path, which
 * the caller must use in place of its own.
 */
#include "framework/plugins/plugin_scopes.hpp"

#include <system_error>
#include <vector>

#include "base/json.hpp"
#include "framework/app.hpp"
#include "framework/paths.hpp"
#include "framework/permissions.hpp"
#include "framework/plugins/plugin_args.hpp"
#include "framework/scope.hpp"

namespace orvik::framework::plugins {
namespace {

using base::Json;

constexpr std::string_view FS_PLUGIN = "fs";

// The pointers own nothing: the admission and `global` must outlive the list. A null admission, as
// the image plugin passes, leaves the global scope alone.
std::vector<const CommandScope*> scopes_of(const Admission* admission,
                                           const std::shared_ptr<const CommandScope>& global) {
  std::vector<const CommandScope*> scopes;
  if (admission) {
    for (const auto& scope : admission->command_scopes) {
      if (scope) scopes.push_back(scope.get());
    }
  }
  if (global) scopes.push_back(global.get());
  return scopes;
}

std::string forbidden(const std::filesystem::path& path) {
  return "forbidden path: " + path.string();
}

// Absolute and normal, with the symbolic links of its existing part resolved: what the scope's
// matcher compares, and so what the caller must act on.
std::filesystem::path resolved(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) absolute = path;
  std::filesystem::path canonical = std::filesystem::weakly_canonical(absolute, ec);
  // When the links cannot be resolved, only the text is tidied: "/a/../b" becomes "/b".
  return ec ? absolute.lexically_normal() : canonical;
}

}  // namespace

bool url_in_scope(const Admission& admission, std::string_view url) {
  auto matches = [&](const std::vector<Json>& values) {
    for (const Json& value : values) {
      const Json& pattern = member(value, "url");
      if (pattern.is_string() && star_pattern_matches(pattern.get<std::string>(), url)) {
        return true;
      }
    }
    return false;
  };
  bool allowed = false;
  // A match on allow does not end the loop, since a later scope may still deny the URL. Without a
  // match, or without scopes, the answer is no.
  for (const CommandScope* scope : scopes_of(&admission, admission.global_scope)) {
    if (matches(scope->deny)) return false;
    allowed = allowed || matches(scope->allow);
  }
  return allowed;
}

tl::expected<std::filesystem::path, std::string> path_in_fs_scope(
    const AppHandle& app, const Admission* admission, const std::filesystem::path& path) {
  std::shared_ptr<const CommandScope> global = app.command_authority().global_scope(FS_PLUGIN);
  std::vector<const CommandScope*> scopes = scopes_of(admission, global);
  std::filesystem::path target = resolved(path);
  if (scopes.empty()) return target;

  PathResolver folders = app.path();
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  // False when a denied value cannot be expanded: it would deny nothing, so nothing passes.
  auto collect = [&](const std::vector<Json>& values, std::vector<std::string>& out, bool denying) {
    for (const Json& value : values) {
      const Json& pattern = member(value, "path");
      if (!pattern.is_string()) continue;
      auto expanded = folders.expand_variables(pattern.get<std::string>());
      if (!expanded) {
        if (denying) return false;
        // An allowed value that cannot be expanded is dropped, which can only narrow what passes.
        continue;
      }
      out.push_back(std::move(*expanded));
    }
    return true;
  };
  for (const CommandScope* scope : scopes) {
    if (!collect(scope->allow, allow, false) || !collect(scope->deny, deny, true)) {
      return tl::unexpected(forbidden(path));
    }
  }
  // What the user handed over at run time passes as well, unless a denied value covers it.
  for (std::string& granted : app.fs_scope_grants().allowed_patterns()) {
    allow.push_back(std::move(granted));
  }
  FsScope checker(std::move(allow), std::move(deny));
  // The resolved path is tested, while the error names the path as the caller gave it.
  if (!checker.is_allowed(target)) return tl::unexpected(forbidden(path));
  return target;
}

}  // namespace orvik::framework::plugins
