// The ble_* rows as the page calls them through the command layer.
#include "provisioning/bluez/bluez_rows.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "../shell/command_list.hpp"
#include "../support/command_harness.hpp"
#include "base/json.hpp"
#include "commands/command_rows.hpp"
#include "framework/headless/test_client.hpp"
#include "provisioning/bluez/bluez_central.hpp"

namespace orvik::provisioning::bluez {
namespace {

using base::Json;
using framework::headless::Answer;
using framework::headless::Harness;

// Builds the row's line as name, S or A, parameters and result key case, divided by "|". A Sync
// row "x" with one optional String parameter "name" and no key case for its result gives
// "x|S|name:string?|-".
std::string list_line(const commands::CommandRow& row) {
  // Both maps are read with at(), so a parameter type or key case without an entry here throws
  // instead of printing a wrong word. A new enum value needs its word here first.
  static const std::map<commands::ParamType, std::string> words = {
      {commands::ParamType::String, "string"},
      {commands::ParamType::U64, "u64"},
      {commands::ParamType::Record, "record"}};
  static const std::map<commands::KeyCase, std::string> cases = {
      {commands::KeyCase::None, "-"},
      {commands::KeyCase::Camel, "camel"},
      {commands::KeyCase::Upper, "upper"}};
  std::string params;
  for (const commands::ParamInfo& p : row.params) {
    if (!params.empty()) params += ", ";
    params += p.key + ":" + words.at(p.type);
    // A record also carries its type name and the case of its keys, and "?" comes after both, as
    // in "request:record T camel?".
    if (p.type == commands::ParamType::Record) params += " " + p.type_name + " " + cases.at(p.keys);
    if (p.optional) params += "?";
  }
  return row.name + (row.kind == commands::CommandKind::Sync ? "|S|" : "|A|") + params + "|" +
         cases.at(row.result_keys);
}

TEST(BluezRowsTest, EachRowIsItsLineOfTheCommandList) {
  const std::string_view list = shell::testing::COMMAND_LIST;
  for (const commands::CommandRow& row : command_rows()) {
    // The line feeds on both sides make find() match a whole line, so a row whose text is only
    // part of a longer line fails. The list therefore has to begin and end with a line feed for
    // its first and last rows to be found.
    const std::string line = "\n" + list_line(row) + "\n";
    EXPECT_NE(list.find(line), std::string_view::npos) << line;
  }
}

class BluezRowsCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A bus that is never reached: these calls end before any Bluetooth work.
    state_ = std::make_shared<BleState>(make_bluez_central({"unix:path=/nonexistent/orvik-bus"}));
    auto table = std::make_shared<commands::CommandTable>();
    // A member can't be captured by copy on its own, so the pointer is copied to a local first.
    // The rows then share ownership of the state and don't depend on the fixture.
    auto state = state_;
    table->add(command_rows([state]() -> BleState& { return *state; }));
    auto harness = test_support::start_command_harness(table);
    // A fatal failure in SetUp keeps gtest from running the test body, so call() doesn't meet an
    // empty harness_.
    ASSERT_TRUE(harness) << harness.error();
    harness_ = std::move(*harness);
  }

  Answer call(const std::string& command, const Json& body) {
    return harness_->client().invoke(command, body);
  }

  std::shared_ptr<BleState> state_;
  std::unique_ptr<Harness> harness_;
};

