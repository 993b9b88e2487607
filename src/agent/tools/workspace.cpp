#include "agent/tools/workspace.hpp"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include "agent/common/launcher_overrides.hpp"
#include "agent/common/paths.hpp"
#include "agent/common/regex.hpp"
#include "agent/common/shown_names.hpp"
#include "agent/tools/tool_conventions.hpp"
#include "base/path_bytes.hpp"
#include "base/path_text.hpp"
#include "base/proxy_env.hpp"
#include "base/text.hpp"

namespace orvik::agent::tools {

namespace {

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    if (end > i) out.push_back(path.substr(i, end - i));
    i = end + 1;
  }
  return out;
}

std::string process_cwd() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

bool is_absolute(std::string_view path) { return !path.empty() && path[0] == '/'; }

std::string join(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out(a);
  if (out.back() != '/') out += '/';
  out += b;
  return out;
}

struct ControlFolder {
  std::string path;
  bool holds_sessions = false;
};

// The CA bundles are the roots the agent's own HTTP client trusts.
constexpr std::array<std::string_view, 6> kControlNames = {
    "allowlist.json", "settings.json",         "ssh.json",
    "active.json",    "trusted-ca-bundle.pem", "system-ca-bundle.pem"};

std::vector<ControlFolder> control_folders() {
  std::vector<ControlFolder> out;
  auto add = [&](const std::filesystem::path& dir, bool sessions) {
    if (dir.empty()) return;
    const std::string lexical = common::resolve_against_cwd(dir.string());
    // Without a chosen folder the configuration folders are the brand folders listed below:
    // each is resolved once.
    for (const ControlFolder& known : out) {
      if (known.path == lexical && known.holds_sessions == sessions) return;
    }
    out.push_back({lexical, sessions});
    const std::string real = real_or_nearest(lexical);
    if (real != lexical) out.push_back({real, sessions});
  };
  for (const auto& dir : common::agent_config_dir()) add(dir, false);
  for (const auto& dir :
       common::brand_config_dirs(common::agent_home_dir(), common::brand_from_executable_name())) {
    add(dir, false);
  }
  add(common::agent_harness_dir(), true);
  // The app selector's folder: $ORVIK_HOME when set and not empty, else ~/.orvik.
  const auto home = base::process_env_var("ORVIK_HOME");
  add(home && !home->empty() ? std::filesystem::path(*home) : common::agent_home_dir() / ".orvik",
      false);
  return out;
}

bool matches_control_folder(std::string_view path, const ControlFolder& folder) {
  if (!path_is_within(folder.path, path) || path.size() == folder.path.size()) return false;
  const auto parts = components(path);
  const auto base_parts = components(folder.path);
  for (std::string_view name : kControlNames) {
    if (parts.back() == name) return true;
  }
  if (folder.holds_sessions) {
    for (size_t i = base_parts.size(); i < parts.size(); ++i) {
      if (parts[i] == "sessions") return true;
    }
  }
  return false;
}

}  // namespace

namespace {

// resolve_path keeping bytes that are not UTF-8: the path still names the file.
std::string resolve_path_bytes(std::string_view base, std::string_view path) {
  if (is_absolute(path)) return base::normalize_path_bytes(path);
  const std::string joined =
      is_absolute(base) ? join(base, path) : join(join(process_cwd(), base), path);
  return base::normalize_path_bytes(joined);
}

}  // namespace

std::string resolve_path(const std::optional<std::string>& base, std::string_view path) {
  std::string out = resolve_path_bytes(base.value_or(""), path);
  return base::is_valid_utf8(out) ? out : base::sanitize_utf8(out);
}

std::string real_workspace_root(std::string_view workspace_root) {
  const std::string root = resolve_path(std::nullopt, workspace_root);
  return real_path(root).value_or(root);
}

namespace {

// A path that display_path leaves as it is and that lower-cases byte by byte: ASCII, no
// backslash, no empty, "." or ".." component but for the root's and a trailing "/". Nearly
// every path a walk asks about is one.
bool is_plain_normal_path(std::string_view path) {
  if (!base::is_ascii(path)) return false;
  // The length of the component so far, and whether it is all dots.
  std::size_t length = 0;
  bool dots = true;
  for (std::size_t i = !path.empty() && path.front() == '/' ? 1 : 0; i <= path.size(); ++i) {
    const char c = i < path.size() ? path[i] : '/';
    if (c == '\\') return false;
    if (c != '/') {
      ++length;
      dots = dots && c == '.';
      continue;
    }
    // An empty component is one only before a real "/": at the end it is a trailing "/".
    if ((length == 0 && i < path.size()) || (dots && (length == 1 || length == 2))) return false;
    length = 0;
    dots = true;
  }
  return true;
}

}  // namespace

