#pragma once
// The application icon and media-permission commands, which answer fixed values here (the icon
// is always the program's own, the webview asks for media itself), the native file panel's
// availability, and opening the desktop's privacy settings.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command_table.hpp"

namespace orvik::shell {

inline constexpr std::string_view SETTINGS_PROGRAM = "gnome-control-center";

// The settings program and its arguments for a kind, compared exactly: "microphone" and
// "notifications" open their own pages, anything else the privacy page. The kind itself never
// reaches the command line.
std::vector<std::string> privacy_settings_command(std::string_view kind);

orvik::commands::RowSet app_icon_rows();

}  // namespace orvik::shell
