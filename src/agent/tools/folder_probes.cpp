#include "agent/tools/folder_probes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "agent/common/paths.hpp"
#include "agent/tools/workspace.hpp"
#include "base/crypto.hpp"
#include "base/proxy_env.hpp"
#include "base/text.hpp"

namespace orvik::agent::tools {

FolderAccess probe_dir_writable(std::string_view folder) {
  const std::string dir(folder);
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return {};
  ::closedir(listing);
  const std::string probe =
      dir + "/.orvik-access-check-" + std::to_string(::getpid()) + "-" + base::uuid_v4_simple();
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  const bool created = fd >= 0;
  if (created) ::close(fd);
  ::unlink(probe.c_str());
  return {true, created};
}

bool flatpak_folder_outside_home(std::string_view folder) {
  if (!base::process_env_var("FLATPAK_ID")) return false;
  const std::string home =
      resolve_path(std::nullopt, base::sanitize_utf8(common::agent_home_dir().string()));
  auto folder_real = real_path(folder);
  const std::string target =
      folder_real ? *folder_real : resolve_path(std::nullopt, base::sanitize_utf8(folder));
  auto home_real = real_path(home);
  return !path_is_within(home_real ? *home_real : home, target);
}

}  // namespace orvik::agent::tools
