#pragma once
// The plugin "http-reload-cleanup": when a page starts loading, whatever the previous page left
// open in the HTTP fetch plugin (unfinished fetches, bodies never read) is closed, since the new
// page knows none of their ids.
#include <memory>
#include <string_view>

#include "framework/plugin.hpp"

namespace orvik::shell {

inline constexpr std::string_view HTTP_RELOAD_CLEANUP_PLUGIN = "http-reload-cleanup";

// Closes the webview's resources of the HTTP fetch plugin, in ascending id order, with the table
// locked throughout; logs one debug line when there were any.
void http_reload_cleanup(framework::Window& webview);

std::unique_ptr<framework::Plugin> http_reload_cleanup_plugin();

}  // namespace orvik::shell
