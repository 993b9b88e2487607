#pragma once
// Facts the desktop hands the in-process agent in place of the environment variables that a
// separately launched agent reads. Stored once per process; every reader takes a copy per use.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace orvik::agent::common {

struct LauncherOverrides {
  std::optional<std::string> assistant_name;
  std::optional<std::string> product_name;
  std::optional<std::filesystem::path> config_dir;
  std::optional<std::filesystem::path> ssh_config_path;
  std::optional<std::string> ssh_askpass_executable;

  bool operator==(const LauncherOverrides&) const = default;
};

// The program's own trust and network settings (the trusted CA bundle and its record, the proxy
// choice, the air-gap marker): the desktop names these files at start, and the agent's tools
// never read or write them, whatever folder the user selected. Replaced as a whole.
void set_program_settings_files(std::vector<std::filesystem::path> files);
std::vector<std::filesystem::path> program_settings_files();

// A copy of the stored record; every field absent until one was stored.
LauncherOverrides launcher_overrides();
// Replaces the stored record as a whole.
void set_launcher_overrides(LauncherOverrides overrides);

}  // namespace orvik::agent::common
