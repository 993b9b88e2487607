#pragma once
// The shell's process-wide flags, each one atomic byte, false at start; and the air-gap marker
// file that says whether this installation may use any update path.
#include <tl/expected.hpp>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "framework/fwd.hpp"

namespace orvik::shell {

// No update path may be used. Set at start from the marker; persist_airgap_flag changes it.
inline std::atomic<bool> AIRGAP_ACTIVE{false};
// The updater plugin was registered at start.
inline std::atomic<bool> UPDATER_REGISTERED{false};
// The first exit request was taken over by the cleanup task.
inline std::atomic<bool> EXIT_CLEANUP_STARTED{false};
// The tray icon was built; closing a window then only hides it.
inline std::atomic<bool> TRAY_AVAILABLE{false};

inline constexpr std::string_view AIRGAP_MARKER_NAME = "airgap-mode";

// The marker in the application's configuration folder, or nothing when that folder cannot be
// resolved.
std::optional<std::filesystem::path> airgap_marker_path(std::string_view identifier);

// Air-gapped exactly when the file reads, as UTF-8 with surrounding white space removed, "1".
// A missing or unreadable file, or text that is not UTF-8, is not air-gapped.
bool read_airgap_marker(const std::filesystem::path& marker);

// Sets AIRGAP_ACTIVE first (it changes even when writing fails), then writes "1" or "0" to the
// marker in the application's configuration folder, creating the folder when needed.
tl::expected<void, std::string> persist_airgap_flag(const framework::AppHandle& app, bool enabled);

}  // namespace orvik::shell
