// Bluetooth provisioning: the appliance's replies arrive as notifications that are joined until
// they form one JSON value, and are then read as records; the frontend's requests are records
// too. A reply read back from what we would write gives the same records.
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/json_reader.hpp"
#include "fuzz_target.hpp"
#include "provisioning/ble_messages.hpp"
#include "provisioning/ble_transport.hpp"

namespace {

namespace ble = orvik::provisioning;
namespace json = orvik::base::json;

// Text that the reader refuses ends the check, since there are no records to compare. Otherwise
// the records are written out and read again, and both reads must give equal records; the wire
// text itself may differ from the input, for example in spacing.
template <class T, class Read>
void round_trip(std::string_view text, Read read) {
  const auto first = read(text);
  if (!first) return;
  const std::string wire = ble::to_wire(ble::list_to_json(*first));
  const auto again = read(wire);
  ORVIK_FUZZ_CHECK(again.has_value(), wire + " | " + again.error());
  ORVIK_FUZZ_CHECK(*again == *first, wire);
}

// The same check for a single record, which writes itself through its own to_json and is read by
// the general document reader.
template <class T>
void frontend_record(std::string_view text) {
  const auto first = json::read_document<T>(text);
  if (!first) return;
  const std::string wire = ble::to_wire(first->to_json());
  const auto again = json::read_document<T>(wire);
  ORVIK_FUZZ_CHECK(again.has_value(), wire);
  ORVIK_FUZZ_CHECK(*again == *first, wire);
}

}  // namespace

ORVIK_FUZZ_TARGET(ble) {
  orvik::fuzz::Input in(data, size);
  const std::uint8_t mode = in.byte();
  const std::string_view cuts = in.piece();
  const std::string_view reply = in.rest();

  // Chunks joined as they come; the first complete buffer is the reply.
  std::string buffer, text;
  bool complete = false;
  orvik::fuzz::for_each_piece(reply, cuts, [&](std::string_view chunk) {
    // Returning leaves only this call, so the flag is what keeps later chunks out of a finished
    // buffer.
    if (complete) return;
    // The whole buffer is examined after each chunk, so a value cut as {"a": and 1} is complete
    // only at the second.
    buffer += chunk;
    std::string got;
    switch (ble::examine_chunk_buffer(buffer, &got)) {
      case ble::ChunkBufferState::Complete: {
        const auto value = orvik::base::parse_json(got);
        ORVIK_FUZZ_CHECK(value && (value->is_object() || value->is_array()), got);
        ORVIK_FUZZ_CHECK(ble::trim_white_space(buffer) == got);
        text = std::move(got);
        complete = true;
        break;
      }
      // An error reply leaves text empty, and the reader chosen below then gets an empty string.
      case ble::ChunkBufferState::ErrorReply:
        ORVIK_FUZZ_CHECK(buffer.starts_with("ERROR:"));
        complete = true;
        break;
      case ble::ChunkBufferState::Incomplete:
        break;
    }
  });
  // A reply that never completes still goes to the readers whole, so they also meet broken JSON.
  if (!complete) text = reply;

  // The remainder picks the reader: a mode of 14 gives 6, and only 7 reaches the default.
  switch (mode % 8) {
    case 0:
      round_trip<ble::WifiNetwork>(text, ble::read_wifi_network_list);
      break;
    case 1:
      round_trip<ble::NetworkConnection>(text, ble::read_network_connection_list);
      break;
    case 2:
      round_trip<ble::NetworkConfiguration>(text, ble::read_network_configuration_list);
      break;
    case 3: {
      const auto one = ble::read_wifi_network(text);
      if (one) {
        const auto again = ble::read_wifi_network(ble::to_wire(one->to_json()));
        ORVIK_FUZZ_CHECK(again && *again == *one);
      }
      (void)ble::read_hostname_response(text);
      break;
    }
    case 4:
      frontend_record<ble::WifiCredentials>(text);
      break;
    case 5:
      frontend_record<ble::ChangeWifiRequest>(text);
      break;
    case 6:
      (void)json::read_document<ble::StaticIPConfig>(text);
      break;
    default:
      (void)ble::trim_white_space(text);
      break;
  }
  return 0;
}
