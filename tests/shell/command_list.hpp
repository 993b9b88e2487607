/*
 * Keeps the expected command table as text and writes a row of the program's own table in the same
 * notation, so that the two can be compared as strings. command_list_line goes through a row's
 * parameters in order, turns each into its word or marker, and joins name, kind, parameters and
 * result casing with bars. Nothing here parses the list, so a different order, a missing "?" or
 * one extra blank already makes a line differ. A change to a command's name, parameters or casing
 * therefore has to be made in the list too.
 */
#pragma once
// The program's 181 commands as the frontend calls them: name, kind, parameters in reading
// order, and how the keys of the record they answer are cased. One line per command:
//
//   name | S (synchronous) or A (asynchronous) | parameters | result keys
//
// Parameters, separated by ", ": @app, @window, @webview, @state (managed state), @raw (the raw
// request); key:type with the types string, boolean, u8, u16, u32, u64, usize, number, bytes,
// strings, map, json, channel; key:enum Name; key:record Name case; key:records Name case (an
// array of records). A trailing "?" makes a parameter optional. Result keys: camel, snake,
// upper, or "-" for a result that is no record.
#include <string>
#include <string_view>

#include "commands/command_table.hpp"

namespace orvik::shell::testing {

// The literal opens with a newline and closes after one, so each command, the first and last
// included, stands between two newlines and can be searched for as a whole line. A command without
// parameters keeps its empty field, hence the two bars in "get_notch_height|S||-". Parameter order
// belongs to the text: batch_upload_files has @window last, install_update_keeping_app has it
// first. No line may contain a closing parenthesis followed by a double quote, which would end the
// literal.
inline constexpr std::string_view COMMAND_LIST = R"(
greet|S|name:string|-
get_notch_height|S||-
window_corner_radius|S||-
request_accessibility_trust|S||-
get_cursor_position|S||-
paste_into_focused_field|S||-
can_paste_into_focused_field|S||-
clear_notifications|S|tags:strings?|-
set_recorder_hit_areas|S|rest:json?, open:json?|-
frontend_navigation_ready|S||-
get_initial_deep_link|S|@app|-
set_airgap_cached|S|@app, enabled:boolean|-
widget_window_ready|S|@app, @webview|-
open_devtools|S|@webview|-
set_pellin_shortcut|S|@app, enabled:boolean, accelerator:string|-
set_dictation_shortcut|S|@app, enabled:boolean, accelerator:string|-
suite_session_read|S||-
suite_session_write|S|payload:string|-
suite_appearance_read|S||-
suite_appearance_write|S|payload:string|-
suite_app_quit|S|@app, identifier:string|-
set_window_theme|A|@app, theme:string|-
set_window_theme_color|A|@app, r:u8, g:u8, b:u8|-
window_bottom_obstruction|A|@window|-
open_widget_window|A|@app, label:string|-
release_widget_window|A|@app, @webview|-
show_main_window|A|@app|-
raise_window_to_front|A|@app, label:string|-
supports_alternate_icons|A||-
get_current_app_icon|A||-
set_app_icon|A|brandId:string|-
request_microphone_permission|A||-
check_microphone_permission|A||-
request_camera_permission|A||-
check_camera_permission|A||-
open_privacy_settings|A|kind:string|-
file_panel_available|A|@app, kind:string|-
open_embedded_file|A|@app, @raw|-
agent_connect|A|@app, kelvoAddress:string, token:string, organizationId:string?, cwd:string, profileKey:string, onMessage:channel|-
agent_send|A|profileKey:string, message:json|-
agent_set_auth|A|profileKey:string, apiKey:string|-
agent_host_stop|A|profileKey:string|-
agent_host_preflight|A|cwd:string|camel
agent_preflight|A|@app, cwd:string|camel
agent_list_sessions|A|cwd:string, profileKey:string|camel
agent_list_recent_sessions|A|profileKey:string, limit:usize?|camel
agent_delete_session|A|cwd:string, sessionId:string, profileKey:string|-
agent_security_status|A|profileKey:string|camel
agent_revoke_permanent_permissions|A|profileKey:string|-
agent_clear_local_data|A|profileKey:string|-
agent_open_permission_settings|A||-
agent_serve_start|A|@app, kelvoAddress:string, token:string, organizationId:string?, cwd:string, profileKey:string|camel
agent_serve_status|A|@app|camel
agent_serve_stop|A|profileKey:string?|-
agent_git_status|A|cwd:string|camel
agent_git_branches|A|cwd:string|camel
agent_git_file_diff|A|cwd:string, path:string|camel
agent_git_switch_branch|A|cwd:string, branch:string, create:boolean|camel
agent_git_commit|A|cwd:string, message:string|camel
agent_git_push|A|cwd:string|camel
agent_git_pr|A|cwd:string|camel
agent_read_project_instructions|A|folder:string|camel
agent_write_project_instructions|A|folder:string, content:string, expectedContent:string?, force:boolean|camel
install_cli|A|@app, kelvoAddress:string, token:string, organizationId:string?|camel
install_orvik|A|@app, kelvoAddress:string, token:string, organizationId:string?|camel
cli_install_status|A|@app|camel
orvik_install_status|A|@app|camel
uninstall_cli|A||-
uninstall_orvik|A||-
get_cli_settings|A||-
set_cli_settings|A|patch:json|-
get_ssh_servers|A||-
set_ssh_servers|A|servers:json|-
test_ssh_server|A|@app, server:json|camel
build_repo_map|A|@app, folder:string|camel
build_repo_graph|A|@app, folder:string|-
execute_shell_command|A|command:string, workingDirectory:string?, timeoutMs:u64?|camel
check_command_execution_permission|A|workingDirectory:string?|camel
ble_initialize|A||-
ble_scan|A|durationMs:u64|camel
ble_connect|A|deviceId:string|-
ble_disconnect|A||-
ble_verify_connection|A||-
ble_send_wifi_credentials|A|credentials:record WifiCredentials camel|-
ble_list_wifi_networks|A||camel
ble_get_network_info|A||upper
ble_get_ip_address|A||-
ble_change_wifi_network|A|request:record ChangeWifiRequest camel|-
ble_read_device_name|A||-
ble_write_device_name|A|name:string|-
ble_configure_static_ip|A|config:record StaticIPConfig camel|-
ble_configure_dhcp|A|networkInterface:string?|-
ble_get_ip_configuration|A||camel
ble_get_hostname|A||-
ble_set_hostname|A|hostname:string|-
lan_discover_kelvos|A|timeoutMs:u64?|camel
probe_kelvo_health|A|@app, url:string, timeoutMs:u64?|camel
tunnel_configure|A|@state, config:record TunnelConfig snake|-
tunnel_start|A|@state|-
tunnel_stop|A|@state|-
tunnel_get_status|A|@state|snake
tunnel_generate_keypair|A||camel
tunnel_register_peer|A|@state, peerId:string|-
tunnel_discover_peers|A|@state|snake
tunnel_connect_to_peer|A|@state, authServerUrl:string, authToken:string, organizationId:string, targetPeerId:string, localProxyPort:u16?|camel
recording_vault_default_dir|A||-
recording_vault_prepare|A|dir:string?|snake
recording_vault_create_file|A|dir:string, fileName:string|-
recording_vault_append|A|filePath:string, content:bytes|-
recording_vault_file_size|A|filePath:string|-
recording_vault_touch_lock|A|lockPath:string|-
recording_vault_lock_age_ms|A|lockPath:string|-
recording_vault_clear_lock|A|lockPath:string|-
recording_vault_write_manifest|A|manifestPath:string, json:string|-
recording_vault_list_manifests|A|dir:string|snake
recording_vault_delete|A|dir:string, targets:record VaultDelete snake|-
recording_vault_allow_playback|A|@app, manifestPath:string, filePath:string|-
upload_session_audio|A|filePath:string, serverUrl:string, authHeaders:map, fileName:string, recordingUpload:boolean?, uploadId:string?, onProgress:channel|-
cancel_recording_upload|S|uploadId:string|-
batch_upload_files|A|files:strings, serverUrl:string, collection:string, authHeaders:map, cleanupAfterUpload:boolean?, @window|snake
get_upload_sessions|A||snake
pause_upload|A|sessionId:string|-
resume_upload|A|sessionId:string|-
cancel_upload|A|sessionId:string|-
is_safe_to_leave|A||-
call_detection_status|S||camel
probe_call_detection|S||camel
start_call_detection|S|@app|-
stop_call_detection|S||-
system_audio_supported|S||-
native_screen_share_supported|S||-
system_audio_capture_path|S||-
start_system_audio_capture|A|@app, filePath:string|-
stop_system_audio_capture|A||-
read_system_audio_capture_pcm|A|fromFrame:u64?, maxSamples:u32|camel
list_native_share_sources|A|@app|-
start_native_screen_share|A|@app, target:record ShareTarget camel, onFrame:channel|-
stop_native_screen_share|S||-
show_companion|S|@app|-
hide_companion|S|@app|-
expand_dot_panel|S|@app|-
expand_widget_panel|S|@app|-
collapse_widget_panel|S|@app|-
collapse_to_dot|S|@app|-
is_panel_expanded|S||-
get_widget_frame|S||-
place_recorder_pill|S|@app, width:number, height:number|-
set_pellin_avatar|S|@app, avatar:string|-
set_pellin_display_mode|S|@app, mode:string|-
set_dot_hover|S|@app, hovered:boolean|-
set_dot_zones|S|zones:records DotZone camel, bounds:record DotBounds camel?, surfaces:records DotBounds camel?|-
send_notification|A|@app, title:string, body:string, route:string?, image:string?, tag:string?|-
capture_screenshot|A|@app|-
picker_get_roots|A|@app|camel
picker_list_directory|A|path:string|snake
collect_chat_drop_paths|A|paths:strings, maxFiles:usize, maxBytes:u64, maxEntries:usize|camel
read_clipboard_file_paths|A|@app|-
create_temp_file|A|fileName:string, content:bytes|-
create_empty_temp_file|A|fileName:string|-
append_to_temp_file|A|filePath:string, content:bytes|-
cleanup_temp_file|A|filePath:string|-
generate_pdf|A|content:json|-
get_proxy_settings|A|@app|camel
set_proxy_settings|A|@app, mode:string, url:string?, noProxy:string?|camel
resolve_system_proxy|A|@app, url:string|camel
get_trusted_ca_status|A|@app|camel
import_trusted_ca|A|@app, sourcePath:string|camel
remove_trusted_ca|A|@app|-
signature_list_tokens|A|extraModule:string?|camel
signature_sign|A|module:string, slot:u64, keyId:string, pin:string, data:string|-
pct_proxy_request|A|module:string, slot:u64, keyId:string, certificate:string, pin:string, url:string, soapAction:string?, body:string|camel
check_for_updates|A|@app|camel
install_update|A|@app|-
install_update_keeping_app|A|@window, rid:u32, onEvent:channel|-
restart_app|A|@app|-
get_version_history|A|@app, channel:enum Channel?|snake
check_update_on_channel|A|@window, channel:enum Channel, timeoutMs:u64?|camel
rollback_to_version|A|@app, version:string, channel:enum Channel?|-
suite_updates_check|A|@window, channel:enum Channel, apps:records SuiteTarget camel, timeoutMs:u64?|camel
suite_apps_running|A|@app, apps:records SuiteTarget camel|camel
suite_update_install|A|@window, rid:u32, onEvent:channel|-
)";

