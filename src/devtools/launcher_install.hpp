#pragma once
// The two terminal launchers the desktop installs for the user: the Zandrel terminal command
// `zandrel` and the Orvik agent runtime `orvik`, copied from the application's resources into
// the user's own bin folder, ~/.local/bin, with their provider configuration, and for the
// runtime the app selector ~/.orvik/active.json. When that folder is not on the desktop's PATH,
// the user's shell profile gets one marked line that puts it there (what the user Path entry is
// elsewhere); the uninstall of the last launcher in the folder takes the line out again. An
// install answers onPath false, saying what to do, when the user's shell reads no such profile.
#include <tl/expected.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_fwd.hpp"

namespace orvik::devtools {

using ResourceDir = tl::expected<std::filesystem::path, std::string>;

inline constexpr std::string_view kInstallNeedsLogin =
    "Missing the kelvo address or login token. Sign in first.";
// The end of every profile line the installs write; only such lines are ever changed.
inline constexpr std::string_view kProfileLineMarker = "# added by Zandrel";

struct InstallResult {
  bool ok = true;
  std::string command;
  std::string installed_path;
  std::string config_dir;
  bool on_path = true;
  std::string message;

  base::OrderedJson to_json() const;  // ok, command, installedPath, configDir, onPath, message
};

struct InstallStatus {
  std::string command;
  bool available = false;
  bool installed = false;
  std::optional<std::string> installed_path;
  bool config_exists = false;

  // command, available, installed, installedPath, configExists
  base::OrderedJson to_json() const;
};

// One installable launcher.
struct InstallTarget {
  std::string_view label;       // names it in the copy error
  std::string_view executable;  // its file name in the bin folder, and the command to type
  // After a successful copy, with the installed path.
  tl::expected<void, std::string> (*post_install)(const std::filesystem::path&) = nullptr;
  // After the executable was removed.
  void (*cleanup)() = nullptr;
};

const InstallTarget& cli_target();
const InstallTarget& orvik_target();

// ~/.local/bin, or "Cannot resolve the home directory.". Both launchers live there.
tl::expected<std::filesystem::path, std::string> cli_bin_dir();
tl::expected<std::filesystem::path, std::string> orvik_bin_dir();
tl::expected<std::filesystem::path, std::string> cli_installed_exe_path();
tl::expected<std::filesystem::path, std::string> orvik_installed_exe_path();

// The resource copy of `zandrel` (resources/cli, cli, or the resource folder itself), never the
// running program itself.
tl::expected<std::filesystem::path, std::string> resolve_resource_cli(const ResourceDir& resources);

// Whether `folder` is an entry of the desktop's PATH, compared as paths.
bool folder_on_process_path(const std::filesystem::path& folder);

struct InstalledExecutable {
  std::filesystem::path path;
  bool on_path = false;
};
// Copies `source` into the target's bin folder (replacing what is there in one step) and runs
// its post_install.
tl::expected<InstalledExecutable, std::string> install_launcher_executable(
    const InstallTarget& target, const std::filesystem::path& source);

enum class ProfileSyntax { Posix, Fish };

// The profile file the user's shell reads for a new terminal ($SHELL decides): ~/.bashrc for
// bash, $ZDOTDIR/.zshrc (or ~/.zshrc) for zsh, fish's conf.d/zandrel.fish for fish, ~/.profile
// otherwise, which only the sh family reads.
struct ShellProfile {
  std::filesystem::path file;
  ProfileSyntax syntax = ProfileSyntax::Posix;
  bool read_by_shell = true;
  std::string shell;  // the name of $SHELL's program
};
tl::expected<ShellProfile, std::string> shell_profile();

enum class PathChange { Add, Remove };
// Adds the marked line for `folder` to the profile unless one is there, or removes every marked
// line for it; whether the file changed. Other lines are never touched.
tl::expected<bool, std::string> update_user_path(const std::filesystem::path& folder,
                                                 PathChange change);

// True when an installed executable was removed, false when there was none.
tl::expected<bool, std::string> uninstall_launcher(const InstallTarget& target);

InstallStatus launcher_install_status(const InstallTarget& target, std::string_view command,
                                      bool available);

tl::expected<InstallResult, std::string> install_cli(
    const ResourceDir& resources, std::string_view appliance_address, std::string_view token,
    const std::optional<std::string>& organization);
InstallStatus cli_install_status(const ResourceDir& resources);

tl::expected<InstallResult, std::string> install_orvik_launcher(
    const ResourceDir& resources, std::string_view appliance_address, std::string_view token,
    const std::optional<std::string>& organization);
InstallStatus orvik_install_status(const ResourceDir& resources);

// The app selector written for the runtime: appExecutable, appName, appUrl, configDir,
// flatpakAppId, version.
base::Json app_selector(const std::filesystem::path& config_dir);

}  // namespace orvik::devtools
