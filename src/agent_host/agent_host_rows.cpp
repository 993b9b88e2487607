#include "agent_host/agent_host_rows.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "agent_host/agent_connection.hpp"
#include "agent_host/hub_relay.hpp"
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
  commands::ParamInfo info() const { return {"", commands::ParamType::CallingWindow, false, ""}; }
  tl::expected<value_type, std::string> extract(const framework::Invocation& inv) const {
    return inv.window().label();
  }
};

commands::CommandRow unlisted_caller(commands::CommandRow row) {
  std::erase_if(row.params, [](const commands::ParamInfo& p) {
    return p.type == commands::ParamType::CallingWindow;
  });
  return row;
}

CommandResult answer_null(const tl::expected<void, std::string>& done) {
  if (!done) return tl::unexpected(done.error());
  return commands::OrderedJson(nullptr);
}

}  // namespace

commands::RowSet command_rows(std::shared_ptr<AgentHost> host) {
  using commands::app;
  using commands::args;
  using commands::async_command;
  using commands::channel;
  using commands::Json;
  using commands::key;
  using commands::opt;
  commands::RowSet rows;

  rows.push_back(unlisted_caller(async_command(
      "agent_connect",
      args(app(), key<std::string>("kelvoAddress"), key<std::string>("token"),
           opt<std::string>("organizationId"), key<commands::PathText>("cwd"),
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

commands::RowSet command_rows() {
  // The shared host lives until the process ends; the rows only borrow it.
  return command_rows(std::shared_ptr<AgentHost>(&AgentHost::shared(), [](AgentHost*) {}));
}

}  // namespace orvik::agent_host
