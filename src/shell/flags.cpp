#include "shell/flags.hpp"

#include <fmt/format.h>

#include <system_error>

#include "base/fixed_file.hpp"
#include "base/fs.hpp"
#include "base/text.hpp"
#include "framework/app.hpp"
#include "framework/paths.hpp"

namespace orvik::shell {

std::optional<std::filesystem::path> airgap_marker_path(std::string_view identifier) {
  // The same folder the framework reports as the application configuration folder; no
  // application exists yet when start-up reads the marker.
  auto dir = framework::PathResolver(std::string(identifier), {}).app_config_dir();
  if (!dir) return std::nullopt;
  return *dir / AIRGAP_MARKER_NAME;
}

bool read_airgap_marker(const std::filesystem::path& marker) {
  base::remove_stale_temporaries(marker);         // of a write killed mid-way
  auto text = base::read_fixed_file(marker, 64);  // it holds "1" or "0"
  if (!text) return false;
  if (!base::is_valid_utf8(*text)) return false;
  return base::trim_text(*text) == "1";
}

tl::expected<void, std::string> persist_airgap_flag(const framework::AppHandle& app, bool enabled) {
  AIRGAP_ACTIVE.store(enabled, std::memory_order_relaxed);
  auto dir = app.path().app_config_dir();
  if (!dir) return tl::unexpected(fmt::format("Failed to resolve config dir: {}", dir.error()));
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  if (ec) return tl::unexpected(fmt::format("Failed to create config dir: {}", ec.message()));
  auto written = base::atomic_write(*dir / AIRGAP_MARKER_NAME, enabled ? "1" : "0");
  if (!written) {
    return tl::unexpected(fmt::format("Failed to persist air-gap flag: {}", written.error()));
  }
  return {};
}

}  // namespace orvik::shell
