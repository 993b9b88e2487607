/*
 * Works out per-user folders on demand and expands path patterns that begin with one of their
 * names. Most folder methods ask the base layer for a folder, turn an empty answer into an error
 * text and append the identifier; the expansion then calls those same methods through a table.
 * Failures travel back as text in the result, and a later step such as appending a name runs on
 * success only.
 */
#include "framework/paths.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <system_error>

#include "base/fs.hpp"

namespace orvik::framework {

namespace {

using PathResult = tl::expected<std::filesystem::path, std::string>;

// The emptiness test has to come before a name is appended: an empty path joined with "app" is the
// relative path "app", which would point into the working directory.
PathResult known(std::filesystem::path folder, std::string_view what) {
  if (folder.empty()) return tl::unexpected(fmt::format("cannot resolve the {} folder", what));
  return folder;
}

}  // namespace

PathResult PathResolver::app_config_dir() const {
  return known(base::config_home(), "configuration").map([this](auto p) {
    return p / identifier_;
  });
}

PathResult PathResolver::app_data_dir() const {
  return known(base::data_home(), "data").map([this](auto p) { return p / identifier_; });
}

PathResult PathResolver::app_local_data_dir() const { return app_data_dir(); }

PathResult PathResolver::app_cache_dir() const {
  return known(base::cache_home(), "cache").map([this](auto p) { return p / identifier_; });
}

// A failure here still names the data folder, since map passes the error on untouched.
PathResult PathResolver::app_log_dir() const {
  return app_local_data_dir().map([](auto p) { return p / "logs"; });
}

PathResult PathResolver::home_dir() const { return known(base::home_dir(), "home"); }

PathResult PathResolver::download_dir() const {
  return known(base::user_dir("DOWNLOAD"), "downloads");
}

PathResult PathResolver::resource_dir() const {
  std::error_code ec;
  // The error_code overload returns a failed read as a value where the other overload would throw.
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return tl::unexpected(fmt::format("cannot resolve the executable: {}", ec.message()));
  return exe.parent_path();
}

PathResult PathResolver::temp_dir() const { return known(base::temp_dir(), "temporary"); }

tl::expected<std::string, std::string> PathResolver::expand_variables(
    std::string_view pattern) const {
  struct Variable {
    std::string_view name;
    // A member pointer, so that only the folder of the matching variable is resolved.
    PathResult (PathResolver::*folder)() const;
  };
  static constexpr Variable VARIABLES[] = {
      {"$APPLOCALDATA", &PathResolver::app_local_data_dir},
      {"$APPCONFIG", &PathResolver::app_config_dir},
      {"$APPCACHE", &PathResolver::app_cache_dir},
      {"$APPDATA", &PathResolver::app_data_dir},
      {"$APPLOG", &PathResolver::app_log_dir},
      {"$DOWNLOAD", &PathResolver::download_dir},
      {"$RESOURCE", &PathResolver::resource_dir},
      {"$HOME", &PathResolver::home_dir},
      {"$TEMP", &PathResolver::temp_dir},
  };
  if (pattern.empty() || pattern.front() != '$') return std::string(pattern);
  for (const Variable& variable : VARIABLES) {
    if (pattern.rfind(variable.name, 0) != 0) continue;
    std::string_view rest = pattern.substr(variable.name.size());
    // The name must end at a slash or at the end of the pattern. "$HOMEPAGE/x" begins with "$HOME"
    // but leaves "PAGE/x", so it is passed over and ends as an unknown variable.
    if (!rest.empty() && rest.front() != '/') continue;
    PathResult folder = (this->*variable.folder)();
    if (!folder) return tl::unexpected(folder.error());
    // Joined as text because the rest begins with "/": the path operator would take it as absolute
    // and drop the folder.
    return folder->string() + std::string(rest);
  }
  return tl::unexpected(fmt::format("unknown path variable in `{}`", pattern));
}

std::vector<std::string> process_args() {
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  while (start < all.size()) {
    // Arguments end with a NUL byte, so "a\0\0b\0" gives "a", "" and "b". The last NUL adds no
    // empty argument because start has then reached the size.
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

}  // namespace orvik::framework
