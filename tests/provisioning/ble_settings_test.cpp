// The request commands that change or read one setting of the appliance: the Wi-Fi change,
// the IP address, the IP configuration, the device name and the hostname.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "harness.hpp"

namespace orvik::provisioning::testing {
namespace {

// Runs each single-setting command against the fake appliance and compares its answer, rendered as
// JSON text or as the error message, along with the exact request, the log lines and the virtual
// time. The request commands follow one path: script the reply on the command's characteristic,
// run, then look at what was written. The device name is different, being read and written as a
// plain value. For several commands a refusal by the appliance is passed on as a successful
// result, while timeouts, a bad length and a missing link are failures.
class Settings : public ConnectedAppliance {
 protected:
  template <class T>
  std::string run(Task<T> task) {
    return answer(h().run(std::move(task)));
  }
  // Time from the last write to now.
  Duration since_last_write() { return h().elapsed() - h().since(device->writes.back().at); }
};

// --- ble_change_wifi_network

TEST_F(Settings, WifiChangeSendsTheRequestAndAnswersTheReplyTwoSecondsLater) {
  // One reply per request, taken in order, each 1 s after its write.
  device->scripted_replies[appliance::kChangeWifi] = {reply(R"({"success":false})", 1s),
                                                      reply("ok", 1s)};
  // The reply text is passed on as a JSON string without being judged, so success:false is still a
  // successful command.
  EXPECT_EQ(run(ble_change_wifi_network(h().state, {"connect", "Home \"5G\"", "s3cret"})),
            R"("{\"success\":false}")");
  // 1 s until the reply plus a 2 s pause before the command returns.
  EXPECT_EQ(since_last_write(), 3s);
  EXPECT_EQ(run(ble_change_wifi_network(h().state, {"scan", std::nullopt, std::nullopt})),
            R"("ok")");
  // The members keep their order, and absent values are written as null, not left out.
  EXPECT_EQ(
      written(appliance::kChangeWifi),
      (std::vector<std::string>{R"({"action":"connect","ssid":"Home \"5G\"","password":"s3cret"})",
                                R"({"action":"scan","ssid":null,"password":null})"}));
  const auto lines = h().log_lines();
  EXPECT_EQ(lines.front(), "[BLE] Changing WiFi network: action=connect");
  // The log gives only the size and the member names: {"success":false} is 17 bytes with one
  // member.
  EXPECT_TRUE(has_line(lines, "[BLE] Change WiFi response: 17 bytes (members success)"));
  // Neither the password nor the network name may reach the log, whichever line it is.
  for (const auto& line : lines) {
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
    EXPECT_EQ(line.find("Home"), std::string::npos) << line;
  }
}

TEST_F(Settings, WifiChangeWithoutAReply) {
  device->scripted_replies[appliance::kChangeWifi] = {{}};
  EXPECT_EQ(run(ble_change_wifi_network(h().state, {"connect", "Home", "pw"})),
            "Failed to change WiFi network: Timeout waiting for response");
  // Without a reply the 2 s pause is not added: the result comes at the 10 s limit.
  EXPECT_EQ(since_last_write(), 10s);
}

// --- ble_get_ip_address

TEST_F(Settings, IpAddressIsTheTrimmedReply) {
  // Three replies for three calls; the empty one is silence. The error text shows that the command
  // only trims the reply and does not judge its content.
  device->scripted_replies[appliance::kIpAddress] = {reply(" 192.0.2.10\n"), reply("ERROR: x"), {}};
  EXPECT_EQ(run(ble_get_ip_address(h().state)), R"("192.0.2.10")");
  EXPECT_EQ(h().log_lines(), (std::vector<std::string>{"[BLE] Getting IP address",
                                                       "[BLE] Got IP address: 192.0.2.10"}));
  EXPECT_EQ(run(ble_get_ip_address(h().state)), R"("ERROR: x")");
  EXPECT_EQ(run(ble_get_ip_address(h().state)),
            "Failed to get IP address: Timeout waiting for response");
  EXPECT_EQ(since_last_write(), 6s);
  EXPECT_EQ(written(appliance::kIpAddress), std::vector<std::string>(3, R"({"offset":"0"})"));
  ASSERT_TRUE(h().run(ble_disconnect(h().state)));
  EXPECT_EQ(run(ble_get_ip_address(h().state)), "Failed to get IP address: No device connected");
}

// --- ble_configure_static_ip, ble_configure_dhcp

TEST_F(Settings, ConfigureRequestsAndTheirReplies) {
  struct Case {
    // A function that builds the task, so that each case can bind it to the state that is current
    // after fresh().
    std::function<Task<CommandResult>(BleState&)> command;
    std::string request;
    std::string log;
  };
  // An absent interface becomes eth0, but an empty one is sent as it is, and so are empty
  // addresses and two DNS servers in one string: the commands do not validate them. The DHCP
  // request carries the same members as the static one, with null for the addresses.
  const std::vector<Case> cases = {
      {[](BleState& s) {
         return ble_configure_static_ip(
             s, {"192.0.2.5", "255.255.255.0", "192.0.2.1", "192.0.2.53", std::nullopt});
       },
       R"({"action":"configure_static","interface":"eth0","ip":"192.0.2.5","subnetMask":"255.255.255.0","gateway":"192.0.2.1","dns":"192.0.2.53"})",
       "[BLE] Configuring static IP: 192.0.2.5"},
      {[](BleState& s) {
         return ble_configure_static_ip(s, {"", "", "", "8.8.8.8 1.1.1.1", ""});
       },
       R"({"action":"configure_static","interface":"","ip":"","subnetMask":"","gateway":"","dns":"8.8.8.8 1.1.1.1"})",
       "[BLE] Configuring static IP: "},
      {[](BleState& s) { return ble_configure_dhcp(s, std::nullopt); },
       R"({"action":"configure_dhcp","interface":"eth0","ip":null,"subnetMask":null,"gateway":null,"dns":null})",
       "[BLE] Configuring DHCP for interface: eth0"},
      {[](BleState& s) { return ble_configure_dhcp(s, std::string("wlan0")); },
       R"({"action":"configure_dhcp","interface":"wlan0","ip":null,"subnetMask":null,"gateway":null,"dns":null})",
       "[BLE] Configuring DHCP for interface: wlan0"},
      {[](BleState& s) { return ble_configure_dhcp(s, std::string()); },
       R"({"action":"configure_dhcp","interface":"","ip":null,"subnetMask":null,"gateway":null,"dns":null})",
       "[BLE] Configuring DHCP for interface: "},
  };
  for (const auto& c : cases) {
    fresh();
    // A refusal is the appliance's answer, and the command's result.
    device->scripted_replies[appliance::kIpConfig] = {reply("ERROR: bad address")};
    EXPECT_EQ(run(c.command(h().state)), R"("ERROR: bad address")") << c.request;
    EXPECT_EQ(written(appliance::kIpConfig), std::vector<std::string>{c.request});
    EXPECT_EQ(h().log_lines().at(0), c.log);
    EXPECT_EQ(h().log_lines().at(1).rfind("[BLE] Configure ", 0), 0u) << h().log_lines().at(1);
  }
  EXPECT_EQ(
      std::string(
          R"({"action":"configure_dhcp","interface":"eth0","ip":null,"subnetMask":null,"gateway":null,"dns":null})")
          .size(),
      100u);
  ASSERT_TRUE(h().run(ble_disconnect(h().state)));
  EXPECT_EQ(run(ble_configure_dhcp(h().state, std::nullopt)),
            "Failed to configure DHCP: No device connected");
  EXPECT_EQ(run(ble_configure_static_ip(h().state, {"a", "b", "c", "d", std::nullopt})),
            "Failed to configure static IP: No device connected");
}

// --- ble_get_ip_configuration

TEST_F(Settings, IpConfigurationReplies) {
  // The `extra` member is there to be dropped; the expected form below has the six known members.
  const std::string eth0 =
      R"({"name":"Wired","type":"ethernet","device":"eth0","ip":"192.0.2.5","gateway":"192.0.2.1","dns":"192.0.2.53","extra":true})";
  const std::string eth0_out =
      R"({"name":"Wired","type":"ethernet","device":"eth0","ip":"192.0.2.5","gateway":"192.0.2.1","dns":"192.0.2.53"})";
  const std::string too_large =
      "Failed to get IP configuration: Invalid response: IP configuration response too large";
  const std::string timeout = "Failed to get IP configuration: Timeout waiting for response";
  struct Case {
    std::string name;
    std::vector<Chunk> chunks;
    std::string answer;
    Duration takes;  // from the end of the write
  };
  // The reply is complete once the joined text reads as an array, hence 1 s + 5 s = 6 s for the
  // split one; a lone object never counts and runs into the 10 s limit. That limit runs from the
  // write, so closing the array after 1 + 3 + 3 + 3 + 3 = 13 s is too late. The size limit applies
  // to text that does not read yet: 8193 open bytes fail, whereas 8001 + 301 = 8302 bytes pass
  // because they form a list. An upper-case ERROR: ends the wait at once.
  const std::vector<Case> cases = {
      {"split over notifications",
       {{1s, "[" + eth0.substr(0, 30)}, {5s, eth0.substr(30) + "]\n"}},
       "[" + eth0_out + "]",
       6s},
      {"empty list", {{1s, " [] "}}, "[]", 1s},
      {"a character split between notifications",
       {{1s, R"([{"name":"caf)"
             "\xc3"},
        {1s,
         "\xa9"
         R"(","type":"t","device":"d","ip":"i","gateway":"g","dns":"x"}])"}},
       R"([{"name":"caf)"
       "\xc3\xa9"
       R"(","type":"t","device":"d","ip":"i","gateway":"g","dns":"x"}])",
       2s},
      {"error reply",
       {{1s, "ERROR: no such interface"}},
       "Failed to get IP configuration: Invalid response: ERROR: no such interface",
       1s},
      {"lower-case error is waited on", {{1s, "error: no"}}, timeout, 10s},
      {"a single object never completes", {{1s, eth0}}, timeout, 10s},
      {"deliveries do not move the deadline",
       {{1s, "["}, {3s, " "}, {3s, " "}, {3s, " "}, {3s, "]"}},
       timeout,
       10s},
      {"an unreadable reply past the limit", {{1s, "[" + std::string(8192, ' ')}}, too_large, 1s},
      {"a completing chunk may pass the limit",
       {{1s, "[" + std::string(8000, ' ')}, {1s, std::string(300, ' ') + "]"}},
       "[]",
       2s},
  };
  for (const auto& c : cases) {
    fresh();
    device->scripted_replies[appliance::kIpConfig] = {c.chunks};
    EXPECT_EQ(run(ble_get_ip_configuration(h().state)), c.answer) << c.name;
    // Comparing the time as well tells a reply that ended the wait from one that ran into the
    // limit.
    EXPECT_EQ(since_last_write(), c.takes) << c.name;
    EXPECT_EQ(device->unsubscribe_calls.size(), 1u) << c.name;
    EXPECT_EQ(device->open_streams(), 0u) << c.name;
    if (c.answer == timeout) {
      EXPECT_EQ(h().log_lines().back(), "[BLE:WARN] Timed out waiting for IP configuration");
    }
  }
}

