#pragma once
// The request transport of the provisioning service: one request written with response to a
// characteristic, its reply read back from that characteristic's notifications, either as one
// notification or as chunks joined until they form one JSON value. Called only by a command
// that holds the provisioning state; nothing here logs.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "provisioning/ble_state.hpp"

namespace orvik::provisioning {

// The recorded peripheral when the stack says it is still connected (asked within 3 s);
// NoDeviceConnected otherwise. The record is not changed.
Task<BleResult<std::shared_ptr<BlePeripheral>>> require_connected_peripheral(
    BleState::Locked& state);

// Drops every notification already waiting on the stream; never waits.
void drain_notifications(NotificationStream& stream);

// A characteristic of the connected peripheral, copied from the cache.
struct LinkedCharacteristic {
  std::shared_ptr<BlePeripheral> peripheral;
  GattCharacteristic characteristic;
};

// The connected-peripheral check, then the cache lookup of `uuid_text`.
Task<BleResult<LinkedCharacteristic>> linked_characteristic(BleState::Locked& state,
                                                            std::string_view uuid_text);

// The same, subscribed to, with the peripheral's notification stream open. Whoever opened it
// closes it on every way out.
struct Subscription : LinkedCharacteristic {
  std::unique_ptr<NotificationStream> stream;

  // The next notification of this characteristic until `deadline`, as next_notification_until.
  Task<std::optional<ValueNotification>> next_until(base::async::Clock& clock,
                                                    base::async::Clock::TimePoint deadline,
                                                    bool* ended);
  // Unsubscribes (3 s, outcome ignored) and releases the stream.
  Task<void> close(base::async::Clock& clock);
};

// linked_characteristic, the subscription (6 s) and the stream (6 s; its failure
// unsubscribes). Errors come as those steps give them.
Task<BleResult<Subscription>> subscribe_characteristic(BleState::Locked& state,
                                                       std::string_view uuid_text);

// Subscribes, writes `request` and returns the first notification of the characteristic after
// the write, decoded as strict UTF-8. The reply deadline of `reply_timeout_secs` starts when
// the write has been acknowledged. Always unsubscribes (3 s, outcome ignored) once subscribed.
Task<BleResult<std::string>> gatt_request(BleState::Locked& state, std::string_view uuid_text,
                                          std::string request, std::uint64_t reply_timeout_secs);

// How far a joined chunk buffer has come.
enum class ChunkBufferState {
  Incomplete,  // more is needed (also: not valid UTF-8 yet)
  ErrorReply,  // starts with "ERROR:" at its first byte
  Complete,    // trimmed, it is exactly one JSON object or array
};
// `complete_text` receives the trimmed text when the buffer is complete.
ChunkBufferState examine_chunk_buffer(std::string_view buffer, std::string* complete_text);

// Outcome of read_chunked_response: a value is the complete text; nullopt is "no response"
// (failed write, silence, end of stream, an "ERROR:" reply), after which callers fall back to
// paging; the one error is InvalidResponse "Response too large".
using ChunkedReply = BleResult<std::optional<std::string>>;

// The caller has subscribed and opened `stream`, and unsubscribes afterwards. The buffer is
// decoded only once joined, so a character split between chunks is never an error.
Task<ChunkedReply> read_chunked_response(base::async::Clock& clock, BlePeripheral& peripheral,
                                         const GattCharacteristic& characteristic,
                                         NotificationStream& stream, std::string request,
                                         std::uint64_t write_timeout_secs,
                                         std::uint64_t first_chunk_timeout_secs,
                                         std::size_t size_limit);

// `seconds` whole seconds from now, saturated instead of overflowing.
base::async::Clock::TimePoint saturating_deadline(base::async::Clock& clock, std::uint64_t seconds);

// Waits for the next notification of `uuid` until `deadline`, dropping those of other
// characteristics. A value: the notification; nullopt with `*ended` false: the deadline
// passed; nullopt with `*ended` true: the stream ended.
Task<std::optional<ValueNotification>> next_notification_until(
    base::async::Clock& clock, NotificationStream& stream, const Uuid& uuid,
    base::async::Clock::TimePoint deadline, bool* ended);

}  // namespace orvik::provisioning
