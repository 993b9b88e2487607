#pragma once
// The appliance's network connections and its IP address. The connections are asked for in
// full first; an appliance without the full-payload request is read by offset paging, one
// notification per request, within a 10-second budget.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "provisioning/ble_messages.hpp"
#include "provisioning/ble_state.hpp"

namespace orvik::provisioning {

// Body of `ble_get_network_info`, under the lock. A reply that does not read as a list of
// connections gives an empty list (with a warning), not an error.
Task<BleResult<std::vector<NetworkConnection>>> get_network_info(BleState::Locked& state);

// The text of offset paging as its pages come, each decoded on its own. The paging is done once
// the joined text reads as one whole JSON object or array, or a page is empty or shorter than
// the first; the text may not pass 8192 bytes.
class NetworkInfoPages {
 public:
  enum class Step { More, Done, TooLarge };
  Step add(std::string_view page);
  // Where the next page starts.
  std::uint64_t offset() const { return offset_; }
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
  std::uint64_t offset_ = 0;
  std::optional<std::size_t> page_size_;
};

// The offset-paging reader: the joined text, with a subscription of its own.
Task<BleResult<std::string>> read_network_info_paged(BleState::Locked& state);

// Body of `ble_get_ip_address`, under the lock: the reply without white space at either end.
Task<BleResult<std::string>> get_ip_address(BleState::Locked& state);

}  // namespace orvik::provisioning