TEST_F(Settings, IpConfigurationRequestAndFailures) {
  // Waiting before the write: a late reply to an earlier request, dropped.
  device->backlog_on_open = {{appliance::kIpConfig, "[]"}};
  device->scripted_replies[appliance::kIpConfig] = {reply(R"([])")};
  EXPECT_EQ(run(ble_get_ip_configuration(h().state)), "[]");
  EXPECT_EQ(
      written(appliance::kIpConfig),
      std::vector<std::string>{
          R"({"action":"get_config","interface":null,"ip":null,"subnetMask":null,"gateway":null,"dns":null})"});
  EXPECT_EQ(written(appliance::kIpConfig).at(0).size(), 94u);
  EXPECT_EQ(h().log_lines(), (std::vector<std::string>{"[BLE] Getting IP configuration",
                                                       "[BLE] Parsed 0 network configurations"}));

  struct Case {
    std::string name;
    std::function<void(FakeDevice&)> setup;
    std::string answer;
    // 0 where no subscription came about, 1 where one did, even if the stream then never opened.
    std::size_t unsubscribes;
    bool link_drops_during_write = false;
  };
  const std::vector<Case> cases = {
      {"write hangs", [](FakeDevice& d) { d.write_step = Step::hang(); },
       "Failed to get IP configuration: Write operation failed: Timeout waiting for response", 1},
      {"subscribe refused", [](FakeDevice& d) { d.subscribe_step = Step::fail("Not permitted"); },
       "Failed to get IP configuration: BLE platform error: Not permitted", 0},
      {"stream hangs", [](FakeDevice& d) { d.notifications_step = Step::hang(); },
       "Failed to get IP configuration: Timeout waiting for response", 1},
      {"stream ends",
       [](FakeDevice& d) {
         // A silent reply and a 1 s write leave a moment in which the write is recorded but not
         // finished; the link is cut then, and the command reports the ended stream instead of a
         // timeout.
         d.scripted_replies[appliance::kIpConfig] = {{}};
         d.write_step = Step::ok(1s);
       },
       "Failed to get IP configuration: Invalid response: Notification stream ended", 1, true},
      {"no link", [](FakeDevice& d) { d.link_up = false; },
       "Failed to get IP configuration: No device connected", 0},
  };
  for (const auto& c : cases) {
    fresh();
    c.setup(*device);
    // start() hands control back before the command is done, which run() would not, so the test
    // can act in between; finish() then collects the result.
    auto task = h().start(ble_get_ip_configuration(h().state));
    if (c.link_drops_during_write) {
      h().run_until([&] { return !device->writes.empty(); });
      device->drop_link();
    }
    EXPECT_EQ(answer(h().finish(task)), c.answer) << c.name;
    EXPECT_EQ(device->unsubscribe_calls.size(), c.unsubscribes) << c.name;
  }
}