// A row written in the notation above, to be found in COMMAND_LIST.
inline std::string command_list_line(const commands::CommandRow& row) {
  using commands::KeyCase;
  using commands::ParamType;
  // Serves both places where the notation has a casing: after a record parameter's type name and
  // in the last field of the line.
  auto keys = [](KeyCase c) -> std::string {
    switch (c) {
      case KeyCase::Camel:
        return "camel";
      case KeyCase::Snake:
        return "snake";
      case KeyCase::Upper:
        return "upper";
      // None leaves the switch for the shared return below. As there is no default label, a
      // compiler can warn here when KeyCase gains a value.
      case KeyCase::None:
        break;
    }
    // As a result casing this is the "-" of a command that answers no record. On a record
    // parameter it would give "record Name -", which no line of the list contains, so such a row
    // would not be found.
    return "-";
  };
  // The return type is spelled out because the branches return both literals and a std::string,
  // from which a lambda cannot deduce one type.
  auto type = [](ParamType t) -> std::string {
    // These words are fixed here, so they do not depend on what param_type_name calls the same
    // types.
    switch (t) {
      case ParamType::ByteArray:
        return "bytes";
      case ParamType::StringArray:
        return "strings";
      case ParamType::StringMap:
        return "map";
      case ParamType::Json:
        return "json";
      case ParamType::Boolean:
        return "boolean";
      case ParamType::Number:
        return "number";
      default:
        // The other plain words of the notation, such as string, u64 and channel, have to come
        // from param_type_name in exactly the list's spelling. A type added later also lands here
        // and shows up under the name that function gives it.
        return std::string(commands::param_type_name(t));
    }
  };
  std::string params;
  for (const commands::ParamInfo& p : row.params) {
    // Written before the switch so that the branches leaving by continue get their separator too.
    // Each branch adds some text, so params is empty only ahead of the first parameter.
    if (!params.empty()) params += ", ";
    // A branch ends in one of two ways: continue goes straight to the next parameter, while break
    // goes on to the optional mark after the switch.
    switch (p.type) {
      // This marker and the four after it stand without a key, and an optional flag on such a
      // parameter would not show in the line.
      case ParamType::AppHandle:
        params += "@app";
        continue;
      case ParamType::CallingWindow:
        params += "@window";
        continue;
      // Kept apart from CallingWindow: a command that changes from one to the other no longer
      // matches its line, since @webview and @window are different words.
      case ParamType::WebviewWindow:
        params += "@webview";
        continue;
      case ParamType::ManagedState:
        params += "@state";
        continue;
      case ParamType::RawRequest:
        params += "@raw";
        continue;
      case ParamType::Record:
        // The array flag is read only here; lists of strings or bytes have types of their own.
        // With key surfaces, type name DotBounds, array set and camel casing this gives
        // "surfaces:records DotBounds camel".
        params += p.key + (p.array ? ":records " : ":record ") + p.type_name + " " + keys(p.keys);
        break;
      case ParamType::Enumeration:
        // An enumeration has a type name but no casing, as in "channel:enum Channel".
        params += p.key + ":enum " + p.type_name;
        break;
      default:
        // Takes the types that need no type name of their own, for instance key timeoutMs with
        // type u64 as "timeoutMs:u64".
        params += p.key + ":" + type(p.type);
    }
    // The mark closes the whole parameter, after a record's casing and not after its key: the
    // optional surfaces above becomes "surfaces:records DotBounds camel?".
    if (p.optional) params += "?";
  }
  // A synchronous greet with one string parameter called name and no result casing gives
  // "greet|S|name:string|-". Any kind other than Sync is written as A. The conditional needs its
  // parentheses because + binds tighter than ?:. The line carries no newline, so a caller looking
  // for a whole line has to add the ones around it.
  return row.name + (row.kind == commands::CommandKind::Sync ? "|S|" : "|A|") + params + "|" +
         keys(row.result_keys);
}

}  // namespace orvik::shell::testing
