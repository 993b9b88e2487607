// The tunnel's readers of what arrives on its UDP association: key texts, handshake replies and
// sealed frames. Frames the fuzzer writes are sealed under a known key and may be altered on the
// way: an altered frame never opens, an intact one opens exactly when the replay window, checked
// against a plain model of it, takes its counter.
#include <cstring>
#include <set>
#include <string>
#include <variant>

#include "connectivity/tunnel_protocol.hpp"
#include "fuzz_target.hpp"

namespace {

namespace tunnel = orvik::connectivity;

// Every counter once, up to 127 below the highest taken.
struct WindowModel {
  std::set<std::uint64_t> taken;
  bool may_accept(std::uint64_t c) const {
    if (taken.empty() || c > *taken.rbegin()) return true;
    return *taken.rbegin() - c <= 127 && !taken.contains(c);
  }
};

tunnel::Key32 key_of(std::uint8_t seed) {
  tunnel::Key32 key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed + i * 7);
  return key;
}

tunnel::ByteView bytes_of(std::string_view s) { return tunnel::as_bytes(s); }

}  // namespace

ORVIK_FUZZ_TARGET(tunnel) {
  orvik::fuzz::Input in(data, size);
  const tunnel::Key32 key = key_of(in.byte());
  const tunnel::Key32 secret = key_of(0x5a);
  const tunnel::HandshakeDatagram init = tunnel::build_handshake_init(secret, key_of(1), key_of(2));
  tunnel::ReplayWindow window;
  WindowModel model;
  std::uint64_t base = 0;
  for (std::uint8_t c = 0; c < 8; ++c) base = base << 8 | in.byte();

  while (!in.empty()) {
    switch (in.byte() % 5) {
      case 0: {
        const auto text = in.piece();
        (void)tunnel::decode_key32(text, "publicKey");
        break;
      }
      case 1: {
        // Whatever arrives: it opens only under the key it was sealed with.
        const auto datagram = in.piece();
        const auto frame = tunnel::open_frame(key, window, bytes_of(datagram));
        if (frame) model.taken.insert(frame->counter);
        break;
      }
      case 2: {
        const auto reply = in.piece();
        const auto got = tunnel::check_handshake_reply(secret, init, bytes_of(reply));
        if (std::holds_alternative<tunnel::HandshakeAccepted>(got)) {
          ORVIK_FUZZ_CHECK(reply.size() == tunnel::HANDSHAKE_LEN);
        }
        break;
      }
      case 3: {
        // A genuine reply: accepted, with its random; altered in one byte, refused.
        std::string reply(tunnel::HANDSHAKE_LEN, '\0');
        reply[4] = static_cast<char>(tunnel::TUNNEL_PROTOCOL_VERSION);
        const auto random = in.take(tunnel::HANDSHAKE_SIGNED_LEN - 5);
        std::memcpy(reply.data() + 5, random.data(), random.size());
        const auto tag = tunnel::handshake_mac(
            secret, {tunnel::as_bytes(tunnel::tunnel_labels::ACK_TAG),
                     tunnel::ByteView(init.data(), tunnel::HANDSHAKE_SIGNED_LEN),
                     bytes_of(std::string_view(reply).substr(0, tunnel::HANDSHAKE_SIGNED_LEN))});
        std::memcpy(reply.data() + tunnel::HANDSHAKE_SIGNED_LEN, tag.data(), tag.size());
        const auto got = tunnel::check_handshake_reply(secret, init, bytes_of(reply));
        const auto* accepted = std::get_if<tunnel::HandshakeAccepted>(&got);
        ORVIK_FUZZ_CHECK(accepted != nullptr);
        ORVIK_FUZZ_CHECK(std::memcmp(accepted->appliance_random.data(), reply.data() + 37, 32) ==
                         0);
        const std::size_t at = in.byte() % tunnel::HANDSHAKE_LEN;
        reply[at] = static_cast<char>(reply[at] ^ (in.byte() | 1));
        const auto altered = tunnel::check_handshake_reply(secret, init, bytes_of(reply));
        ORVIK_FUZZ_CHECK(!std::holds_alternative<tunnel::HandshakeAccepted>(altered));
        break;
      }
      default: {
        const std::uint8_t kind = in.byte();
        std::uint32_t stream = in.byte();
        stream = stream << 8 | in.byte();
        const std::uint64_t counter = base + in.byte();
        const auto payload = in.piece();
        const std::uint8_t alter = in.byte();
        auto sealed = tunnel::seal_frame(key, kind, stream, counter, bytes_of(payload));
        ORVIK_FUZZ_CHECK(sealed.has_value());
        ORVIK_FUZZ_CHECK(sealed->size() == payload.size() + tunnel::FRAME_OVERHEAD);
        if (alter != 0) {
          const std::size_t at = in.byte() % sealed->size();
          (*sealed)[at] ^= alter;
        }
        const bool expected = alter == 0 && stream != 0 && model.may_accept(counter);
        const bool allowed = window.may_accept(counter);
        const auto frame = tunnel::open_frame(key, window, *sealed);
        ORVIK_FUZZ_CHECK(frame.has_value() == expected);
        if (alter == 0 && stream != 0) ORVIK_FUZZ_CHECK(allowed == model.may_accept(counter));
        if (frame) {
          ORVIK_FUZZ_CHECK(frame->kind == kind && frame->stream_id == stream &&
                           frame->counter == counter);
          ORVIK_FUZZ_CHECK(std::string_view(reinterpret_cast<const char*>(frame->payload.data()),
                                            frame->payload.size()) == payload);
          model.taken.insert(counter);
        }
        break;
      }
    }
  }
  return 0;
}