// --- ble_read_device_name, ble_write_device_name

TEST_F(Settings, DeviceNameLengthIsCountedInBytes) {
  // Ten of these are 30 bytes and pass; eleven are 33 bytes and are refused, although eleven
  // characters would be within 30.
  const std::string three = "\xe2\x82\xac";  // one character, three bytes
  std::string ten, eleven;
  for (int i = 0; i < 10; ++i) ten += three;
  eleven = ten + three;
  const std::string refused =
      "Failed to write device name: Validation error: Device name must be 1-30 characters";
  // A single space is long enough: the name is not trimmed before it is measured.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string(30, 'k'), "null"},
      {std::string(31, 'k'), refused},
      {"", refused},
      {ten, "null"},
      {eleven, refused},
      {" ", "null"},
  };
  for (const auto& [name, expected] : cases) {
    fresh();
    EXPECT_EQ(run(ble_write_device_name(h().state, name)), expected) << name;
    EXPECT_EQ(h().log_lines().front(), "[BLE] Writing device name: " + name);
    if (expected == "null") {
      // The name goes out as bare bytes, with no JSON around it.
      EXPECT_EQ(written(appliance::kDeviceName), std::vector<std::string>{name});
      // Read back as written: surrounding spaces stay.
      EXPECT_EQ(run(ble_read_device_name(h().state)), base::to_compact(base::OrderedJson(name)));
    } else {
      EXPECT_TRUE(device->writes.empty());
    }
  }
  // The length is checked before the link.
  ASSERT_TRUE(h().run(ble_disconnect(h().state)));
  // On a closed link the empty name still gives the validation error, and only a valid name
  // reaches the link check.
  EXPECT_EQ(run(ble_write_device_name(h().state, "")), refused);
  EXPECT_EQ(run(ble_write_device_name(h().state, "Kelvo")),
            "Failed to write device name: No device connected");
}

