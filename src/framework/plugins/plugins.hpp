#pragma once
// The framework's own plugins of the application's chain, by identifier.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/json_fwd.hpp"
#include "framework/plugin.hpp"

namespace orvik::framework {
struct Shortcut;
}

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

// Files and folders by path, inside the file-system scope and what was granted at run time.
std::unique_ptr<Plugin> fs_plugin();

// The page's fetch() of http and https addresses within the call's URL scope.
std::unique_ptr<Plugin> http_plugin();

// A file of the file-system scope sent to an http or https address, or a download written to
// one, with progress on a channel.
std::unique_ptr<Plugin> upload_plugin();

// Loopback servers on 127.0.0.1 that take a sign-in's redirect and report it as "oauth://url".
std::unique_ptr<Plugin> oauth_plugin();

// The deep link that opened the application (get_current), from the schemes of its settings.
std::unique_ptr<Plugin> deep_link_plugin();

// The framework's core image plugin ("plugin:image|new", from_bytes, from_path, rgba, size):
// pictures as resources of the calling webview, which other commands take by id. Files are read
// only inside the file-system scope.
std::unique_ptr<Plugin> image_plugin();

// The page's system-wide key combinations ("plugin:global-shortcut|register" with
// {"shortcuts": [accelerator, ...], "handler": channel}, "unregister" with {"shortcuts": [...]},
// "is_registered" with {"shortcut": accelerator}), on the application's own global shortcuts.
// Each press and release goes to the channel as {"shortcut": <text as registered>,
// "id": global_shortcut_id, "state": "Pressed"|"Released"}.
std::unique_ptr<Plugin> global_shortcut_plugin();

// The id of a combination in its events: FNV-1a (32 bits) of Shortcut::to_string().
std::uint32_t global_shortcut_id(const Shortcut& shortcut);

// Log records from the frontend and the program, to the targets of `settings`
// ({"targets": ["stdout", "stderr", "webview", "logDir"], "level": "warn"}). Once set up, the
// plugin takes the process's own records (base/log) as well, until it goes away.
std::unique_ptr<Plugin> log_plugin(const base::Json& settings);

}  // namespace orvik::framework::plugins
