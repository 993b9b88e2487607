#pragma once
// The layout of a per-user install (written by the installer in src/platform): each version of
// an application in a folder of its own under <root>/versions/, and the link <root>/current to
// the one that starts. A program installed there is best named through that link, which goes on
// naming it when an update switches the link.
#include <filesystem>
#include <string_view>

namespace orvik::base {

inline constexpr std::string_view INSTALL_VERSIONS_FOLDER = "versions";
inline constexpr std::string_view INSTALL_CURRENT_LINK = "current";
inline constexpr std::string_view INSTALL_PREVIOUS_LINK = "previous";

// <root>/current/<name> when `executable` is <root>/versions/<folder>/<name> and <root>/current
// leads to that folder; else `executable` itself.
std::filesystem::path launch_path(const std::filesystem::path& executable);

// launch_path of the running program (/proc/self/exe).
std::filesystem::path own_launch_path();

}  // namespace orvik::base
