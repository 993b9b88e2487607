/*
 * Decides whether a file-system path is allowed, by matching it against lists of glob patterns.
 * Patterns and paths go through the same resolution of links and "..", patterns when they are
 * added and paths when they are checked, so the two can be compared as text. Matching then works
 * on lists of components, with one routine for whole components and another for the characters
 * within one. The lists are guarded by a mutex, taken after the file-system work is done.
 */
#include "framework/scope.hpp"

#include <system_error>

namespace orvik::framework {

namespace {

// Empty parts are dropped, so "/a//b/" and "a/b" give the same list and "/" gives an empty one.
// The parts are views into the argument, which must outlive them.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    auto slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    if (!part.empty()) parts.push_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

// One component against one pattern component with "*", "?" and "\" escapes.
bool component_matches(std::string_view pattern, std::string_view text) {
  // A mismatch goes back to the latest star and lets it take one more character. For "a*c" against
  // "abcc" the star first takes nothing, then "b", then "bc", after which the final "c" matches.
  // Remembering one star is enough, as an earlier one never needs to take more.
  size_t p = 0;
  size_t t = 0;
  size_t star = std::string_view::npos;
  size_t resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
      continue;
    }
    if (p < pattern.size()) {
      // A backslash at the very end has nothing to escape and stands for itself.
      bool escaped = pattern[p] == '\\' && p + 1 < pattern.size();
      char want = escaped ? pattern[p + 1] : pattern[p];
      if ((!escaped && want == '?') || want == text[t]) {
        p += escaped ? 2 : 1;
        ++t;
        continue;
      }
    }
    if (star == std::string_view::npos) return false;
    p = star + 1;
    t = ++resume;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool match_from(const std::vector<std::string_view>& pattern, size_t p,
                const std::vector<std::string_view>& path, size_t t) {
  if (p == pattern.size()) return t == path.size();
  // Only a component that is exactly "**" spans folders; within a longer component the stars stay
  // inside that component.
  if (pattern[p] == "**") {
    for (size_t skip = t; skip <= path.size(); ++skip) {
      if (match_from(pattern, p + 1, path, skip)) return true;
    }
    return false;
  }
  return t < path.size() && component_matches(pattern[p], path[t]) &&
         match_from(pattern, p + 1, path, t + 1);
}

bool has_glob(std::string_view component) {
  for (size_t i = 0; i < component.size(); ++i) {
    if (component[i] == '\\') {
      // Steps over the escaped character, so "a\*b" counts as literal.
      ++i;
    } else if (component[i] == '*' || component[i] == '?') {
      return true;
    }
  }
  return false;
}

std::string unescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) ++i;
    out.push_back(text[i]);
  }
  return out;
}

// Absolute, normal, with symbolic links of the existing part resolved.
std::string resolved(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) absolute = path;
  // weakly_canonical accepts a path whose last parts do not exist yet. If it fails, the path is
  // only normalised as text, without following links.
  std::filesystem::path canonical = std::filesystem::weakly_canonical(absolute, ec);
  std::string text = (ec ? absolute.lexically_normal() : canonical).string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// The pattern with its literal leading folders resolved like the paths it is matched against.
std::string resolve_pattern(std::string_view pattern) {
  auto parts = components(pattern);
  size_t literal = 0;
  while (literal < parts.size() && !has_glob(parts[literal])) ++literal;
  std::string prefix;
  for (size_t i = 0; i < literal; ++i) prefix += "/" + unescape(parts[i]);
  std::string out = escape_path_pattern(resolved(prefix.empty() ? "/" : prefix));
  for (size_t i = literal; i < parts.size(); ++i) {
    // The root already ends in a slash and gets no second one.
    if (out.empty() || out.back() != '/') out += "/";
    out += parts[i];
  }
  return out;
}

}  // namespace

bool path_pattern_matches(std::string_view pattern, std::string_view path) {
  return match_from(components(pattern), 0, components(path), 0);
}

std::string escape_path_pattern(std::string_view path) {
  std::string out;
  for (char c : path) {
    if (c == '*' || c == '?' || c == '\\' || c == '[' || c == ']') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

FsScope::FsScope(std::vector<std::string> allow, std::vector<std::string> deny) {
  for (auto& pattern : allow) allow_pattern(std::move(pattern));
  for (auto& pattern : deny) deny_pattern(std::move(pattern));
}

void FsScope::allow_pattern(std::string pattern) {
  // Links are followed once, when the pattern is added; a link changed later does not alter the
  // stored pattern.
  std::string resolved_pattern = resolve_pattern(pattern);
  std::lock_guard lock(mu_);
  allow_.push_back(std::move(resolved_pattern));
}

void FsScope::deny_pattern(std::string pattern) {
  std::string resolved_pattern = resolve_pattern(pattern);
  std::lock_guard lock(mu_);
  deny_.push_back(std::move(resolved_pattern));
}

void FsScope::allow_file(const std::filesystem::path& file) {
  std::string pattern = escape_path_pattern(resolved(file));
  std::lock_guard lock(mu_);
  allow_.push_back(std::move(pattern));
}

void FsScope::allow_directory(const std::filesystem::path& dir, bool recursive) {
  std::string base = escape_path_pattern(resolved(dir));
  std::lock_guard lock(mu_);
  allow_.push_back(base);
  allow_.push_back(base + (recursive ? "/**" : "/*"));
}

void FsScope::forbid_file(const std::filesystem::path& file) {
  std::string pattern = escape_path_pattern(resolved(file));
  std::lock_guard lock(mu_);
  deny_.push_back(std::move(pattern));
}

bool FsScope::is_allowed(const std::filesystem::path& path) const {
  std::string target = resolved(path);
  std::lock_guard lock(mu_);
  // Denied patterns are tested first, so they win whatever the order in which patterns were added.
  // With no allowed pattern every path is refused.
  for (const std::string& pattern : deny_) {
    if (path_pattern_matches(pattern, target)) return false;
  }
  for (const std::string& pattern : allow_) {
    if (path_pattern_matches(pattern, target)) return true;
  }
  return false;
}

std::vector<std::string> FsScope::allowed_patterns() const {
  std::lock_guard lock(mu_);
  // Returns a copy in resolved, escaped form, which can differ from the text that was passed in.
  return allow_;
}

}  // namespace orvik::framework
