#pragma once
// The one error type of the Bluetooth provisioning layer, the translation of stack errors into
// it, and the characteristic cache of the current connection.
#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "provisioning/ble_central.hpp"

namespace orvik::provisioning {

// Where strict UTF-8 decoding stopped: the bytes before `valid_up_to` are valid; `error_len`
// is the length of the bad sequence, or nullopt when the input ends inside a character.
struct Utf8Error {
  std::size_t valid_up_to = 0;
  std::optional<std::size_t> error_len;

  // "invalid utf-8 sequence of N bytes from index I" / "incomplete utf-8 byte sequence from
  // index I".
  std::string to_string() const;
  friend bool operator==(const Utf8Error&, const Utf8Error&) = default;
};

// Checks `bytes` as strict UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
std::optional<Utf8Error> check_utf8(std::string_view bytes);

class BleError {
 public:
  enum class Kind {
    AdapterNotFound,
    NotInitialized,
    NoDeviceConnected,
    DeviceNotFound,
    ServiceNotFound,
    CharacteristicNotFound,
    ConnectionFailed,
    WriteFailed,
    ReadFailed,
    Timeout,
    InvalidResponse,
    JsonParse,
    Utf8,
    UuidParse,
    Platform,
    Validation,
  };

  static BleError adapter_not_found() { return BleError(Kind::AdapterNotFound); }
  static BleError not_initialized() { return BleError(Kind::NotInitialized); }
  static BleError no_device_connected() { return BleError(Kind::NoDeviceConnected); }
  static BleError device_not_found(std::string id) { return {Kind::DeviceNotFound, std::move(id)}; }
  static BleError service_not_found(std::string uuid) {
    return {Kind::ServiceNotFound, std::move(uuid)};
  }
  static BleError characteristic_not_found(std::string uuid) {
    return {Kind::CharacteristicNotFound, std::move(uuid)};
  }
  static BleError connection_failed(std::uint32_t retries, std::string text) {
    BleError e(Kind::ConnectionFailed, std::move(text));
    e.retries_ = retries;
    return e;
  }
  static BleError write_failed(std::string text) { return {Kind::WriteFailed, std::move(text)}; }
  static BleError read_failed(std::string text) { return {Kind::ReadFailed, std::move(text)}; }
  static BleError timeout() { return BleError(Kind::Timeout); }
  static BleError invalid_response(std::string text) {
    return {Kind::InvalidResponse, std::move(text)};
  }
  static BleError json_parse(std::string message) { return {Kind::JsonParse, std::move(message)}; }
  // Keeps the bytes that failed to decode.
  static BleError utf8(Utf8Error error, std::string bytes) {
    BleError e(Kind::Utf8, std::move(bytes));
    e.utf8_ = error;
    return e;
  }
  static BleError uuid_parse(std::string message) { return {Kind::UuidParse, std::move(message)}; }
  static BleError platform(std::string text) { return {Kind::Platform, std::move(text)}; }
  static BleError validation(std::string text) { return {Kind::Validation, std::move(text)}; }

  Kind kind() const { return kind_; }
  // The payload text (for Utf8: the undecodable bytes); empty for kinds without one.
  const std::string& payload() const { return payload_; }
  std::uint32_t retries() const { return retries_; }
  const Utf8Error& utf8_error() const { return utf8_; }

  // The whole rendering, e.g. "Device not found: 0A:1B:2C:3D:4E:5F".
  std::string display() const;

  friend bool operator==(const BleError&, const BleError&) = default;

 private:
  explicit BleError(Kind kind) : kind_(kind) {}
  BleError(Kind kind, std::string payload) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_ = Kind::Platform;
  std::string payload_;
  std::uint32_t retries_ = 0;
  Utf8Error utf8_;
};

template <class T>
using BleResult = tl::expected<T, BleError>;

// The one conversion from stack errors: a device that is not ready means no usable adapter.
BleError map_platform_error(PlatformError error);

// Decodes bytes as strict UTF-8 into text, or the Utf8 error.
BleResult<std::string> decode_utf8(std::string bytes);

// Characteristic cache: characteristic UUID text (36 characters, lower-case hyphenated) to a
// copy of the characteristic; provisioning-service characteristics only.
using CharacteristicCache = std::unordered_map<std::string, GattCharacteristic>;

// Empties `cache`, then fills it with the characteristics of every discovered service of
// `peripheral` whose UUID is `service_uuid` (later duplicates replace earlier ones). Fails
// with NotInitialized without a service UUID and with ServiceNotFound when no service matches;
// the cache is then empty.
BleResult<void> cache_characteristics(CharacteristicCache& cache,
                                      const std::optional<Uuid>& service_uuid,
                                      const BlePeripheral& peripheral);

// Exact, case-sensitive lookup; CharacteristicNotFound carries the text as asked.
BleResult<const GattCharacteristic*> find_characteristic(const CharacteristicCache& cache,
                                                         std::string_view uuid_text);

}  // namespace orvik::provisioning