TEST_F(Settings, DeviceNameReadsAndWrites) {
  // The explicit length keeps the NUL: "Kelvo " is 6 bytes, and the NUL and the x make 8. Built
  // from the literal alone, the string would stop at 6.
  const std::string name_with_nul("Kelvo \0x", 8);
  struct Case {
    std::string name;
    std::function<void(FakeDevice&)> setup;
    std::string read;
  };
  // The value has to be UTF-8 but is otherwise returned as stored, NUL included. In the invalid
  // one, o and k are bytes 0 and 1, so the error names index 2.
  const std::vector<Case> cases = {
      {"empty", [](FakeDevice&) {}, R"("")"},
      {"kept whole", [&](FakeDevice& d) { d.values[appliance::kDeviceName] = name_with_nul; },
       R"("Kelvo \u0000x")"},
      {"invalid utf-8", [](FakeDevice& d) { d.values[appliance::kDeviceName] = "ok\xff"; },
       "Failed to read device name: UTF-8 decode error: invalid utf-8 sequence of 1 bytes from "
       "index 2"},
      {"read refused", [](FakeDevice& d) { d.read_step = Step::fail("ATT error 0x02"); },
       "Failed to read device name: Read operation failed: BLE platform error: ATT error 0x02"},
      {"read hangs", [](FakeDevice& d) { d.read_step = Step::hang(); },
       "Failed to read device name: Timeout waiting for response"},
      {"no characteristic",
       [this](FakeDevice& d) {
         d.published.at(1).characteristics.pop_back();  // the device name is the last one
         // Connects again after the removal, so that the command works with the shortened table.
         harness->connect(device);
       },
       "Failed to read device name: Characteristic not found: "
       "ffffffff-ffff-ffff-ffff-fffffffffff8"},
  };
  for (const auto& c : cases) {
    fresh();
    c.setup(*device);
    // Taken after the setup, so that time spent there does not count towards the 6 s.
    const auto before = h().elapsed();
    EXPECT_EQ(run(ble_read_device_name(h().state)), c.read) << c.name;
    if (c.name == "read hangs") {
      EXPECT_EQ(h().elapsed() - before, 6s);
    }
  }
  // The lock is free again after a timeout.
  EXPECT_EQ(run(ble_verify_connection(h().state)), "true");

  // A platform error is wrapped as a failed write, whereas a hanging write gives the bare timeout
  // message. For the IP configuration request a hanging write is wrapped too.
  const std::vector<std::pair<Step, std::string>> writes = {
      {Step::fail("ATT error 0x03"),
       "Failed to write device name: Write operation failed: BLE platform error: ATT error 0x03"},
      {Step::hang(), "Failed to write device name: Timeout waiting for response"},
  };
  for (const auto& [step, expected] : writes) {
    fresh();
    device->write_step = step;
    EXPECT_EQ(run(ble_write_device_name(h().state, "Kelvo")), expected);
  }
}

