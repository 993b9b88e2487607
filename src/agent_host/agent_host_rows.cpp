/*
 * Builds the rows through which a webview's page calls the agent host by command name. Each row
 * pairs a declared argument list with a coroutine lambda that takes the extracted values in the
 * same order, runs one operation and turns its outcome into ordered JSON or an error string. Rows
 * whose operation needs the host or its hub registry capture the shared host, so the rows of one
 * table work on the same registry; the others capture nothing. Two wrappers adjust finished rows:
 * one takes the caller's label out of the listed parameters, the other sets the case of the result
 * keys.
 */
#include "agent_host/agent_host_rows.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "agent_host/agent_connection.hpp"
#include "agent_host/folder_preflight.hpp"
#include "agent_host/hub_relay.hpp"
#include "agent_host/local_data.hpp"
#include "agent_host/profile_paths.hpp"
#include "agent_host/serve_sidecar.hpp"
#include "base/async/runtime.hpp"
#include "base/json.hpp"
#include "commands/command_rows.hpp"
#include "framework/app.hpp"
#include "framework/context.hpp"
#include "framework/paths.hpp"

namespace orvik::agent_host {

namespace {

using commands::CommandResult;
using commands::Task;

// The label of the calling webview, which the framework supplies with every call; it is no
// argument of the page, so the row's listed parameters leave it out (see unlisted_caller).
struct CallerLabelParam {
  using value_type = std::string;
  // The name stays empty because the label is not looked up among the page's arguments; the
  // CallingWindow type is what unlisted_caller searches for.
  commands::ParamInfo info() const { return {"", commands::ParamType::CallingWindow, false, ""}; }
  // Reads the label from the invocation itself, so a page cannot pass the label of another
  // webview.
  tl::expected<value_type, std::string> extract(const framework::Invocation& inv) const {
    return inv.window().label();
  }
};

// Concerns the keys of the result; parameter names are already spelled in camel case where each
// row declares them.
commands::CommandRow camel(commands::CommandRow row) {
  return commands::with_result_keys(std::move(row), commands::KeyCase::Camel);
}

// Edits the listed parameters of a row that is already built. The handler was made from the full
// argument list, so the label is still extracted and passed on each call; apply this outside
// async_command, not to the arguments.
commands::CommandRow unlisted_caller(commands::CommandRow row) {
  std::erase_if(row.params, [](const commands::ParamInfo& p) {
    return p.type == commands::ParamType::CallingWindow;
  });
  return row;
}

// For operations that report success or failure without a value: success becomes JSON null. The
// error text is copied because the parameter is a const reference, which also lets a co_await
// result be passed directly.
CommandResult answer_null(const tl::expected<void, std::string>& done) {
  if (!done) return tl::unexpected(done.error());
  return commands::OrderedJson(nullptr);
}

// For operations with a value, which the page receives as it is; T must convert to OrderedJson.
// The argument is taken by value so that both the error and the value can be moved out. An
// expected<void> has no value to convert and goes through answer_null.
template <class T>
CommandResult answer(tl::expected<T, std::string> done) {
  if (!done) return tl::unexpected(std::move(done.error()));
  return commands::OrderedJson(std::move(*done));
}

// Writes the value as text and parses it again, because it arrives as base::Json while a command
// result carries the ordered type.
CommandResult answer_json(tl::expected<base::Json, std::string> done) {
  if (!done) return tl::unexpected(std::move(done.error()));
  // The members keep the ascending order the value has.
  return commands::OrderedJson::parse(done->dump());
}

// Shared by the start and status rows, so a running sidecar looks the same in both. The object
// contains the sidecar's token, so the answer is as confidential as the token itself.
commands::OrderedJson serve_info_json(const ServeInfo& info) {
  commands::OrderedJson out = commands::OrderedJson::object();
  out["port"] = info.port;
  out["token"] = info.token;
  out["cwd"] = info.cwd;
  out["pid"] = info.pid;
  return out;
}

// Both preflight rows answer through this function, so the page can read them alike.
commands::OrderedJson preflight_json(const FolderPreflight& p) {
  commands::OrderedJson out = commands::OrderedJson::object();
  out["supported"] = p.supported;
  out["available"] = p.available;
  out["readable"] = p.readable;
  out["writable"] = p.writable;
  out["platform"] = p.platform;
  out["cwd"] = p.cwd;
  out["reason"] = std::string(agent::hub::serialize_workspace_check_status(p.reason));
  // The key is present even without a message, with null as its value, so the object has the same
  // eight members in both cases.
  out["message"] = p.message ? commands::OrderedJson(*p.message) : commands::OrderedJson(nullptr);
  return out;
}

}  // namespace

// Each capturing lambda copies the shared_ptr, so the host lives at least as long as those rows.
// Captures belong to the lambda object and not to the coroutine frame, so a row's handler must
// outlive its running calls; the by-value parameters do live in the frame and survive suspension.
commands::RowSet command_rows(std::shared_ptr<AgentHost> host) {
  using commands::app;
  using commands::args;
  using commands::async_command;
  using commands::channel;
  using commands::Json;
  using commands::key;
  using commands::opt;
  using commands::secret;
  commands::RowSet rows;

  // The lambda's parameters follow the order of args(...), so a new argument has to be added at
  // the same position in both. The final label comes from CallerLabelParam, not from the page.
  rows.push_back(unlisted_caller(async_command(
      "agent_connect",
      args(app(), key<std::string>("kelvoAddress"), secret(key<std::string>("token")),
           opt<std::string>("organizationId"), key<commands::PathText>("cwd"),
           key<std::string>("profileKey"), channel("onMessage"), CallerLabelParam{}),
      [host](framework::AppHandle handle, std::string address, std::string token,
             std::optional<std::string> organization, std::string cwd, std::string profile_key,
             framework::Channel on_message, std::string label) -> Task<CommandResult> {
        // The resource folder is handed on as an expected value: a failed lookup does not end the
        // call here but travels to agent_connect inside the environment.
        ConnectEnvironment environment{handle.path().resource_dir(),
                                       handle.package_info().version.to_string()};
        // The fields are filled by position and five of the six are plain strings, so two swapped
        // entries would still compile. Keep the order of ConnectRequest's declaration.
        ConnectRequest request{std::move(address), std::move(token),       std::move(organization),
                               std::move(cwd),     std::move(profile_key), std::move(label)};
        // The sink takes over the page's channel. Ownership is shared because the subscription to
        // the hub can last beyond this call.
        auto sink = std::make_shared<const HubEventSink>(std::move(on_message));
        auto connecting =
            agent_connect(*host, std::move(environment), std::move(request), std::move(sink));
        co_return answer_null(co_await std::move(connecting));
      })));

  rows.push_back(unlisted_caller(async_command(
      "agent_send", args(key<std::string>("profileKey"), key<Json>("message"), CallerLabelParam{}),
      [host](std::string profile_key, Json message, std::string label) -> Task<CommandResult> {
        // The order changes here: the row receives the message before the label, while agent_send
        // takes the label first.
        auto sending = agent_send(host->registry(), std::move(profile_key), std::move(label),
                                  std::move(message));
        co_return answer_null(co_await std::move(sending));
      })));

  rows.push_back(async_command(
      "agent_set_auth", args(key<std::string>("profileKey"), secret(key<std::string>("apiKey"))),
      [host](std::string profile_key, std::string api_key) -> Task<CommandResult> {
        // This operation is a plain call with nothing to await, so the two strings can be passed
        // without being moved.
        co_return answer_null(agent_set_auth(host->registry(), profile_key, api_key));
      }));
  rows.push_back(async_command("agent_host_stop", args(key<std::string>("profileKey")),
                               [host](std::string profile_key) -> Task<CommandResult> {
                                 auto stopping =
                                     agent_host_stop(host->registry(), std::move(profile_key));
                                 // Unlike connect and send, a successful stop carries a value,
                                 // which is passed to the page.
                                 co_return answer(co_await std::move(stopping));
                               }));
  rows.push_back(camel(async_command("agent_host_preflight", args(key<commands::PathText>("cwd")),
                                     [](std::string cwd) -> Task<CommandResult> {
                                       auto checking = agent_host_preflight(std::move(cwd));
                                       auto checked = co_await std::move(checking);
                                       // The error is unpacked by hand because preflight_json
                                       // needs a plain FolderPreflight, which answer() could not
                                       // convert.
                                       if (!checked)
                                         co_return tl::unexpected(std::move(checked.error()));
                                       co_return preflight_json(*checked);
                                     })));
  rows.push_back(
      camel(async_command("agent_preflight", args(app(), key<commands::PathText>("cwd")),
                          [](framework::AppHandle handle, std::string cwd) -> Task<CommandResult> {
                            auto resources = handle.path().resource_dir();
                            // agent_preflight is an ordinary blocking function, so it runs through
                            // run_blocking. The closure owns the folder and the path, and is
                            // mutable so that the path can be moved out of it. There is no error
                            // branch: the result is a preflight in itself, and a resource folder
                            // that could not be found is passed in as its error.
                            auto checking = base::async::run_blocking(
                                [resources = std::move(resources), cwd = std::move(cwd)]() mutable {
                                  return agent_preflight(resources, std::move(cwd));
                                });
                            co_return preflight_json(co_await std::move(checking));
                          })));
  rows.push_back(camel(async_command(
      "agent_list_sessions", args(key<commands::PathText>("cwd"), key<std::string>("profileKey")),
      [](std::string cwd, std::string profile_key) -> Task<CommandResult> {
        auto listing = agent_list_sessions(std::move(cwd), std::move(profile_key));
        co_return answer_json(co_await std::move(listing));
      })));
  rows.push_back(camel(async_command(
      "agent_list_recent_sessions",
      args(key<std::string>("profileKey"), opt<commands::Usize>("limit")),
      [](std::string profile_key, std::optional<std::size_t> limit) -> Task<CommandResult> {
        // An absent limit is passed on as an empty optional; no default is chosen here.
        auto listing = agent_list_recent_sessions(std::move(profile_key), limit);
        co_return answer_json(co_await std::move(listing));
      })));
  rows.push_back(async_command(
      "agent_delete_session",
      args(key<commands::PathText>("cwd"), key<std::string>("sessionId"),
           key<std::string>("profileKey")),
      [](std::string cwd, std::string id, std::string profile_key) -> Task<CommandResult> {
        // Three strings in a row, so their order matters: folder, session id, profile key.
        auto deleting = agent_delete_session(std::move(cwd), std::move(id), std::move(profile_key));
        co_return answer(co_await std::move(deleting));
      }));
  rows.push_back(camel(async_command("agent_security_status", args(key<std::string>("profileKey")),
                                     [](std::string profile_key) -> Task<CommandResult> {
                                       auto reading = agent_security_status(std::move(profile_key));
                                       co_return answer_json(co_await std::move(reading));
                                     })));
  rows.push_back(
      async_command("agent_revoke_permanent_permissions", args(key<std::string>("profileKey")),
                    [](std::string profile_key) -> Task<CommandResult> {
                      auto revoking = agent_revoke_permanent_permissions(std::move(profile_key));
                      co_return answer(co_await std::move(revoking));
                    }));
  rows.push_back(async_command("agent_clear_local_data", args(key<std::string>("profileKey")),
                               [host](std::string profile_key) -> Task<CommandResult> {
                                 // Clearing takes the hub registry as well as the profile key,
                                 // hence the captured host that the neighbouring rows do without.
                                 auto clearing = agent_clear_local_data(host->registry(),
                                                                        std::move(profile_key));
                                 co_return answer(co_await std::move(clearing));
                               }));
  // There is no system page to open here: the controlled folder access that the frontend's
  // hint names is a Windows setting, so the answer is false.
  rows.push_back(
      async_command("agent_open_permission_settings", args(),
                    []() -> Task<CommandResult> { co_return commands::OrderedJson(false); }));

  rows.push_back(camel(async_command(
      "agent_serve_start",
      args(app(), key<std::string>("kelvoAddress"), secret(key<std::string>("token")),
           opt<std::string>("organizationId"), key<commands::PathText>("cwd"),
           key<std::string>("profileKey")),
      [](framework::AppHandle handle, std::string address, std::string token,
         std::optional<std::string> organization, std::string cwd,
         std::string profile_key) -> Task<CommandResult> {
        ServeEnvironment environment;
        environment.resource_dir = handle.path().resource_dir();
        environment.log_dir = handle.path().app_log_dir();
        // Filled by position like the connect request, but without a webview label: the sidecar is
        // started for a profile and the row takes no channel.
        ServeStartRequest request{std::move(address), std::move(token), std::move(organization),
                                  std::move(cwd), std::move(profile_key)};
        auto starting = start_serve_sidecar(std::move(environment), std::move(request));
        auto started = co_await std::move(starting);
        if (!started) co_return tl::unexpected(std::move(started.error()));
        co_return serve_info_json(*started);
      })));
  rows.push_back(camel(async_command(
      "agent_serve_status", args(app()), [](framework::AppHandle handle) -> Task<CommandResult> {
        const ServeStatus status = serve_status(handle.path().resource_dir());
        commands::OrderedJson out = commands::OrderedJson::object();
        out["available"] = status.available;
        // With no running sidecar the member is null, as in {"available": true, "running": null};
        // otherwise it holds the four members of serve_info_json. Both branches must have the type
        // OrderedJson for the conditional to compile.
        out["running"] =
            status.running ? serve_info_json(*status.running) : commands::OrderedJson(nullptr);
        co_return out;
      })));
  rows.push_back(async_command("agent_serve_stop", args(opt<std::string>("profileKey")),
                               [](std::optional<std::string> profile_key) -> Task<CommandResult> {
                                 // Stays empty when the page names no profile, and is passed on
                                 // that way. With a key it holds that key's digest; if the digest
                                 // cannot be computed, the call ends with the error before any
                                 // stop is attempted.
                                 std::optional<std::string> digest;
                                 if (profile_key) {
                                   auto computed = profile_key_digest(*profile_key);
                                   if (!computed)
                                     co_return tl::unexpected(std::move(computed.error()));
                                   digest = std::move(*computed);
                                 }
                                 co_return commands::OrderedJson(
                                     stop_serve_sidecar_for_profile(digest));
                               }));
  return rows;
}

commands::RowSet command_rows() {
  // The shared host lives until the process ends; the rows only borrow it.
  return command_rows(std::shared_ptr<AgentHost>(&AgentHost::shared(), [](AgentHost*) {}));
}

}  // namespace orvik::agent_host
