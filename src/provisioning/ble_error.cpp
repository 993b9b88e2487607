/*
 * Renders provisioning errors as text, translates stack errors, validates UTF-8 and keeps the
 * lookup table of characteristics. Stack errors pass through one mapping that separates a missing
 * adapter from other platform failures. Decoding builds on the UTF-8 check and keeps the rejected
 * bytes in the error. The cache is filled once per connection and then searched by UUID text.
 */
#include "provisioning/ble_error.hpp"

#include <fmt/format.h>

#include <array>

namespace orvik::provisioning {

namespace {

// Display texts by kind, in the order of BleError::Kind; "{}" is the payload.
constexpr std::array<std::string_view, 16> kDisplay = {
    "Bluetooth adapter not found or not enabled",
    "Adapter not initialized - call initialize() first",
    "No device connected",
    "Device not found: {}",
    "Service not found: {}",
    "Characteristic not found: {}",
    "Connection failed after {} retries: {}",
    "Write operation failed: {}",
    "Read operation failed: {}",
    "Timeout waiting for response",
    "Invalid response: {}",
    "JSON parse error: {}",
    "UTF-8 decode error: {}",
    "UUID parse error: {}",
    "BLE platform error: {}",
    "Validation error: {}",
};

// Markers of a radio that is off or missing: the Windows code of a device that is not ready,
// and the stack's own wording.
constexpr std::array<std::string_view, 2> kAdapterMissingMarkers = {"0x800710DF",
                                                                    "device is not ready"};

// Continuation bytes have the form 10xxxxxx, so only the top two bits are compared.
bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

std::string Utf8Error::to_string() const {
  if (error_len) {
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len, valid_up_to);
  }
  return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

// Returns nullopt for valid input, the empty string included, and otherwise describes the first
// fault only.
std::optional<Utf8Error> check_utf8(std::string_view bytes) {
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (i < n) {
    const unsigned char first = at(i);
    if (first < 0x80) {
      ++i;
      continue;
    }
    // Starts out as the "incomplete" case at this character's first byte; error_len is set only
    // when a byte is actually wrong.
    Utf8Error err{i, std::nullopt};
    // The second byte's range depends on the first (no overlongs, surrogates or > U+10FFFF).
    unsigned char lo = 0x80, hi = 0xBF;
    std::size_t width = 0;
    if (first >= 0xC2 && first <= 0xDF) {
      width = 2;
    } else if (first >= 0xE0 && first <= 0xEF) {
      width = 3;
      // After E0 a second byte below A0 would encode a value that fits in two bytes; after ED one
      // above 9F would encode a surrogate.
      if (first == 0xE0) lo = 0xA0;
      if (first == 0xED) hi = 0x9F;
    } else if (first >= 0xF0 && first <= 0xF4) {
      width = 4;
      if (first == 0xF0) lo = 0x90;
      if (first == 0xF4) hi = 0x8F;
    } else {
      // Covers a stray continuation byte, C0 and C1, and F5 upwards: none can start a character,
      // so the bad sequence is that one byte.
      err.error_len = 1;
      return err;
    }
    for (std::size_t k = 1; k < width; ++k) {
      if (i + k >= n) return err;  // ends inside the character
      const unsigned char b = at(i + k);
      const bool ok = k == 1 ? (b >= lo && b <= hi) : is_continuation(b);
      if (!ok) {
        // Counts the bytes that were good before the bad one. E2 82 41 fails at k = 2, giving 2
        // bytes from index 0, while E2 82 alone is incomplete.
        err.error_len = k;
        return err;
      }
    }
    i += width;
  }
  return std::nullopt;
}

std::string BleError::display() const {
  // The kind is used directly as an index, so a new kind needs its text at the same position in
  // kDisplay.
  const auto fmt_text = kDisplay[static_cast<std::size_t>(kind_)];
  switch (kind_) {
    case Kind::AdapterNotFound:
    case Kind::NotInitialized:
    case Kind::NoDeviceConnected:
    case Kind::Timeout:
      return std::string(fmt_text);
    case Kind::ConnectionFailed:
      return fmt::format(fmt::runtime(fmt_text), retries_, payload_);
    case Kind::Utf8:
      // Shows where decoding stopped, not the undecodable bytes held in the payload.
      return fmt::format(fmt::runtime(fmt_text), utf8_.to_string());
    default:
      return fmt::format(fmt::runtime(fmt_text), payload_);
  }
}

BleError map_platform_error(PlatformError error) {
  for (auto marker : kAdapterMissingMarkers) {
    // A case-sensitive search anywhere in the text, since the marker may be surrounded by other
    // wording.
    if (error.text.find(marker) != std::string::npos) return BleError::adapter_not_found();
  }
  return BleError::platform(std::move(error.text));
}

BleResult<std::string> decode_utf8(std::string bytes) {
  // The check returns offsets and no views into the text, so the bytes can be moved into the error
  // afterwards.
  if (auto err = check_utf8(bytes)) return tl::unexpected(BleError::utf8(*err, std::move(bytes)));
  return bytes;
}

BleResult<void> cache_characteristics(CharacteristicCache& cache,
                                      const std::optional<Uuid>& service_uuid,
                                      const BlePeripheral& peripheral) {
  // Cleared before the first check, so no failure leaves entries from an earlier device behind.
  cache.clear();
  if (!service_uuid) return tl::unexpected(BleError::not_initialized());
  bool matched = false;
  for (const auto& service : peripheral.services()) {
    if (service.uuid != *service_uuid) continue;
    // A matching service without characteristics is still a success; a later lookup then reports
    // CharacteristicNotFound.
    matched = true;
    for (const auto& characteristic : service.characteristics) {
      cache.insert_or_assign(characteristic.uuid.to_string(), characteristic);
    }
  }
  if (!matched) return tl::unexpected(BleError::service_not_found(service_uuid->to_string()));
  return {};
}

BleResult<const GattCharacteristic*> find_characteristic(const CharacteristicCache& cache,
                                                         std::string_view uuid_text) {
  auto it = cache.find(std::string(uuid_text));
  if (it == cache.end()) {
    return tl::unexpected(BleError::characteristic_not_found(std::string(uuid_text)));
  }
  // Points into the cache, so it is valid only until that entry is removed, for instance when a
  // disconnect clears the cache.
  return &it->second;
}

}  // namespace orvik::provisioning
