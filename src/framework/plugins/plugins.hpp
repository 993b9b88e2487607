#pragma once
// The framework's own plugins of the application's chain, by identifier.
#include <memory>
#include <string>
#include <string_view>

#include "base/json_fwd.hpp"
#include "framework/plugin.hpp"

namespace orvik::framework::plugins {

// The prefix of the type names of the HTTP fetch plugin's resources (its requests, abort
// handles and unread responses) in a webview's resource table.
inline constexpr std::string_view HTTP_RESOURCE_TYPE_PREFIX = "framework::plugins::http::";

// The plugin named `name` with the settings the program passes (an object), or null when the
// framework has no such plugin.
std::unique_ptr<Plugin> make_plugin(std::string_view name, const base::Json& settings);

// A plugin that cannot run on this platform: every command answers "{name} is not available on
// this platform: {reason}".
std::unique_ptr<Plugin> unavailable_plugin(std::string name, std::string reason);

// SQLite 3 databases by "sqlite:<file>" address, the file relative to the application's
// configuration folder ("sqlite::memory:" for one in memory).
std::unique_ptr<Plugin> sql_plugin();

// Log records from the frontend and the program, to the targets of `settings`
// ({"targets": ["stdout", "stderr", "webview", "logDir"], "level": "warn"}).
std::unique_ptr<Plugin> log_plugin(const base::Json& settings);

}  // namespace orvik::framework::plugins
