/*
 * Simulates a Bluetooth LE stack whose operations wait on a supplied clock and then succeed, fail
 * or hang as their Step says. A successful write normally picks a reply and hands it to a separate
 * coroutine, so the acknowledgement comes first and the notifications follow. Notifications go
 * through the device's Hub, which copies each one to every open stream; a stream takes itself off
 * the Hub when destroyed. Replies are dropped unless their characteristic is subscribed at
 * delivery time, so callers subscribe and open a stream before they write.
 */
#include "fake_appliance.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <stdexcept>

#include "base/async/channel.hpp"

namespace orvik::provisioning::testing {

namespace asio = boost::asio;
using Item = std::optional<ValueNotification>;

// Hyphens are dropped wherever they stand, and exactly 32 characters must remain. Each pair
// becomes one byte in text order, so a text ending in "f0" gives bytes[15] = 0xf0.
Uuid uuid_of(const std::string& text) {
  Uuid out;
  std::string hex;
  for (char c : text) {
    if (c != '-') hex.push_back(c);
  }
  if (hex.size() != 32) throw std::invalid_argument("bad uuid text: " + text);
  for (std::size_t i = 0; i < 16; ++i) {
    out.bytes[i] = static_cast<std::uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  }
  return out;
}

// The template needs a value to return, so this overload passes a dummy true and drops it, keeping
// just success or the error.
Task<PlatformResult<void>> run_step(Clock& clock, Step step) {
  auto r = co_await run_step<bool>(clock, std::move(step), true);
  if (!r) co_return tl::unexpected(std::move(r.error()));
  co_return PlatformResult<void>{};
}

// The open notification streams of one device and its subscriptions.
struct FakeDevice::Hub {
  // Keyed by an id that is never reused, so a closing stream removes its own sender and no other.
  std::map<std::size_t, base::async::Sender<Item>> streams;
  std::size_t next_id = 0;
  std::vector<Uuid> subscribed;

  bool is_subscribed(const Uuid& uuid) const {
    return std::find(subscribed.begin(), subscribed.end(), uuid) != subscribed.end();
  }
  // Subscriptions are not looked at here; send_reply checks them first, while notify deliberately
  // does not. An empty item tells the streams that the link has ended.
  void deliver(Item item) {
    for (auto& [id, tx] : streams) tx.send(item);
  }
};

namespace {

// Receiving end of one Hub channel. Once an end has been seen, ended_ stays set, so later calls
// return at once instead of waiting for items that will not come.
class FakeStream final : public NotificationStream {
 public:
  FakeStream(std::function<void()> on_close, base::async::Receiver<Item> rx)
      : on_close_(std::move(on_close)), rx_(std::move(rx)) {}
  ~FakeStream() override { on_close_(); }

  Poll try_next(ValueNotification& out) override {
    if (ended_) return Poll::Ended;
    // Two optionals are nested: an empty outer one means nothing is queued right now, an empty
    // inner one is the end marker.
    auto item = rx_.try_recv();
    if (!item) return Poll::Empty;
    if (!*item) {
      ended_ = true;
      return Poll::Ended;
    }
    out = std::move(**item);
    return Poll::Ready;
  }

  Task<std::optional<ValueNotification>> next() override {
    if (ended_) co_return std::nullopt;
    auto item = co_await rx_.recv();
    // Unlike in try_next, an empty outer optional also counts as the end, because recv has already
    // waited for an item.
    if (!item || !*item) {
      ended_ = true;
      co_return std::nullopt;
    }
    co_return std::move(**item);
  }

