// What a Bluetooth device near the machine says of itself: its device name (taken whole, as
// UTF-8), and its network information read page by page at growing offsets until the pages end
// or form one JSON value. Each page starts where the text read so far ends.
#include <string>

#include "base/text.hpp"
#include "fuzz_target.hpp"
#include "provisioning/ble_error.hpp"
#include "provisioning/ble_messages.hpp"
#include "provisioning/ble_network_info.hpp"

ORVIK_FUZZ_TARGET(ble_device) {
  namespace ble = orvik::provisioning;
  orvik::fuzz::Input in(data, size);
  const std::uint8_t mode = in.byte();

  if ((mode & 1) == 0) {
    const std::string bytes(in.rest());
    const auto name = ble::decode_utf8(bytes);
    ORVIK_FUZZ_CHECK(name.has_value() == orvik::base::is_valid_utf8(bytes));
    if (name) ORVIK_FUZZ_CHECK(*name == bytes);
    return 0;
  }

  const std::string_view cuts = in.piece();
  ble::NetworkInfoPages pages;
  std::size_t added = 0;
  bool done = false;
  orvik::fuzz::for_each_piece(in.rest(), cuts, [&](std::string_view page) {
    if (done) return;
    auto text = ble::decode_utf8(std::string(page));
    if (!text) {
      done = true;  // a page that is not text ends the read with an error
      return;
    }
    ORVIK_FUZZ_CHECK(pages.offset() == added);
    added += text->size();
    switch (pages.add(*text)) {
      case ble::NetworkInfoPages::Step::More:
        break;
      case ble::NetworkInfoPages::Step::TooLarge:
        ORVIK_FUZZ_CHECK(added > 8192);
        done = true;
        break;
      case ble::NetworkInfoPages::Step::Done: {
        const std::string joined = pages.take();
        ORVIK_FUZZ_CHECK(joined.size() == added);
        (void)ble::read_network_connection_list(joined);
        done = true;
        break;
      }
    }
  });
  return 0;
}
