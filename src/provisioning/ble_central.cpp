/*
 * Converts UUIDs and Bluetooth addresses between text and bytes. Parsing checks the length and
 * separators, then joins two hex digits into each byte, high half first. Printing uses one fixed
 * form, so parsing and printing again normalises the text. A malformed UUID yields an error text,
 * a malformed address just nullopt.
 */
#include "provisioning/ble_central.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace orvik::provisioning {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

}  // namespace

tl::expected<Uuid, std::string> Uuid::parse(std::string_view text) {
  // Group lengths of the hyphenated form.
  static constexpr std::size_t kGroups[] = {8, 4, 4, 4, 12};
  // Both accepted forms are reduced to 32 digits here, so the byte loop handles a single layout.
  std::string digits;
  if (text.size() == 36) {
    std::size_t pos = 0;
    for (std::size_t g = 0; g < 5; ++g) {
      if (g > 0) {
        if (text[pos] != '-') {
          return tl::unexpected(
              fmt::format("invalid character: expected `-` at {}, found `{}`", pos + 1, text[pos]));
        }
        ++pos;
      }
      digits.append(text.substr(pos, kGroups[g]));
      pos += kGroups[g];
    }
  } else if (text.size() == 32) {
    digits.assign(text);
  } else {
    return tl::unexpected(fmt::format(
        "invalid length: expected 32 hexadecimal digits or 36 hyphenated characters, found {}",
        text.size()));
  }
  Uuid out;
  for (std::size_t i = 0; i < 16; ++i) {
    int hi = base::hex_digit_value(digits[2 * i]);
    int lo = base::hex_digit_value(digits[2 * i + 1]);
    // Also catches a hyphen misplaced among the digits of either form.
    if (hi < 0 || lo < 0) {
      char bad = hi < 0 ? digits[2 * i] : digits[2 * i + 1];
      return tl::unexpected(
          fmt::format("invalid character: expected [0-9a-fA-F-], found `{}`", bad));
    }
    // "a7" gives 10 * 16 + 7 = 167.
    out.bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

std::string Uuid::to_string() const {
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // Hyphens before these bytes produce the 8-4-4-4-12 grouping, as each byte prints two digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kLowerHex[bytes[i] >> 4]);
    out.push_back(kLowerHex[bytes[i] & 0x0f]);
  }
  return out;
}

std::optional<BleAddress> BleAddress::parse(std::string_view text) {
  if (text.size() != 17) return std::nullopt;
  BleAddress out;
  for (std::size_t i = 0; i < 6; ++i) {
    // Byte i starts at index 3 * i, so the colons fall at 2, 5, 8, 11 and 14.
    if (i > 0 && text[3 * i - 1] != ':') return std::nullopt;
    int hi = base::hex_digit_value(text[3 * i]);
    int lo = base::hex_digit_value(text[3 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

std::string BleAddress::to_string() const {
  std::string out;
  out.reserve(17);
  for (std::size_t i = 0; i < 6; ++i) {
    if (i > 0) out.push_back(':');
    out.push_back(kUpperHex[bytes[i] >> 4]);
    out.push_back(kUpperHex[bytes[i] & 0x0f]);
  }
  return out;
}

}  // namespace orvik::provisioning
