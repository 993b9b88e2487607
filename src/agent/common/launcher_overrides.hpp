#pragma once
// Facts the desktop hands the in-process agent in place of the environment variables that a
// separately launched agent reads. Stored once per process; every reader takes a copy per use.
#include <filesystem>
#include <optional>
#include <string>

namespace orvik::agent::common {

struct LauncherOverrides {
  std::optional<std::string> assistant_name;
  std::optional<std::string> product_name;
  std::optional<std::filesystem::path> config_dir;
  std::optional<std::filesystem::path> ssh_config_path;
  std::optional<std::string> ssh_askpass_executable;

  bool operator==(const LauncherOverrides&) const = default;
};

// A copy of the stored record; every field absent until one was stored.
LauncherOverrides launcher_overrides();
// Replaces the stored record as a whole.
void set_launcher_overrides(LauncherOverrides overrides);

}  // namespace orvik::agent::common
