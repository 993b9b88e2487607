/*
 * Takes one webview message from the registry look-up to the hub's dispatcher. The profile key
 * becomes a digest, the digest and the webview label select a hub and a sink, and replies go
 * through that sink. Most of the choice lies in how the dispatch runs: awaited in place, or as a
 * task of its own.
 */
#include "agent_host/hub_relay.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <utility>

#include "agent/hub/session_hub.hpp"
#include "agent_host/profile_paths.hpp"
#include "base/async/runtime.hpp"
#include "base/log.hpp"

namespace orvik::agent_host {

namespace hub = agent::hub;

bool runs_detached(const base::Json& message) {
  if (!message.is_object()) return false;
  auto type = message.find("type");
  if (type == message.end() || !type->is_string()) return false;
  const auto& text = type->get_ref<const std::string&>();
  return text == "open_session" || text == "set_model";
}

boost::asio::awaitable<tl::expected<void, std::string>> agent_send(HubRegistry& registry,
                                                                   std::string profile_key,
                                                                   std::string webview_label,
                                                                   base::Json message) {
  auto digest = profile_key_digest(profile_key);
  if (!digest) co_return tl::unexpected(std::move(digest.error()));

  // References are copied out under the lock and used after it, so the entry may be removed while
  // the message is still being handled.
  HubRef target;
  std::shared_ptr<const HubEventSink> sink;
  {
    std::lock_guard lock(registry.mutex);
    auto entry = registry.entries.find(*digest);
    if (entry != registry.entries.end()) {
      auto subscription = entry->second.subscriptions.find(webview_label);
      if (subscription != entry->second.subscriptions.end()) {
        target = entry->second.hub;
        sink = subscription->second.sink;
      }
    }
  }
  // Unset both when the profile has no hub and when this webview is not subscribed to it; the
  // caller gets the same text for either.
  if (!target) co_return tl::unexpected(std::string(kConnectionLostText));

  auto reply = std::make_shared<const hub::HubEventSink>(hub_sink_function(std::move(sink)));
  // Read here because the message is moved away in the next statement.
  const bool detached = runs_detached(message);
  auto dispatching =
      hub::dispatch_client_message(std::move(target), std::move(reply), std::move(message));
  // A detached dispatch answers success at once, and its later failure only reaches the log; an
  // awaited one lets its exception through to the caller.
  if (detached) {
    // The task owns the hub, the sink and the message until the dispatch ends.
    base::async::Runtime::shared().spawn(std::move(dispatching), [](std::string what) {
      base::log::warn("agent_host", "client message failed: " + what);
    });
  } else {
    co_await std::move(dispatching);
  }
  co_return tl::expected<void, std::string>{};
}

}  // namespace orvik::agent_host
