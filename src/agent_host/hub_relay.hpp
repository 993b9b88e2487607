#pragma once
// agent_send: hands one client message from a webview to its profile's hub. Whatever the hub
// makes of it comes back as server messages on the webview's channel; the answer only says
// whether the message was handed over.
#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <string>
#include <string_view>

#include "agent_host/hub_registry.hpp"
#include "base/json.hpp"

namespace orvik::agent_host {

inline constexpr std::string_view kConnectionLostText = "connection_lost";

// True for an object whose "type" is the text "open_session" or "set_model": those run as a
// task of their own, since they may wait on the model server.
bool runs_detached(const base::Json& message);

boost::asio::awaitable<tl::expected<void, std::string>> agent_send(HubRegistry& registry,
                                                                   std::string profile_key,
                                                                   std::string webview_label,
                                                                   base::Json message);

}  // namespace orvik::agent_host
