// The six ble_* rows as the page calls them through the command layer.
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

std::string list_line(const commands::CommandRow& row) {
  static const std::map<commands::ParamType, std::string> words = {
      {commands::ParamType::String, "string"},
      {commands::ParamType::U64, "u64"},
      {commands::ParamType::Record, "record"}};
  static const std::map<commands::KeyCase, std::string> cases = {
      {commands::KeyCase::None, "-"}, {commands::KeyCase::Camel, "camel"}};
  std::string params;
  for (const commands::ParamInfo& p : row.params) {
    if (!params.empty()) params += ", ";
    params += p.key + ":" + words.at(p.type);
    if (p.type == commands::ParamType::Record) params += " " + p.type_name + " " + cases.at(p.keys);
    if (p.optional) params += "?";
  }
  return row.name + (row.kind == commands::CommandKind::Sync ? "|S|" : "|A|") + params + "|" +
         cases.at(row.result_keys);
}

TEST(BluezRowsTest, EachRowIsItsLineOfTheCommandList) {
  const std::string_view list = shell::testing::COMMAND_LIST;
  for (const commands::CommandRow& row : command_rows()) {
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
    auto state = state_;
    table->add(command_rows([state]() -> BleState& { return *state; }));
    auto harness = test_support::start_command_harness(table);
    ASSERT_TRUE(harness) << harness.error();
    harness_ = std::move(*harness);
  }

  Answer call(const std::string& command, const Json& body) {
    return harness_->client().invoke(command, body);
  }

  std::shared_ptr<BleState> state_;
  std::unique_ptr<Harness> harness_;
};

TEST_F(BluezRowsCallTest, RowsAnswerWithTheCommandTexts) {
  struct Case {
    std::string command;
    Json body;
    bool ok;
    Json value;
  };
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
  };
  for (const auto& c : cases) {
    Answer answer = call(c.command, c.body);
    EXPECT_EQ(answer.ok, c.ok) << c.command << " " << answer.value.dump();
    EXPECT_EQ(answer.value, c.value) << c.command;
  }
  Answer refused = call("ble_send_wifi_credentials", {{"credentials", {{"username", "Home"}}}});
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.value.get<std::string>().find("missing field `password`"), std::string::npos)
      << refused.value.dump();
}

}  // namespace
}  // namespace orvik::provisioning::bluez
