// What the desktop side reads from pages and from other processes: shortcut accelerators, channel
// ids, PNG pictures, and the hand-over of a later launch (any process of the user can write it).
// A value read back from its own canonical form is the same value.
#include <string>

#include "framework/channel.hpp"
#include "framework/plugins/image_arg.hpp"
#include "framework/services.hpp"
#include "fuzz_target.hpp"
#include "shell/deep_links.hpp"

ORVIK_FUZZ_TARGET(desktop_inputs) {
  namespace framework = orvik::framework;
  orvik::fuzz::Input in(data, size);
  const std::uint8_t mode = in.byte();
  const std::string_view text = in.rest();

  switch (mode % 4) {
    case 0:
      if (auto shortcut = framework::parse_accelerator(text)) {
        const std::string canonical = shortcut->to_string();
        const auto again = framework::parse_accelerator(canonical);
        ORVIK_FUZZ_CHECK(again && *again == *shortcut, canonical);
      }
      break;
    case 1:
      if (auto id = framework::parse_channel_id(text)) {
        const std::string canonical = std::string(framework::CHANNEL_PREFIX) + std::to_string(*id);
        ORVIK_FUZZ_CHECK(framework::parse_channel_id(canonical) == id, canonical);
      }
      break;
    case 2:
      if (auto image = framework::plugins::decode_png(text)) {
        ORVIK_FUZZ_CHECK(image->rgba.size() == std::size_t{image->width} * image->height * 4);
      }
      break;
    default: {
      const auto message = framework::decode_hand_over(text);
      if (!message) {
        ORVIK_FUZZ_CHECK(text.find('\0') == std::string_view::npos);
        break;
      }
      const std::string wire = framework::encode_hand_over(*message);
      ORVIK_FUZZ_CHECK(text.starts_with(wire) && wire.ends_with('\0'));
      ORVIK_FUZZ_CHECK(text.find('\0', wire.size()) == std::string_view::npos);
      ORVIK_FUZZ_CHECK(framework::decode_hand_over(wire) == message);
      for (const auto& arg : message->args) (void)orvik::shell::is_deep_link(arg, "zandrel");
      break;
    }
  }
  return 0;
}