// --- ble_get_hostname, ble_set_hostname

TEST_F(Settings, HostnameFromTheReply) {
  // The member is taken only from a reply that is, as a whole, one object with a single string
  // `hostname`, and spaces inside that string then stay. Other replies, such as a null or repeated
  // member or trailing text, come back as the reply text with its outer white space trimmed.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"hostname":" kelvo-01 ","other":1})", R"(" kelvo-01 ")"},
      {" {\"hostname\":\"kelvo\"}\n", R"("kelvo")"},
      {"kelvo-01\n", R"("kelvo-01")"},
      {R"({"name":"kelvo"})", R"("{\"name\":\"kelvo\"}")"},
      {R"( {"hostname":null} )", R"("{\"hostname\":null}")"},
      {R"({"hostname":"a","hostname":"b"})", R"("{\"hostname\":\"a\",\"hostname\":\"b\"}")"},
      {R"({"hostname":"kelvo"} tail)", R"("{\"hostname\":\"kelvo\"} tail")"},
  };
  for (const auto& [text, expected] : cases) {
    fresh();
    device->scripted_replies[appliance::kHostname] = {reply(text)};
    EXPECT_EQ(run(ble_get_hostname(h().state)), expected) << text;
    EXPECT_EQ(written(appliance::kHostname),
              std::vector<std::string>{R"({"action":"get","hostname":null})"});
  }
  EXPECT_EQ(h().log_lines().front(), "[BLE] Getting hostname");
  EXPECT_EQ(h().log_lines().back(), R"([BLE] Current hostname: {"hostname":"kelvo"} tail)");
}

TEST_F(Settings, HostnameIsSetWithinSixtyThreeBytes) {
  const std::string refused =
      "Failed to set hostname: Validation error: Hostname must be 1-63 characters";
  // Two replies are enough for four calls, as the two refused names send nothing.
  device->scripted_replies[appliance::kHostname] = {reply(R"({"success":false})"), reply("ok")};
  // Only the length is checked, from 1 to 63 bytes: a space and a dot are accepted, and
  // success:false is passed on as the answer.
  EXPECT_EQ(run(ble_set_hostname(h().state, "My Kelvo.local")), R"("{\"success\":false}")");
  EXPECT_EQ(run(ble_set_hostname(h().state, std::string(63, 'h'))), R"("ok")");
  EXPECT_EQ(run(ble_set_hostname(h().state, std::string(64, 'h'))), refused);
  EXPECT_EQ(run(ble_set_hostname(h().state, "")), refused);
  EXPECT_EQ(written(appliance::kHostname),
            (std::vector<std::string>{
                R"({"action":"set","hostname":"My Kelvo.local"})",
                R"({"action":"set","hostname":")" + std::string(63, 'h') + R"("})"}));
  const auto lines = h().log_lines();
  EXPECT_EQ(lines.at(0), "[BLE] Setting hostname to: My Kelvo.local");
  EXPECT_EQ(lines.at(1), R"([BLE] Set hostname response: {"success":false})");
}

}  // namespace
}  // namespace orvik::provisioning::testing
