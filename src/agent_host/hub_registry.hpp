#pragma once
// The process's one hub per profile: which hub serves a profile digest, what it was built for,
// and which webviews are subscribed to it; the subscriber object that writes a hub's messages
// to a webview's channel; and how a profile's hub is stopped.
//
// The registry mutex is a plain mutex held only for look-ups, inserts, removals and reference
// copies (and the hub calls unsubscribe_client and set_api_key, which take the hub lock after
// it); never across a wait.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/hub/server_message.hpp"
#include "framework/channel.hpp"

namespace orvik::agent::hub {
class SessionHub;
}

namespace orvik::agent_host {

using HubRef = std::shared_ptr<agent::hub::SessionHub>;

// A hub's subscriber for one webview: every message meant for it goes to its onMessage channel.
class HubEventSink {
 public:
  explicit HubEventSink(framework::Channel channel) : channel_(std::move(channel)) {}
  // The message as compact JSON on the channel; false when it could not be written or sent.
  // Keeps no state, so any thread may call it at any time.
  bool forward_hub_event(const agent::hub::ServerMessage& message) const;

 private:
  framework::Channel channel_;
};

// The subscriber as the hub calls it (the hub's HubEventSink function type), sharing `sink`.
std::function<bool(const agent::hub::ServerMessage&)> hub_sink_function(
    std::shared_ptr<const HubEventSink> sink);

struct HubSubscription {
  std::uint64_t subscription_id = 0;
  std::shared_ptr<const HubEventSink> sink;
};

struct HubEntry {
  // The appliance address without its trailing "/", a NUL, then the organization id.
  std::string hub_key;
  HubRef hub;
  // By webview label.
  std::map<std::string, HubSubscription> subscriptions;
};

class HubRegistry {
 public:
  // The process's registry, made on first use and kept until the process ends.
  static HubRegistry& shared();

  std::mutex mutex;
  std::map<std::string, HubEntry> entries;  // by profile digest, under `mutex`
};

// Takes the profile's entry out (the lock held for the removal only) and shuts its hub down:
// turns cancelled, questions denied, a wait of at most 3 s for the turns, then the saves. False
// when there was no entry.
boost::asio::awaitable<bool> stop_profile_hub(HubRegistry& registry, std::string digest);

// Empties the registry and shuts every hub down together, each bounded in time, so that exit
// never waits on a hung turn or save for long.
boost::asio::awaitable<void> shutdown_agent_host(HubRegistry& registry);

}  // namespace orvik::agent_host
