#pragma once
// The main window's download and new-window policy. A download goes where the webview proposes
// when that is an absolute path, otherwise into the user's Downloads folder, never over an
// existing file; its end is reported to the window as "webview-download-finished". New windows
// never open inside the application: plain web addresses go to the user's browser, everything
// else is refused.
#include <string>
#include <string_view>

#include "framework/window.hpp"

namespace orvik::shell {

inline constexpr std::string_view DOWNLOAD_FINISHED_EVENT = "webview-download-finished";

// Start: true lets the webview download to event.destination (which may have been replaced).
// End: emits DOWNLOAD_FINISHED_EVENT to the window with {path, success}; the answer is ignored.
bool on_webview_download(framework::Window& window, framework::DownloadEvent& event);

// Always false (deny); an http or https address without credentials goes to the default
// browser first.
bool open_new_window_in_browser(framework::Window& window, std::string_view url);

framework::WindowHandlers webview_policy_handlers();

// The address as log lines show it: the user information and the query replaced by "***", so
// that neither credentials nor tokens reach a log.
std::string loggable_url(std::string_view url);

}  // namespace orvik::shell