bool is_credential_path(std::string_view path) {
  // A backslash is an ordinary name character on Linux; splitting at it as well only blocks
  // more, never less. Every walk asks this of every entry: a plain path (nearly all) skips the
  // normalisation and ICU, to the same text.
  std::string lower;
  if (is_plain_normal_path(path)) {
    lower = base::ascii_lower(path);
  } else {
    std::string normalized = base::display_path(path);
    lower = base::is_ascii(normalized) ? base::ascii_lower(normalized)
                                       : base::full_lower_case(normalized);
  }
  const std::string_view text = lower;
  std::size_t name_start = text.size();
  while (name_start > 0 && text[name_start - 1] != '/' && text[name_start - 1] != '\\') {
    --name_start;
  }
  const std::string_view name = text.substr(name_start);
  for (std::string_view sample :
       {".env.sample", ".env.example", ".env.template", ".env.defaults"}) {
    if (name == sample) return false;
  }
  if (name == ".env" || name.starts_with(".env.")) return true;
  for (std::string_view file :
       {".pypirc", ".npmrc", ".netrc", "credentials", "credentials.json", "secrets.json"}) {
    if (name == file) return true;
  }
  if (common::fixed_regex(common::FixedPattern::PrivateKeyFileName).is_match(name) ||
      common::fixed_regex(common::FixedPattern::KeyCertExtension).is_match(name)) {
    return true;
  }
  std::string_view previous;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '/' && text[i] != '\\') continue;
    const std::string_view p = text.substr(start, i - start);
    if (p == ".ssh" || p == ".aws" || p == ".azure" || p == ".gnupg") return true;
    if (p == "gcloud" && start > 0 && previous == ".config") return true;
    previous = p;
    start = i + 1;
  }
  return false;
}

bool is_agent_control_path(std::string_view path) {
  const std::string p = base::normalize_path(path);
  if (p.empty()) return false;
  auto names_file = [&p](const std::filesystem::path& file) {
    const std::string lexical = common::resolve_against_cwd(file.string());
    return p == lexical || p == real_or_nearest(lexical);
  };
  if (auto file = common::launcher_overrides().ssh_config_path; file && names_file(*file)) {
    return true;
  }
  for (const auto& file : common::program_settings_files()) {
    if (names_file(file)) return true;
  }
  for (const ControlFolder& folder : control_folders()) {
    if (matches_control_folder(p, folder)) return true;
  }
  return false;
}

bool is_denied_path(std::string_view path) {
  return is_credential_path(path) || is_agent_control_path(path);
}

tl::expected<std::string, std::string> resolve_workspace_path(std::string_view path,
                                                              std::string_view cwd,
                                                              std::string_view workspace_root,
                                                              const PathGuardOptions& options) {
  // Checked before anything else: every check below reads the whole text, while the system
  // calls that follow would stop at the NUL.
  for (const auto& [text, argument] : {std::pair{path, "path"}, std::pair{cwd, "cwd"},
                                       std::pair{workspace_root, "workspace_root"}}) {
    if (auto checked = base::check_path_text(text, argument); !checked) {
      return tl::unexpected(std::move(checked.error()));
    }
  }
  std::string requested = trim_white(path);
  if (requested.empty()) {
    if (options.default_path && !options.default_path->empty()) {
      requested = *options.default_path;
    } else {
      return tl::unexpected(std::string(kEmptyPathText));
    }
  }
  auto fail = [&](std::string_view text) { return tl::unexpected(std::string(text) + requested); };

  const std::string root = resolve_path(std::nullopt, workspace_root);
  // A name the listings showed quoted is the file they listed, unless only the path as written
  // exists. Every check below looks at the file that will be used.
  std::string resolved = resolve_path_bytes(cwd, requested);
  if (auto decoded = common::read_shown_path(requested)) {
    std::string meant = resolve_path_bytes(cwd, *decoded);
    struct stat st {};
    if (::lstat(meant.c_str(), &st) == 0 || ::lstat(resolved.c_str(), &st) != 0) {
      resolved = std::move(meant);
    }
  }
  const std::string real_root = real_workspace_root(workspace_root);
  // Inside as written, against the root as given or its real location, or inside by where it
  // really is: a working directory reached through the real path of a linked workspace (or
  // through a link to it) names the workspace all the same. What lies inside as written but
  // really elsewhere is refused below as a link escape.
  if (!path_is_within(root, resolved) && !path_is_within(real_root, resolved) &&
      !path_is_within(real_root, real_or_nearest(resolved))) {
    return fail(kOutsideWorkspaceText);
  }
  if (is_denied_path(resolved)) return fail(kCredentialText);

  if (!options.allow_missing) {
    auto real = real_path(resolved);
    if (!real) return tl::unexpected(node_style_io_error(real.error(), "realpath", resolved));
    if (!path_is_within(real_root, *real)) return fail(kSymlinkEscapeText);
    if (is_denied_path(*real)) return fail(kCredentialText);
    return resolved;
  }

  // The nearest ancestor that exists; a dangling link counts as existing (and then fails to
  // resolve below).
  std::string ancestor = resolved;
  for (;;) {
    struct stat st {};
    if (::lstat(ancestor.c_str(), &st) == 0) break;
    std::string parent = base::parent_directory_bytes(ancestor);
    if (parent == ancestor || parent.empty()) break;
    ancestor = parent;
  }
  auto real_ancestor = real_path(ancestor);
  if (!real_ancestor || !path_is_within(real_root, *real_ancestor)) return fail(kSymlinkEscapeText);
  const std::string real_target =
      ancestor.size() >= resolved.size()
          ? *real_ancestor
          : base::normalize_path(join(*real_ancestor, resolved.substr(ancestor.size())));
  if (is_denied_path(real_target)) return fail(kCredentialText);
  return resolved;
}

}  // namespace orvik::agent::tools
