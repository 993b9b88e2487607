#include "agent/common/paths.hpp"

#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>

#include "agent/common/launcher_overrides.hpp"
#include "base/fixed_file.hpp"
#include "base/fs.hpp"
#include "base/json_reader.hpp"
#include "base/path_text.hpp"
#include "base/proxy_env.hpp"
#include "base/text.hpp"

namespace orvik::agent::common {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 5> kBrandFolders = {".zandrel", ".zandrelbeta", ".greyfinch",
                                                           ".tolvane", ".vesk"};
constexpr std::array<std::string_view, 3> kGenericRuntimeNames = {"bun", "node", "orvik"};

// A variable that is set and valid UTF-8, as it is.
std::optional<std::string> env_text(const char* name) {
  auto v = base::process_env_var(name);
  if (!v || !base::is_valid_utf8(*v)) return std::nullopt;
  return v;
}

std::optional<std::string> orvik_home() {
  auto v = env_text("ORVIK_HOME");
  if (!v || v->empty()) return std::nullopt;
  return v;
}

// Full lower-casing maps only ASCII letters and the Kelvin sign onto ASCII, so comparing with
// the all-ASCII runtime names needs nothing more.
bool lower_equals_ascii(std::string_view text, std::string_view lower) {
  std::size_t i = 0;
  for (char want : lower) {
    if (i >= text.size()) return false;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      const char l = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : static_cast<char>(c);
      if (l != want) return false;
      ++i;
    } else if (text.substr(i, 3) == "\xe2\x84\xaa" && want == 'k') {  // U+212A KELVIN SIGN
      i += 3;
    } else {
      return false;
    }
  }
  return i == text.size();
}

std::optional<AppSelector> read_selector_file(const fs::path& file) {
  auto text = base::read_fixed_file(file);
  if (!text || !base::is_valid_utf8(*text)) return std::nullopt;
  auto node = base::json::parse(*text);
  if (!node || !node->is_object() || !base::json::detail::check_depth(*node)) return std::nullopt;
  auto member = [&](std::string_view key) -> std::optional<std::string> {
    const base::json::Node* v = node->find(key);  // a repeated key keeps its last value
    if (v == nullptr || !v->is_string()) return std::nullopt;
    std::string trimmed = base::trim_text(v->as_string());
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
  };
  AppSelector selector{member("configDir"), member("appUrl"), member("appName")};
  // A folder text holding U+0000 names no folder: it counts as not given.
  if (selector.config_dir && !base::is_path_text(*selector.config_dir)) {
    selector.config_dir.reset();
  }
  if (selector.config_dir) selector.config_dir = resolve_against_cwd(*selector.config_dir);
  return selector;
}

// Components as the platform's path library splits them: the root, then the names; empty names
// and "." inside the path are dropped, a leading "." of a relative path is kept.
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  if (!path.empty() && path[0] == '/') {
    out.push_back("/");
    i = 1;
  }
  bool first = true;
  while (i <= path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view name = path.substr(i, end - i);
    if (!name.empty() && !(name == "." && !(first && out.empty()))) out.push_back(name);
    first = false;
    i = end + 1;
  }
  return out;
}

}  // namespace

fs::path agent_home_dir() {
  fs::path home = base::home_dir();
  return home.empty() ? fs::path(".") : home;
}

std::string resolve_against_cwd(std::string_view path) {
  std::string joined(path);
  if (path.empty() || path[0] != '/') {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (!ec && !cwd.empty()) joined = (cwd / fs::path(std::string(path))).string();
  }
  return base::normalize_path(joined);
}

bool path_is_within(std::string_view folder, std::string_view path) {
  if (!base::is_path_text(folder) || !base::is_path_text(path)) return false;
  const std::string f = resolve_against_cwd(folder);
  const std::string p = resolve_against_cwd(path);
  // Both are normal (no empty, "." or ".." name): the folder's names begin the path's names
  // when its text, without the root, begins the path's and ends at a name's end.
  std::string_view fn = f, pn = p;
  if (fn.starts_with('/')) fn.remove_prefix(1);
  if (pn.starts_with('/')) pn.remove_prefix(1);
  return fn.empty() || (pn.starts_with(fn) && (pn.size() == fn.size() || pn[fn.size()] == '/'));
}

tl::expected<std::string, int> real_path(std::string_view path) {
  // realpath would resolve only the text before a NUL.
  if (!base::is_path_text(path)) return tl::unexpected(EINVAL);
  const std::string copy(path);
  std::unique_ptr<char, decltype(&::free)> real(::realpath(copy.c_str(), nullptr), &::free);
  if (!real) return tl::unexpected(errno);
  return base::sanitize_utf8(real.get());
}

