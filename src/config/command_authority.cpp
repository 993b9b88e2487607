/*
 * Builds the tables that say which windows may call which plugin commands and with what scopes. A
 * static list of rows names commands by owner and capability; authority_tables expands each
 * command into a key, adds one grant per capability, appends scoped grants for seven keys, and
 * fills the scopes those grants refer to by number. The numbers tie SCOPED_GRANTS to the
 * assignments near the end of authority_tables, so the two have to change together.
 * command_authority wraps the result for the framework.
 */
#include "config/command_authority.hpp"

#include <string>
#include <vector>

#include "base/json.hpp"

namespace orvik::config {

namespace {

using base::Json;
using framework::AuthorityTables;
using framework::CommandGrant;
using framework::CommandScope;

enum class Capability { Shared, Notetaker, Autostart, Shortcut, Huddle };

// The lists are built on the first call and live until the program ends, so the returned reference
// stays valid. Entries are window labels; the star in tab-* stands for a family of them.
const std::vector<std::string>& windows_of(Capability capability) {
  static const std::vector<std::string> shared = {"pellin-panel",   "huddle", "main",
                                                  "menubar-widget", "tab-*",  "widget"};
  static const std::vector<std::string> notetaker = {"notetaker-panel"};
  static const std::vector<std::string> autostart = {"main", "tab-*"};
  static const std::vector<std::string> shortcut = {"pellin-panel", "main", "menubar-widget",
                                                    "widget"};
  static const std::vector<std::string> huddle = {"huddle"};
  switch (capability) {
    case Capability::Shared:
      return shared;
    case Capability::Notetaker:
      return notetaker;
    case Capability::Autostart:
      return autostart;
    case Capability::Shortcut:
      return shortcut;
    case Capability::Huddle:
      return huddle;
  }
  return shared;
}

// One row gives each of its commands the same capabilities. An owner takes several rows when its
// commands differ in this: write_text is apart from read_text because the notetaker window gets it
// too.
struct GrantRow {
  std::string_view owner;
  std::vector<std::string_view> commands;
  std::vector<Capability> capabilities;  // in capability order
};

using enum Capability;

// The allowed-command table, by owner as written in the key.
const std::vector<GrantRow>& grant_rows() {
  // The window owner has three rows: one for shared and notetaker, one for shared alone, one for
  // huddle alone. So destroy is granted to the huddle window only, and main has no grant for it.
  static const std::vector<GrantRow> rows = {
      {"app",
       {"bundle_type", "framework_version", "identifier", "name", "register_listener",
        "remove_listener", "supports_multiple_windows", "version"},
       {Shared}},
      {"autostart", {"disable", "enable", "is_enabled"}, {Autostart}},
      {"clipboard-manager", {"read_text", "write_image"}, {Shared}},
      {"clipboard-manager", {"write_text"}, {Shared, Notetaker}},
      {"deep-link", {"get_current"}, {Shared}},
      {"dialog", {"message", "open", "save"}, {Shared}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}, {Shared, Notetaker}},
      {"fs",
       {"exists", "mkdir", "open", "read_dir", "read_file", "read_text_file",
        "read_text_file_lines", "read_text_file_lines_next", "stat", "write", "write_file",
        "write_text_file"},
       {Shared}},
      {"global-shortcut", {"register", "unregister"}, {Shortcut}},
      {"http",
       {"fetch", "fetch_cancel", "fetch_cancel_body", "fetch_read_body", "fetch_send"},
       {Shared}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}, {Shared}},
      {"log", {"log"}, {Shared, Notetaker}},
      {"menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"},
       {Shared}},
      {"notification",
       {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
        "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
        "register_action_types", "register_listener", "remove_active", "remove_listener",
        "request_permission", "show"},
       {Shared}},
      {"oauth", {"cancel", "start"}, {Shared}},
      {"opener", {"open_url", "reveal_item_in_dir"}, {Shared}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"},
       {Shared}},
      {"resources", {"close"}, {Shared}},
      {"sentry", {"breadcrumb", "envelope"}, {Shared}},
      {"sql", {"close", "execute", "load", "select"}, {Shared}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
        "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
        "set_title", "set_tooltip", "set_visible"},
       {Shared}},
      {"updater", {"check", "download", "download_and_install", "install"}, {Shared}},
      {"upload", {"download", "upload"}, {Shared}},
      {"webview",
       {"create_webview_window", "get_all_webviews", "internal_toggle_devtools", "webview_position",
        "webview_size"},
       {Shared}},
      {"window",
       {"activity_name",
        "available_monitors",
        "current_monitor",
        "cursor_position",
        "get_all_windows",
        "hide",
        "inner_position",
        "inner_size",
        "internal_toggle_maximize",
        "is_always_on_top",
        "is_closable",
        "is_decorated",
        "is_enabled",
        "is_focused",
        "is_fullscreen",
        "is_maximizable",
        "is_maximized",
        "is_minimizable",
        "is_minimized",
        "is_resizable",
        "is_visible",
        "monitor_from_point",
        "outer_position",
        "outer_size",
        "primary_monitor",
        "scale_factor",
        "scene_identifier",
        "set_focus",
        "show",
        "start_dragging",
        "start_resize_dragging",
        "theme",
        "title",
        "unminimize"},
       {Shared, Notetaker}},
      {"window",
       {"close", "create", "maximize", "minimize", "set_always_on_top", "set_badge_count",
        "set_fullscreen", "set_position", "set_resizable", "set_size", "toggle_maximize",
        "unmaximize"},
       {Shared}},
      {"window", {"destroy", "set_min_size"}, {Huddle}},
  };
  return rows;
}

