/*
 * Rewrites an executable's path to run through the current link when that link leads to the
 * executable's own version folder, and otherwise returns it unchanged.
 */
#include "base/install_layout.hpp"

#include <system_error>

namespace orvik::base {

namespace fs = std::filesystem;

fs::path launch_path(const fs::path& executable) {
  const fs::path folder = executable.parent_path();
  const fs::path versions = folder.parent_path();
  if (executable.filename().empty() || versions.filename() != INSTALL_VERSIONS_FOLDER) {
    return executable;
  }
  const fs::path current = versions.parent_path() / INSTALL_CURRENT_LINK;
  std::error_code ec;
  // A program still running from versions/1 after current moved to versions/2 keeps its full path;
  // a failed lookup counts as no match.
  if (!fs::is_symlink(fs::symlink_status(current, ec)) || !fs::equivalent(current, folder, ec)) {
    return executable;
  }
  return current / executable.filename();
}

fs::path own_launch_path() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return launch_path(self);
}

}  // namespace orvik::base