 private:
  std::function<void()> on_close_;
  base::async::Receiver<Item> rx_;
  bool ended_ = false;
};

GattCharacteristic characteristic(const char* uuid, std::vector<std::string> flags) {
  GattCharacteristic c;
  c.uuid = uuid_of(uuid);
  c.service_uuid = uuid_of(appliance::kService);
  c.flags = std::move(flags);
  c.descriptors = {{uuid_of("00002902-0000-1000-8000-00805f9b34fb")}};
  // Ending the path with the UUID gives each characteristic of the device its own handle.
  c.handle = std::string("/org/bluez/hci0/dev/service0010/char") + uuid;
  return c;
}

}  // namespace

// The published services can be replaced by a test before discovery; services() stays empty until
// discover_services has succeeded.
FakeDevice::FakeDevice(FakeEnv env, BleAddress address)
    : published(appliance_services()),
      env_(env),
      address_(address),
      hub_(std::make_shared<Hub>()) {}

FakeDevice::~FakeDevice() = default;

std::vector<GattService> FakeDevice::appliance_services() {
  GattService generic;
  generic.uuid = uuid_of("00001801-0000-1000-8000-00805f9b34fb");
  GattService provisioning;
  provisioning.uuid = uuid_of(appliance::kService);
  for (const char* uuid : {appliance::kWifiCredentials, appliance::kWifiList, appliance::kIpAddress,
                           appliance::kChangeWifi, appliance::kNetworkInfo, appliance::kIpConfig,
                           appliance::kHostname}) {
    provisioning.characteristics.push_back(characteristic(uuid, {"write", "notify"}));
  }
  // The device name is the one characteristic without "notify": it is written and read back
  // directly.
  provisioning.characteristics.push_back(characteristic(appliance::kDeviceName, {"read", "write"}));
  return {generic, provisioning};
}

std::size_t FakeDevice::open_streams() const { return hub_->streams.size(); }

void FakeDevice::notify(const std::string& uuid, std::string bytes) {
  hub_->deliver(ValueNotification{uuid_of(uuid), std::move(bytes)});
}

// The end marker queues behind notifications already sent, so a reader still gets those first.
// Streams stay in the Hub, and in open_streams(), until their owners destroy them.
void FakeDevice::drop_link() {
  link_up = false;
  hub_->deliver(std::nullopt);
}

Task<PlatformResult<std::optional<PeripheralProperties>>> FakeDevice::properties() {
  co_return co_await run_step(env_.clock, properties_step, advert);
}

Task<PlatformResult<void>> FakeDevice::connect() {
  // Logged before the step runs, so failed and hanging attempts show up as well.
  connect_calls.push_back(env_.clock.now());
  Step step = connect_default;
  if (!connect_attempts.empty()) {
    step = connect_attempts.front();
    connect_attempts.pop_front();
  }
  auto r = co_await run_step(env_.clock, step);
  // Set only after the step succeeds; a failed attempt leaves the link state as it was.
  if (r) link_up = true;
  co_return r;
}

Task<PlatformResult<void>> FakeDevice::disconnect() {
  disconnect_calls.push_back(env_.clock.now());
  auto r = co_await run_step(env_.clock, disconnect_step);
  // A failed disconnect keeps the link up and the streams running.
  if (r) drop_link();
  co_return r;
}

Task<PlatformResult<bool>> FakeDevice::is_connected() {
  // The link state is read before the step's delay, so the answer describes the moment of the
  // call.
  co_return co_await run_step(env_.clock, is_connected_step, link_up);
}

Task<PlatformResult<void>> FakeDevice::discover_services() {
  auto r = co_await run_step(env_.clock, discover_step);
  // Takes a copy, so later changes to the published services show only after another discovery.
  if (r) discovered_ = published;
  co_return r;
}

Task<PlatformResult<void>> FakeDevice::subscribe(const GattCharacteristic& c) {
  subscribe_calls.push_back(c.uuid.to_string());
  // Copied before the wait, so that nothing after it depends on the caller's reference.
  const Uuid uuid = c.uuid;
  auto r = co_await run_step(env_.clock, subscribe_step);
  // Recorded only on success and only once per UUID; a subscribe that hangs or fails lets no
  // replies through.
  if (r && !hub_->is_subscribed(uuid)) hub_->subscribed.push_back(uuid);
  co_return r;
}

Task<PlatformResult<void>> FakeDevice::unsubscribe(const GattCharacteristic& c) {
  unsubscribe_calls.push_back(c.uuid.to_string());
  const Uuid uuid = c.uuid;
  auto r = co_await run_step(env_.clock, unsubscribe_step);
  // After a failed unsubscribe the subscription remains, and replies keep arriving.
  if (r) std::erase(hub_->subscribed, uuid);
  co_return r;
}

Task<PlatformResult<std::unique_ptr<NotificationStream>>> FakeDevice::notifications() {
  auto r = co_await run_step(env_.clock, notifications_step);
  if (!r) co_return tl::unexpected(std::move(r.error()));
  auto [tx, rx] = base::async::unbounded_channel<Item>();
  const std::size_t id = hub_->next_id++;
  // The backlog is queued before the sender joins the Hub, so it precedes any live notification.
  // It is then cleared, so only the first stream opened receives it.
  for (auto& [uuid, bytes] : backlog_on_open) tx.send(ValueNotification{uuid_of(uuid), bytes});
  backlog_on_open.clear();
  hub_->streams.emplace(id, std::move(tx));
  // A weak pointer, because a stream may outlive its device; closing it then does nothing.
  std::weak_ptr<Hub> weak = hub_;
  auto on_close = [weak, id] {
    if (auto hub = weak.lock()) hub->streams.erase(id);
  };
  co_return std::unique_ptr<NotificationStream>(
      std::make_unique<FakeStream>(std::move(on_close), std::move(rx)));
}

Task<PlatformResult<void>> FakeDevice::write(const GattCharacteristic& c, std::string value) {
  const std::string uuid = c.uuid.to_string();
  // Records the time of the call, not of the acknowledgement, and includes writes that go on to
  // fail.
  writes.push_back({uuid, value, env_.clock.now()});
  Step step = write_step;
  if (!write_steps.empty()) {
    step = write_steps.front();
    write_steps.pop_front();
  }
  auto r = co_await run_step(env_.clock, step);
  // A refused write leaves the scripted replies untouched and sends nothing.
  if (!r) co_return r;
  if (uuid == appliance::kDeviceName) {
    values[uuid] = std::move(value);
    co_return r;
  }
  std::vector<Chunk> chunks;
  auto scripted = scripted_replies.find(uuid);
  // Filled inside the condition below, so that an answer function returning nothing falls through
  // to the built-in reply.
  std::optional<std::vector<Chunk>> answered;
  if (scripted != scripted_replies.end() && !scripted->second.empty()) {
    chunks = std::move(scripted->second.front());
    scripted->second.pop_front();
  } else if (answer && (answered = answer(uuid, value))) {
    chunks = std::move(*answered);
  } else {
    chunks = reply_for(uuid, value);
  }
  auto ex = co_await asio::this_coro::executor;
  // Run separately so that write can return its acknowledgement without waiting for the chunks,
  // whose delays start from here.
  asio::co_spawn(ex, send_reply(uuid, std::move(chunks)), asio::detached);
  co_return r;
}

Task<PlatformResult<std::string>> FakeDevice::read(const GattCharacteristic& c) {
  // A characteristic with no stored value reads as an empty string, not as an error.
  auto it = values.find(c.uuid.to_string());
  // Named first: g++ 12 destroys a temporary made by ?: inside a co_await twice.
  std::string value = it == values.end() ? std::string() : it->second;
  co_return co_await run_step(env_.clock, read_step, std::move(value));
}

std::vector<Chunk> FakeDevice::reply_for(const std::string& uuid,
                                         const std::string& request) const {
  // With exceptions off, malformed text yields a discarded value that is not an object, so it
  // fails the is_object() checks below instead of throwing.
  auto request_json = nlohmann::json::parse(request, nullptr, /*allow_exceptions=*/false);
  auto one = [&](std::string text) { return std::vector<Chunk>{{reply_delay, std::move(text)}}; };
  if (uuid == appliance::kWifiCredentials) {
    // The appliance reads the SSID under "username".
    if (request_json.is_object() && request_json.contains("username") &&
        request_json["username"].is_string() && request_json.contains("password") &&
        request_json["password"].is_string()) {
      return one(wifi_reply);
    }
    return one("ERROR: invalid credentials");
  }
  if (uuid == appliance::kHostname && request_json.is_object()) {
    // Any action other than "get", or none at all, is acknowledged as a change: "{}" gets the "ok"
    // status.
    if (request_json.value("action", "") == "get") return one(R"({"hostname":"kelvo-01"})");
    return one(R"({"status":"ok"})");
  }
  if (uuid == appliance::kIpAddress) return one("192.0.2.10");
  // Characteristics without a branch above, such as the network information, end here unless a
  // test scripts their reply.
  return one("ERROR: unsupported request");
}

Task<void> FakeDevice::send_reply(std::string uuid, std::vector<Chunk> chunks) {
  // Keeps the device alive while the reply is on its way.
  auto self = shared_from_this();
  const Uuid target = uuid_of(uuid);
  for (auto& chunk : chunks) {
    // Delays add up: chunks after 1 s and 2999 ms arrive at 1 s and 3.999 s. The subscription is
    // checked again for each chunk, so unsubscribing midway drops the rest.
    if (chunk.after > Duration::zero()) co_await env_.clock.sleep_for(chunk.after);
    // Like a real stack: nothing is notified on a characteristic nobody subscribed to.
    if (self->hub_->is_subscribed(target)) {
      self->hub_->deliver(ValueNotification{target, std::move(chunk.bytes)});
    }
  }
}

Task<PlatformResult<void>> FakeAdapter::start_scan(std::vector<Uuid> service_filter) {
  Scan scan;
  for (const auto& uuid : service_filter) scan.filter.push_back(uuid.to_string());
  scan.started = env_.clock.now();
  auto r = co_await run_step(env_.clock, start_scan_step);
  if (!r) co_return r;
  // Only scans that really started are listed, and the entry is in place before the callback runs.
  // Its start time is that of the call, before any delay.
  scans.push_back(std::move(scan));
  if (on_start_scan) on_start_scan(scans.back());
  co_return r;
}

Task<PlatformResult<void>> FakeAdapter::stop_scan() {
  auto r = co_await run_step(env_.clock, stop_scan_step);
  // Stamps the latest scan only; a failed stop leaves it marked as running.
  if (r && !scans.empty()) scans.back().stopped = env_.clock.now();
  co_return r;
}

Task<PlatformResult<PeripheralList>> FakeAdapter::peripherals() {
  ++peripheral_listings;
  // Copied before the delay, so a device added while the step waits is not in this listing.
  PeripheralList list(devices.begin(), devices.end());
  co_return co_await run_step(env_.clock, peripherals_step, std::move(list));
}

namespace {

class FakeManager final : public BleManager {
 public:
  FakeManager(FakeEnv env, const FakeStack& stack, Step step)
      : env_(env), stack_(stack), step_(std::move(step)) {}
  Task<PlatformResult<std::vector<std::shared_ptr<BleAdapter>>>> adapters() override {
    std::vector<std::shared_ptr<BleAdapter>> list(stack_.adapters.begin(), stack_.adapters.end());
    co_return co_await run_step(env_.clock, step_, std::move(list));
  }

 private:
  FakeEnv env_;
  // Held by reference, so the stack must outlive its managers. The adapter list is read afresh at
  // each call, whereas the step was copied when the manager was created.
  const FakeStack& stack_;
  Step step_;
};

}  // namespace

Task<PlatformResult<std::unique_ptr<BleManager>>> FakeStack::create_manager() {
  auto r = co_await run_step(env_.clock, manager_step);
  if (!r) co_return tl::unexpected(std::move(r.error()));
  // Counts successful creations only.
  ++managers_created;
  co_return std::unique_ptr<BleManager>(std::make_unique<FakeManager>(env_, *this, adapters_step));
}

}  // namespace orvik::provisioning::testing
