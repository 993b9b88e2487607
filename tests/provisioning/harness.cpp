/*
 * Sets up BLE through the real commands and connects one fake device, then empties the log so
 * tests see just their own lines.
 */
#include "harness.hpp"

#include "provisioning/ble_commands.hpp"

namespace orvik::provisioning::testing {

void Harness::connect(const std::shared_ptr<FakeDevice>& device) {
  auto init = run(ble_initialize(state));
  ASSERT_TRUE(init.has_value()) << init.error();
  auto connected = run(ble_connect(state, device->address().to_string()));
  ASSERT_TRUE(connected.has_value()) << connected.error();
  clear_log();
}

}  // namespace orvik::provisioning::testing
