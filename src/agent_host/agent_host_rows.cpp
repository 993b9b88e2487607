#include "agent_host/agent_host_rows.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "agent_host/agent_connection.hpp"
#include "agent_host/hub_relay.hpp"
#include "framework/app.hpp"
#include "framework/context.hpp"
#include "framework/paths.hpp"
#include "shell/dispatch/command_rows.hpp"

namespace orvik::agent_host {

namespace {

namespace dispatch = shell::dispatch;
using dispatch::CommandResult;
using dispatch::Task;

// The label of the calling webview, which the framework supplies with every call; it is no
// argument of the page, so the row's listed parameters leave it out (see unlisted_caller).
struct CallerLabelParam {
  using value_type = std::string;
  dispatch::ParamInfo info() const { return {"", dispatch::ParamType::CallingWindow, false, ""}; }
  tl::expected<value_type, std::string> extract(const framework::Invocation& inv) const {
    return inv.window().label();
  }
};

dispatch::CommandRow unlisted_caller(dispatch::CommandRow row) {
  std::erase_if(row.params, [](const dispatch::ParamInfo& p) {
    return p.type == dispatch::ParamType::CallingWindow;
  });
  return row;
}

CommandResult answer_null(const tl::expected<void, std::string>& done) {
  if (!done) return tl::unexpected(done.error());
  return dispatch::OrderedJson(nullptr);
}

}  // namespace

dispatch::RowSet command_rows(std::shared_ptr<AgentHost> host) {
  using dispatch::app;
  using dispatch::args;
  using dispatch::async_command;
  using dispatch::channel;
  using dispatch::Json;
  using dispatch::key;
  using dispatch::opt;
  dispatch::RowSet rows;

  rows.push_back(unlisted_caller(async_command(
      "agent_connect",
      args(app(), key<std::string>("kelvoAddress"), key<std::string>("token"),
           opt<std::string>("organizationId"), key<std::string>("cwd"),
           key<std::string>("profileKey"), channel("onMessage"), CallerLabelParam{}),
      [host](framework::AppHandle handle, std::string address, std::string token,
             std::optional<std::string> organization, std::string cwd, std::string profile_key,
             framework::Channel on_message, std::string label) -> Task<CommandResult> {
        ConnectEnvironment environment{handle.path().resource_dir(),
                                       handle.package_info().version.to_string()};
        ConnectRequest request{std::move(address), std::move(token),       std::move(organization),
                               std::move(cwd),     std::move(profile_key), std::move(label)};
        auto sink = std::make_shared<const HubEventSink>(std::move(on_message));
        auto connecting =
            agent_connect(*host, std::move(environment), std::move(request), std::move(sink));
        co_return answer_null(co_await std::move(connecting));
      })));

  rows.push_back(unlisted_caller(async_command(
      "agent_send", args(key<std::string>("profileKey"), key<Json>("message"), CallerLabelParam{}),
      [host](std::string profile_key, Json message, std::string label) -> Task<CommandResult> {
        auto sending = agent_send(host->registry(), std::move(profile_key), std::move(label),
                                  std::move(message));
        co_return answer_null(co_await std::move(sending));
      })));
  return rows;
}

dispatch::RowSet command_rows() {
  // The shared host lives until the process ends; the rows only borrow it.
  return command_rows(std::shared_ptr<AgentHost>(&AgentHost::shared(), [](AgentHost*) {}));
}

}  // namespace orvik::agent_host