std::string real_or_nearest(std::string_view path) {
  const std::string absolute = resolve_against_cwd(path);
  // One buffer cut back to each parent in turn (the text is normal: its parent ends at its last
  // "/"), and realpath writing into one of ours: every tool call's path checks walk several.
  std::string probe = absolute;
  char real[PATH_MAX];
  for (;;) {
    std::optional<std::string> found;
    // realpath would resolve only the text before a NUL.
    if (base::is_path_text(probe)) {
      if (::realpath(probe.c_str(), real) != nullptr) {
        found = base::sanitize_utf8(real);
      } else if (errno == ENAMETOOLONG) {
        if (auto longer = real_path(probe)) found = std::move(*longer);
      }
    }
    if (found) {
      if (probe.size() >= absolute.size()) return std::move(*found);
      found->append("/").append(std::string_view(absolute).substr(probe.size()));
      return base::normalize_path(*found);
    }
    const std::size_t slash = probe.rfind('/');
    if (probe == "/" || slash == std::string::npos) return absolute;
    probe.resize(slash == 0 ? 1 : slash);
  }
}

bool is_within_workspace_real(std::string_view workspace_root, std::string_view path) {
  if (!base::is_path_text(workspace_root) || !base::is_path_text(path)) return false;
  return path_is_within(real_or_nearest(workspace_root), real_or_nearest(path));
}

std::vector<fs::path> brand_config_dirs(const fs::path& home,
                                        const std::optional<std::string>& brand) {
  // Built and compared as text: every name is a single component, so equal texts are equal
  // paths, and path arithmetic allocates for each step.
  std::string prefix = home.native();
  if (!prefix.empty() && prefix.back() != '/') prefix += '/';
  auto folder_of = [&prefix](std::string_view name) {
    std::string dir;
    dir.reserve(prefix.size() + name.size() + 6);
    dir.append(prefix).append(name).append("/agent");
    return dir;
  };
  std::vector<fs::path> out;
  out.reserve(kBrandFolders.size() + 1);
  if (brand) out.emplace_back(folder_of("." + *brand));
  for (std::string_view folder : kBrandFolders) {
    std::string candidate = folder_of(folder);
    if (std::none_of(out.begin(), out.end(),
                     [&candidate](const fs::path& p) { return p.native() == candidate; })) {
      out.emplace_back(std::move(candidate));
    }
  }
  return out;
}

std::vector<fs::path> agent_config_dir() {
  if (auto overrides = launcher_overrides(); overrides.config_dir) return {*overrides.config_dir};
  if (auto dir = env_text("ORVIK_CONFIG_DIR")) return {fs::path(*dir)};
  if (auto selector = read_active_profile(); selector && selector->config_dir) {
    return {fs::path(*selector->config_dir)};
  }
  return brand_config_dirs(agent_home_dir(), brand_from_executable_name());
}

std::optional<AppSelector> read_active_profile() {
  const auto home = orvik_home();
  const fs::path folder = home ? fs::path(resolve_against_cwd(*home)) : agent_home_dir() / ".orvik";
  return read_selector_file(folder / "active.json");
}

std::optional<std::string> brand_from_program_path(std::string_view program) {
  // The last component, as the platform's path library names it ("a/b/" gives "b").
  while (program.size() > 1 && program.back() == '/') program.remove_suffix(1);
  const std::size_t slash = program.rfind('/');
  std::string_view name = slash == std::string_view::npos ? program : program.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  const std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
  std::string stem = base::sanitize_utf8(name);
  if (stem.empty()) return std::nullopt;
  for (std::string_view generic : kGenericRuntimeNames) {
    if (lower_equals_ascii(stem, generic)) return std::nullopt;
  }
  return stem;
}

std::optional<std::string> brand_from_executable_name() {
  // The first argument the process was started with, as /proc keeps it; it does not change, and
  // every path check of a tool call asks for it.
  static const std::optional<std::string> brand = []() -> std::optional<std::string> {
    auto cmdline = base::read_file("/proc/self/cmdline");
    if (!cmdline || cmdline->empty()) return std::nullopt;
    const std::size_t nul = cmdline->find('\0');
    return brand_from_program_path(std::string_view(*cmdline).substr(0, nul));
  }();
  return brand;
}

fs::path agent_harness_dir() {
  if (auto home = orvik_home()) return fs::path(*home);
  return agent_home_dir() / ".zandrel" / "harness";
}

std::string relative_slash_path(const fs::path& base, const fs::path& target) {
  const auto b = path_components(base.native());
  const auto t = path_components(target.native());
  std::size_t shared = 0;
  while (shared < b.size() && shared < t.size() && b[shared] == t[shared]) ++shared;
  std::string out;
  auto append = [&out](std::string_view part) {
    if (!out.empty()) out += '/';
    out += part;
  };
  for (std::size_t i = shared; i < b.size(); ++i) append("..");
  for (std::size_t i = shared; i < t.size(); ++i) append(t[i]);
  return out;
}

std::optional<std::string> first_set_env_var(std::span<const std::string_view>& names) {
  while (!names.empty()) {
    const std::string name(names.front());
    names = names.subspan(1);
    auto value = env_text(name.c_str());
    if (!value) continue;
    std::string trimmed = base::trim_text(*value);
    if (!trimmed.empty()) return trimmed;
  }
  return std::nullopt;
}

}  // namespace orvik::agent::common
