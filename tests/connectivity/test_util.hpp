/*
 * Turns hex literals and plain text into the byte types the crypto functions take, and results
 * back into hex so that tests compare readable strings.
 */
#pragma once
// Small helpers shared by the connectivity tests.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.hpp"
#include "connectivity/tunnel_crypto.hpp"

namespace orvik::connectivity::testing {

inline Bytes hex(std::string_view h) {
  auto raw = base::hex_decode(h);
  return Bytes(raw->begin(), raw->end());
}

// h must decode to at most 32 bytes; a shorter value leaves the tail of the key zero.
inline Key32 key_hex(std::string_view h) {
  Key32 k{};
  const Bytes b = hex(h);
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

template <class Range>
std::string to_hex(const Range& r) {
  return base::hex_encode(std::string_view(reinterpret_cast<const char*>(r.data()), r.size()));
}

inline Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace orvik::connectivity::testing