// The grants of the shared capability that carry a scope, by key.
struct ScopedGrant {
  // Has to match, character for character, the key that authority_tables builds from owner and
  // command; a differing one would create an entry of its own.
  std::string_view key;
  std::uint64_t scope_id;
};
constexpr ScopedGrant SCOPED_GRANTS[] = {
    {"plugin:fs|read_text_file", 1},    {"plugin:http|fetch", 2},
    {"plugin:http|fetch_cancel", 3},    {"plugin:http|fetch_send", 4},
    {"plugin:http|fetch_read_body", 5}, {"plugin:http|fetch_cancel_body", 6},
    {"plugin:opener|open_url", 7},
};

// Wraps each text in an object with one member: url and mailto:* give {"url": "mailto:*"}. The
// order of the texts is kept.
std::vector<Json> values(std::string_view member, const std::vector<std::string_view>& texts) {
  std::vector<Json> out;
  for (std::string_view text : texts) out.push_back(Json{{std::string(member), std::string(text)}});
  return out;
}

std::vector<Json> fetch_urls() {
  return values("url", {"http://**", "https://**", "http://**:**", "https://**:**"});
}

}  // namespace

AuthorityTables authority_tables() {
  AuthorityTables tables;
  for (const GrantRow& row : grant_rows()) {
    for (std::string_view command : row.commands) {
      // Owner fs and command stat give plugin:fs|stat.
      std::string key = "plugin:" + std::string(row.owner) + "|" + std::string(command);
      // Creates the list on the first visit and returns the existing one afterwards, so a command
      // listed in two rows would gather the grants of both.
      std::vector<CommandGrant>& grants = tables.allowed[key];
      // plugin:event|listen gets two grants here, first one with the six shared window entries,
      // then one with notetaker-panel.
      for (Capability capability : row.capabilities) {
        CommandGrant grant;
        grant.context = framework::Origin::Local;
        grant.windows = windows_of(capability);
        grants.push_back(std::move(grant));
      }
    }
  }
  // These come on top of the grants added above: plugin:http|fetch ends with two, the first with
  // no scope set here and the second with scope 2, both for the shared windows.
  for (const ScopedGrant& scoped : SCOPED_GRANTS) {
    CommandGrant grant;
    grant.context = framework::Origin::Local;
    grant.windows = windows_of(Shared);
    grant.scope_id = scoped.scope_id;
    tables.allowed[std::string(scoped.key)].push_back(std::move(grant));
  }

  // Scope 1 belongs to read_text_file and names three files that describe the operating system's
  // release.
  tables.command_scopes[1].allow =
      values("path", {"/System/Library/CoreServices/SystemVersion.plist", "/etc/os-release",
                      "/usr/lib/os-release"});
  // Numbers 2 to 6 are the five http commands, each with an equal list of its own. Renumbering
  // SCOPED_GRANTS means moving these bounds as well.
  for (std::uint64_t id = 2; id <= 6; ++id) tables.command_scopes[id].allow = fetch_urls();
  // Scope 7 belongs to open_url: one web origin, and otherwise whole schemes such as mailto.
  tables.command_scopes[7].allow =
      values("url", {MAKER_WEB_APP_ORIGIN, "custom:*", "whatsapp:*", "msteams:*", "mailto:*",
                     "zandrel:*", "zandrel-ferrow:*", "zandrel-lindel:*", "zandrel-quessa:*",
                     "zandrel-darrot:*", "zandrel-mivvel:*"});

  CommandScope& fs = tables.global_scopes["fs"];
  fs.allow =
      values("path", {"$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPCACHE", "$APPLOG",
                      "$APPCONFIG", "$APPCONFIG/**", "$APPDATA", "$APPDATA/**", "$APPLOCALDATA",
                      "$APPLOCALDATA/**", "$APPCACHE", "$APPCACHE/**", "$APPLOG", "$APPLOG/**"});
  // The webview's own data: the Windows engine's folder, and the folders and files the Linux
  // engine keeps in the local data folder.
  fs.deny = values("path", {"$APPLOCALDATA/EBWebView/**", "$APPLOCALDATA/CacheStorage/**",
                            "$APPLOCALDATA/cookies", "$APPLOCALDATA/hsts-storage.sqlite",
                            "$APPLOCALDATA/serviceworkers/**", "$APPLOCALDATA/WebKitCache/**",
                            "$APPLOCALDATA/databases/**", "$APPLOCALDATA/localstorage/**",
                            "$APPLOCALDATA/mediakeys/**", "$APPLOCALDATA/storage/**"});
  tables.global_scopes["opener"].allow =
      values("url", {"mailto:*", "tel:*", "http://*", "https://*"});
  // The allowed map holds plugin keys alone; this tells the framework that the program's own
  // commands are not listed there.
  tables.program_commands_listed = false;
  return tables;
}

// Builds the tables anew on every call; the shared pointer gives read-only access.
std::shared_ptr<const framework::CommandAuthority> command_authority() {
  return std::make_shared<framework::TableAuthority>(authority_tables());
}

}  // namespace orvik::config
