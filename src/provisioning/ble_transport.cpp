/*
 * Sends a request to a characteristic and gathers the reply from its notifications. Both request
 * paths rely on the same order: subscribe, open the stream, drop what is queued, write, then wait;
 * the reply may come right after the write, so listening has to start first. gatt_request opens
 * and closes its own subscription, while read_chunked_response works on one its caller holds.
 * Waits on the peripheral are raced against the state's clock, and reply waits use fixed points in
 * time, so unrelated notifications cannot prolong them.
 */
#include "provisioning/ble_transport.hpp"

#include "base/json.hpp"
#include "provisioning/ble_messages.hpp"
#include "provisioning/ble_wait.hpp"

namespace orvik::provisioning {

using base::async::Clock;

namespace {

// Each step has its own limit and the waits add up. A gatt_request with a 10 s reply timeout can
// take about 3 + 6 + 6 + 15 + 10 + 3 = 43 s.
constexpr std::uint64_t kTransportLinkCheckSecs = 3;
constexpr std::uint64_t kSubscribeSecs = 6;
constexpr std::uint64_t kOpenStreamSecs = 6;
constexpr std::uint64_t kWriteSecs = 15;
constexpr std::uint64_t kUnsubscribeSecs = 3;
// Quiet time allowed between two chunks of one reply.
constexpr std::uint64_t kNextChunkSecs = 3;

}  // namespace

Clock::TimePoint saturating_deadline(Clock& clock, std::uint64_t seconds) {
  const auto now = clock.now();
  const auto limit = saturating_seconds(seconds);
  // Compares with the room left on the clock instead of adding first, since the sum could
  // overflow. A limit already saturated to the longest duration ends here as the latest time point
  // once the clock reads above zero.
  if (limit > Clock::TimePoint::max() - now) return Clock::TimePoint::max();
  return now + limit;
}

Task<BleResult<std::shared_ptr<BlePeripheral>>> require_connected_peripheral(
    BleState::Locked& state) {
  // A copy of the shared pointer, which keeps the peripheral alive during the wait and is what the
  // caller receives.
  auto peripheral = state.record().connected_peripheral;
  if (!peripheral) co_return tl::unexpected(BleError::no_device_connected());
  auto connected = co_await within(state.clock(), saturating_seconds(kTransportLinkCheckSecs),
                                   peripheral->is_connected());
  // Three cases count as not connected: no answer in time, an error from the stack, and a plain
  // "no". The order matters, as each test unwraps one more layer.
  if (!connected || !*connected || !**connected) {
    co_return tl::unexpected(BleError::no_device_connected());
  }
  co_return peripheral;
}

void drain_notifications(NotificationStream& stream) {
  ValueNotification dropped;
  // Stops at the first poll that is not Ready, so an ended stream goes unreported here and shows
  // up at the next wait.
  while (stream.try_next(dropped) == NotificationStream::Poll::Ready) {
  }
}

Task<std::optional<ValueNotification>> next_notification_until(Clock& clock,
                                                               NotificationStream& stream,
                                                               const Uuid& uuid,
                                                               Clock::TimePoint deadline,
                                                               bool* ended) {
  *ended = false;
  for (;;) {
    // The remaining time is worked out afresh each round. With 10 s allowed, a stray notification
    // after 4 s leaves 6 s for the next wait.
    auto item = co_await within(clock, deadline - clock.now(), stream.next());
    if (!item) co_return std::nullopt;  // deadline
    if (!*item) {
      *ended = true;
      co_return std::nullopt;
    }
    if ((*item)->uuid == uuid) co_return std::move(**item);
    // A stray notification of another characteristic; the deadline stays where it is.
  }
}

Task<BleResult<LinkedCharacteristic>> linked_characteristic(BleState::Locked& state,
                                                            std::string_view uuid_text) {
  // The link is checked before the cache, so without a connection the caller gets
  // NoDeviceConnected even for an unknown characteristic.
  auto peripheral = co_await require_connected_peripheral(state);
  if (!peripheral) co_return tl::unexpected(std::move(peripheral.error()));
  auto found = find_characteristic(state.record().characteristic_cache, uuid_text);
  if (!found) co_return tl::unexpected(std::move(found.error()));
  co_return LinkedCharacteristic{std::move(*peripheral), **found};
}

// Needs an open stream, so it must not be called after close().
Task<std::optional<ValueNotification>> Subscription::next_until(Clock& clock,
                                                                Clock::TimePoint deadline,
                                                                bool* ended) {
  auto item =
      co_await next_notification_until(clock, *stream, characteristic.uuid, deadline, ended);
  co_return item;
}

// Also works while `stream` is still null, which subscribe_characteristic relies on when the
// stream fails to open.
Task<void> Subscription::close(Clock& clock) {
  co_await ignore_within(clock, kUnsubscribeSecs, peripheral->unsubscribe(characteristic));
  stream.reset();
}

Task<BleResult<Subscription>> subscribe_characteristic(BleState::Locked& state,
                                                       std::string_view uuid_text) {
  auto& clock = state.clock();
  auto linked = co_await linked_characteristic(state, uuid_text);
  if (!linked) co_return tl::unexpected(std::move(linked.error()));
  Subscription sub{std::move(*linked), nullptr};

  auto subscribed = co_await with_ble_timeout(clock, kSubscribeSecs,
                                              sub.peripheral->subscribe(sub.characteristic));
  if (!subscribed) co_return tl::unexpected(std::move(subscribed.error()));

  auto stream = co_await with_ble_timeout(clock, kOpenStreamSecs, sub.peripheral->notifications());
  if (!stream) {
    co_await sub.close(clock);
    co_return tl::unexpected(std::move(stream.error()));
  }
  sub.stream = std::move(*stream);
  co_return sub;
}

Task<BleResult<std::string>> gatt_request(BleState::Locked& state, std::string_view uuid_text,
                                          std::string request, std::uint64_t reply_timeout_secs) {
  auto& clock = state.clock();
  auto sub = co_await subscribe_characteristic(state, uuid_text);
  if (!sub) co_return tl::unexpected(std::move(sub.error()));
  // Anything queued before the write would otherwise be taken for the reply.
  drain_notifications(*sub->stream);

  auto written = co_await with_ble_timeout(
      clock, kWriteSecs, sub->peripheral->write(sub->characteristic, std::move(request)));
  if (!written) {
    co_await sub->close(clock);
    // A write that timed out is reported as a failed write too; the cause survives only in the
    // text.
    co_return tl::unexpected(BleError::write_failed(written.error().display()));
  }

  // The reply deadline starts only once the appliance has acknowledged the write.
  const auto deadline = saturating_deadline(clock, reply_timeout_secs);
  bool ended = false;
  auto reply = co_await sub->next_until(clock, deadline, &ended);
  // Timeout is the default and stays when no reply came and the stream did not end. Collecting the
  // result first lets all three outcomes share the one close below.
  BleResult<std::string> result = tl::unexpected(BleError::timeout());
  if (reply) {
    result = decode_utf8(std::move(reply->value));
  } else if (ended) {
    result = tl::unexpected(BleError::invalid_response("No notification received"));
  }
  co_await sub->close(clock);
  co_return result;
}

// Judges the whole buffer each time a chunk is added, so a prefix split as "ERR" and "OR: x" is
// still recognised once joined. A bare number or string never counts as complete.
ChunkBufferState examine_chunk_buffer(std::string_view buffer, std::string* complete_text) {
  // A chunk may end inside a multi-byte character: such a buffer simply waits for more.
  if (check_utf8(buffer)) return ChunkBufferState::Incomplete;
  if (buffer.substr(0, ERROR_REPLY_PREFIX.size()) == ERROR_REPLY_PREFIX) {
    return ChunkBufferState::ErrorReply;
  }
  const auto trimmed = trim_white_space(buffer);
  if (trimmed.empty()) return ChunkBufferState::Incomplete;
  // A cheap test that avoids parsing most partial buffers. It is not enough alone: {"a":{"b":1}
  // has matching ends but lacks a brace, so the parse below keeps it Incomplete.
  const bool object = trimmed.front() == '{' && trimmed.back() == '}';
  const bool array = trimmed.front() == '[' && trimmed.back() == ']';
  if (!object && !array) return ChunkBufferState::Incomplete;
  if (!base::parse_json(trimmed)) return ChunkBufferState::Incomplete;
  if (complete_text) complete_text->assign(trimmed);
  return ChunkBufferState::Complete;
}

Task<ChunkedReply> read_chunked_response(Clock& clock, BlePeripheral& peripheral,
                                         const GattCharacteristic& characteristic,
                                         NotificationStream& stream, std::string request,
                                         std::uint64_t write_timeout_secs,
                                         std::uint64_t first_chunk_timeout_secs,
                                         std::size_t size_limit) {
  // A leftover notification would be joined to the front of the reply and spoil its JSON.
  drain_notifications(stream);
  auto written = co_await with_ble_timeout(clock, write_timeout_secs,
                                           peripheral.write(characteristic, std::move(request)));
  // The write error is dropped: an empty optional is a success without text, not an error.
  if (!written) co_return std::nullopt;

  std::string buffer;
  auto deadline = saturating_deadline(clock, first_chunk_timeout_secs);
  for (;;) {
    bool ended = false;
    auto chunk =
        co_await next_notification_until(clock, stream, characteristic.uuid, deadline, &ended);
    if (!chunk) co_return std::nullopt;
    buffer += chunk->value;
    std::string text;
    switch (examine_chunk_buffer(buffer, &text)) {
      case ChunkBufferState::Complete:
        // Wrapped explicitly to fill the inner optional; the text is the trimmed copy, not the raw
        // buffer.
        co_return std::optional<std::string>(std::move(text));
      case ChunkBufferState::ErrorReply:
        co_return std::nullopt;
      case ChunkBufferState::Incomplete:
        break;
    }
    // Only an incomplete buffer is held to the limit; the chunk that completes it may pass it.
    if (buffer.size() > size_limit) {
      co_return tl::unexpected(BleError::invalid_response("Response too large"));
    }
    // Bounds the gap between chunks, not the whole reply: chunks at 0, 2, 4 and 6 s are all
    // accepted. The first chunk alone has the caller's limit.
    deadline = saturating_deadline(clock, kNextChunkSecs);
  }
}

}  // namespace orvik::provisioning
