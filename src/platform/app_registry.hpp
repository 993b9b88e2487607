#pragma once
// What the machine says about installed applications: the launch command registered for a URL
// scheme, the installed-program entries, and the executables that run now. On Windows these are
// the protocol-handler keys, the Uninstall keys and the process list; here the scheme handler
// comes from the desktop entries of the XDG MIME associations, the installed-program entries
// are the records of this platform's per-user installer (platform/installer.hpp: product name,
// publisher and version of each application it installed), and the process list is read from
// /proc (each executable as the kernel resolved it).
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::platform {

struct UninstallEntry {
  std::string display_name;
  std::optional<std::string> publisher;
  std::optional<std::string> display_version;

  bool operator==(const UninstallEntry&) const = default;
};

class AppRegistry {
 public:
  virtual ~AppRegistry() = default;
  // The launch command of the scheme's handler, or nothing.
  virtual std::optional<std::string> protocol_handler_command(std::string_view scheme) const = 0;
  // Every entry, machine-wide ones first.
  virtual std::vector<UninstallEntry> uninstall_entries() const = 0;
  // The executable path of every process whose path can be read.
  virtual std::vector<std::string> running_executables() const = 0;
};

// `apps_root`: where the installer keeps its records.
std::shared_ptr<AppRegistry> linux_app_registry(std::filesystem::path apps_root);
// The same on this user's applications folder (default_apps_root()).
std::shared_ptr<AppRegistry> linux_app_registry();

}  // namespace orvik::platform
