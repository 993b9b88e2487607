#pragma once
// Per-user installs of the suite's applications. This platform has no Windows Installer: an
// application's package is a tar archive of its program folder, and each version is put beside
// the others and started through a link that one rename switches (base/install_layout.hpp):
//
//   <apps root>/<identifier>/versions/<version>-<6 random>/   one folder per installed version
//   <apps root>/<identifier>/current  -> versions/...          the version that starts
//   <apps root>/<identifier>/previous -> versions/...          the one before, kept for rollback
//   <apps root>/<identifier>.json                              what was installed (the record)
//   $XDG_DATA_HOME/applications/<identifier>.desktop           its launcher and its URL scheme
//
// Nothing of a version that may run is ever written: a new version goes to a new folder, and
// `current` changes by renaming a new link over it, so a failed install leaves the installed
// versions as they were. Versions other than the current one, the previous one and the running
// program's are removed after a switch.
//
// The package (plain, gzip, xz or zstd tar): one top-level folder whose name begins with the
// product name and "_", ignoring ASCII case (Example_2.1.0_x86_64/), holding the program and
// its files: folders, regular files and symbolic links that stay inside the folder, nothing else.
#include <tl/expected.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::platform {

// The applications' folder of this user: $XDG_DATA_HOME/zandrel/apps.
std::filesystem::path default_apps_root();

// The application a package is installed as.
struct InstallTarget {
  std::string identifier;    // the bundle identifier: its folder and record
  std::string product_name;  // the name its package's folder begins with
  std::string publisher;     // what the record names as its maker
  std::string scheme;        // its URL scheme; empty: none
  std::string program;       // the file name of the program in its folder
};

struct InstallError {
  enum class Kind {
    Busy,              // another install of the application runs
    IdentityMismatch,  // the package is not the application's
    Failed,
  };
  Kind kind = Kind::Failed;
  std::string text;
};

struct Installed {
  std::filesystem::path folder;   // the new version's folder
  std::filesystem::path program;  // the program through the `current` link
};

// Installs the package read from `package_fd` (from its start) as `version` of `target` and
// switches `current` to it. `running_program` (may be empty) is kept whatever happens. Blocking.
tl::expected<Installed, InstallError> install_package(const std::filesystem::path& apps_root,
                                                      int package_fd, const InstallTarget& target,
                                                      std::string_view version,
                                                      const std::filesystem::path& running_program);

// The package's one folder, read from `package_fd` (from its start), unpacked into `folder` (an
// empty folder): the step of install_package that reads the package.
tl::expected<void, InstallError> unpack_package(int package_fd, const std::filesystem::path& folder,
                                                std::string_view product_name);

// What the installer recorded of one application.
struct InstallRecord {
  std::string identifier;
  std::string product_name;
  std::string publisher;
  std::string version;
  std::string scheme;
  std::string program;
  std::filesystem::path executable;  // the program through the `current` link
};

// Every record under `apps_root`, by file name; unreadable ones are left out.
std::vector<InstallRecord> installed_apps(const std::filesystem::path& apps_root);

}  // namespace orvik::platform