// All cases run in order against one BleState. None of them connects a device, so each later case
// can still count on "No device connected".
TEST_F(BluezRowsCallTest, RowsAnswerWithTheCommandTexts) {
  struct Case {
    std::string command;
    Json body;
    bool ok;
    // For a refused call this is the whole error text, for an accepted one the result. Both are
    // compared exactly.
    Json value;
  };
  // Two kinds of refusal are told apart by their text: "invalid args" comes from reading the
  // arguments, "Failed to" from the command itself. The empty device name and the 64-character
  // hostname, one over the limit of 63, get a validation error although no device is connected, so
  // the value is checked before the connection. A null `interface` or `networkInterface` is
  // accepted like an absent one, while `true` is refused for its type.
  const std::vector<Case> cases = {
      {"ble_scan",
       {{"durationMs", 10}},
       false,
       "Failed to scan for devices: Adapter not initialized - call initialize() first"},
      {"ble_scan",
       {{"durationMs", -1}},
       false,
       "invalid args `durationMs` for command `ble_scan`: invalid value: integer `-1`, expected "
       "u64"},
      {"ble_connect", Json::object(), false,
       "invalid args `deviceId` for command `ble_connect`: command ble_connect missing required "
       "key deviceId"},
      {"ble_connect",
       {{"deviceId", "0A:1B:2C:3D:4E:5F"}},
       false,
       "Failed to connect to device: Adapter not initialized - call initialize() first"},
      {"ble_send_wifi_credentials",
       {{"credentials", {{"username", "Home"}, {"password", "pw"}}}},
       false,
       "Failed to send WiFi credentials: No device connected"},
      {"ble_verify_connection", Json::object(), true, false},
      {"ble_disconnect", Json::object(), true, nullptr},
      {"ble_list_wifi_networks", Json::object(), false,
       "Failed to list WiFi networks: No device connected"},
      {"ble_get_network_info", Json::object(), false,
       "Failed to get network info: No device connected"},
      {"ble_get_ip_address", Json::object(), false,
       "Failed to get IP address: No device connected"},
      {"ble_change_wifi_network",
       {{"request", {{"action", "scan"}}}},
       false,
       "Failed to change WiFi network: No device connected"},
      {"ble_read_device_name", Json::object(), false,
       "Failed to read device name: No device connected"},
      {"ble_write_device_name",
       {{"name", ""}},
       false,
       "Failed to write device name: Validation error: Device name must be 1-30 characters"},
      {"ble_write_device_name",
       {{"name", 7}},
       false,
       "invalid args `name` for command `ble_write_device_name`: invalid type: integer `7`, "
       "expected a string"},
      {"ble_configure_static_ip",
       {{"config",
         {{"ip", "192.0.2.5"},
          {"subnetMask", "255.255.255.0"},
          {"gateway", "192.0.2.1"},
          {"dns", "192.0.2.53"},
          {"interface", nullptr}}}},
       false,
       "Failed to configure static IP: No device connected"},
      {"ble_configure_static_ip",
       {{"config", {{"ip", "192.0.2.5"}, {"subnetMask", "255.255.255.0"}}}},
       false,
       "invalid args `config` for command `ble_configure_static_ip`: missing field `gateway`"},
      {"ble_configure_dhcp", Json::object(), false,
       "Failed to configure DHCP: No device connected"},
      {"ble_configure_dhcp",
       {{"networkInterface", nullptr}},
       false,
       "Failed to configure DHCP: No device connected"},
      {"ble_configure_dhcp",
       {{"networkInterface", true}},
       false,
       "invalid args `networkInterface` for command `ble_configure_dhcp`: invalid type: boolean "
       "`true`, expected a string"},
      {"ble_get_ip_configuration", Json::object(), false,
       "Failed to get IP configuration: No device connected"},
      {"ble_get_hostname", Json::object(), false, "Failed to get hostname: No device connected"},
      {"ble_set_hostname",
       {{"hostname", std::string(64, 'h')}},
       false,
       "Failed to set hostname: Validation error: Hostname must be 1-63 characters"},
      {"ble_set_hostname", Json::object(), false,
       "invalid args `hostname` for command `ble_set_hostname`: command ble_set_hostname missing "
       "required key hostname"},
  };
  for (const auto& c : cases) {
    Answer answer = call(c.command, c.body);
    EXPECT_EQ(answer.ok, c.ok) << c.command << " " << answer.value.dump();
    EXPECT_EQ(answer.value, c.value) << c.command;
  }
}

// The arguments that carry a pass phrase: a value that cannot be read is named by its key and
// type, never quoted, whatever is wrong with it.
TEST_F(BluezRowsCallTest, ArgumentErrorsNeverQuoteAPassPhrase) {
  // The password is missing, a number where a string is due, or the whole record is a bare string.
  // In the last case it is `action` that has the wrong type, since a pass phrase could land in the
  // wrong field too.
  const std::vector<std::pair<std::string, Json>> cases = {
      {"ble_send_wifi_credentials", {{"credentials", {{"username", "Home"}}}}},
      {"ble_send_wifi_credentials",
       {{"credentials", {{"username", "Home"}, {"password", 87654321}}}}},
      {"ble_send_wifi_credentials", {{"credentials", "87654321"}}},
      {"ble_change_wifi_network",
       {{"request", {{"action", "connect"}, {"ssid", "Home"}, {"password", 87654321}}}}},
      {"ble_change_wifi_network", {{"request", {{"action", 87654321}}}}},
  };
  for (const auto& [command, body] : cases) {
    // The answer doesn't show which body was sent, and several cases share a command, so the body
    // is added to failure messages.
    SCOPED_TRACE(body.dump());
    Answer answer = call(command, body);
    ASSERT_FALSE(answer.ok);
    // Each body has exactly one top-level key, the argument's name, so the first key is the one
    // the message has to give: "credentials" or "request".
    const std::string key = body.begin().key();
    const std::string type =
        command == "ble_send_wifi_credentials" ? "WifiCredentials" : "ChangeWifiRequest";
    // Comparing the whole text proves that nothing leaked: a quoted 87654321 would make it differ.
    // It also shows that the inner field at fault isn't named, unlike the "missing field
    // `gateway`" of the static IP command.
    EXPECT_EQ(answer.value, "invalid args `" + key + "` for command `" + command +
                                "`: invalid value, expected " + type + " (the value is not shown)");
  }
}

}  // namespace
}  // namespace orvik::provisioning::bluez
