/*
 * Carries a hub's messages to a webview channel and takes hubs out of service. Both ways of
 * stopping first move entries out of the registry under its mutex and only then wait for the
 * shutdown, so other callers can use the registry meanwhile and no longer find those hubs.
 */
#include "agent_host/hub_registry.hpp"

#include <utility>

#include "agent/hub/session_hub.hpp"

namespace orvik::agent_host {

bool HubEventSink::forward_hub_event(const agent::hub::ServerMessage& message) const {
  auto text = agent::hub::serialize_server_message(message);
  if (!text) return false;
  return channel_.send_text(std::move(*text)).has_value();
}

std::function<bool(const agent::hub::ServerMessage&)> hub_sink_function(
    std::shared_ptr<const HubEventSink> sink) {
  // The closure shares ownership, so the channel lives as long as the hub keeps the function.
  return [sink = std::move(sink)](const agent::hub::ServerMessage& message) {
    return sink->forward_hub_event(message);
  };
}

HubRegistry& HubRegistry::shared() {
  // Never destroyed: tasks still running at exit may reach it.
  static HubRegistry* registry = new HubRegistry();
  return *registry;
}

boost::asio::awaitable<bool> stop_profile_hub(HubRegistry& registry, std::string digest) {
  std::optional<HubEntry> entry;
  {
    std::lock_guard lock(registry.mutex);
    auto it = registry.entries.find(digest);
    if (it != registry.entries.end()) {
      // Moved out before the erase, so the hub outlives its entry; a second stop for the same
      // digest finds nothing and returns false.
      entry = std::move(it->second);
      registry.entries.erase(it);
    }
  }
  if (!entry) co_return false;
  auto stopping =
      agent::hub::shutdown_hub(entry->hub, agent::hub::kShutdownGrace, agent::hub::kShutdownGrace);
  co_await std::move(stopping);
  co_return true;
}

boost::asio::awaitable<void> shutdown_agent_host(HubRegistry& registry) {
  std::map<std::string, HubEntry> entries;
  {
    std::lock_guard lock(registry.mutex);
    entries.swap(registry.entries);
  }
  std::vector<agent::hub::HubPtr> hubs;
  for (auto& [digest, entry] : entries) hubs.push_back(entry.hub);
  auto stopping = agent::hub::shutdown_hubs(std::move(hubs));
  co_await std::move(stopping);
}

}  // namespace orvik::agent_host
