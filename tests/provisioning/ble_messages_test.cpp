/*
 * Checks the JSON exchanged with the appliance and with the callers of the commands, in both
 * directions. Requests and records are written with to_json and to_wire and compared byte for
 * byte; arguments and replies are read from text and then written again or inspected by field.
 * Failures are compared by their full message in most cases, including line and column, so these
 * tests also fix the wording and position of parse errors.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/json_reader.hpp"
#include "provisioning/ble_messages.hpp"

namespace orvik::provisioning {
namespace {

// Reads one whole document into T, or gives the message of the first error. It takes the same path
// for each argument type, so the tests below differ only in T.
template <class T>
tl::expected<T, std::string> read_argument(std::string_view text) {
  return base::json::read_document<T>(text);
}

// An absent optional is written as null and its key is kept, so a record has the same keys in the
// same order whatever is filled in. Network connections use upper-case keys, unlike the other
// records.
TEST(ProvisioningWriter, RequestsAreCompactWithEveryKeyInOrder) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {to_wire(WifiCredentials{"Home", "secret"}.to_json()),
       R"({"username":"Home","password":"secret"})"},
      {to_wire(WifiCredentials{"", ""}.to_json()), R"({"username":"","password":""})"},
      {to_wire(ChangeWifiRequest{"forget", std::nullopt, std::nullopt}.to_json()),
       R"({"action":"forget","ssid":null,"password":null})"},
      {to_wire(IpConfigRequest{"configure_dhcp", "eth0", {}, {}, {}, {}}.to_json()),
       R"({"action":"configure_dhcp","interface":"eth0","ip":null,"subnetMask":null,"gateway":null,"dns":null})"},
      {to_wire(IpConfigRequest{"get_config", {}, {}, {}, {}, {}}.to_json()),
       R"({"action":"get_config","interface":null,"ip":null,"subnetMask":null,"gateway":null,"dns":null})"},
      {to_wire(HostnameRequest{"get", std::nullopt}.to_json()),
       R"({"action":"get","hostname":null})"},
      {to_wire(HostnameRequest{"set", "kelvo"}.to_json()),
       R"({"action":"set","hostname":"kelvo"})"},
      {to_wire(BleDeviceInfo{"0A:1B:2C:3D:4E:5F", std::nullopt, -79, false}.to_json()),
       R"({"id":"0A:1B:2C:3D:4E:5F","name":null,"rssi":-79,"isKelvo":false})"},
      {to_wire(BleDeviceInfo{"0A:1B:2C:3D:4E:5F", "Zandrel", std::nullopt, true}.to_json()),
       R"({"id":"0A:1B:2C:3D:4E:5F","name":"Zandrel","rssi":null,"isKelvo":true})"},
      {to_wire(WifiNetwork{"Cafe", {}, {}, {}, "-40", {}, {}}.to_json()),
       R"({"network":"Cafe","mode":null,"channel":null,"rate":null,"signal":"-40","bars":null,"security":null})"},
      {to_wire(NetworkConnection{"wifi", "up", {}, "wlan0"}.to_json()),
       R"({"TYPE":"wifi","STATE":"up","CONNECTION":null,"DEVICE":"wlan0"})"},
      {to_wire(list_to_json(std::vector<NetworkConfiguration>{})), "[]"},
  };
  for (const auto& [written, expected] : cases) EXPECT_EQ(written, expected);
  // The DHCP request on the default interface is always the same 100 bytes, the query 94.
  EXPECT_EQ(cases[3].first.size(), 100u);
  // The difference of 6 comes from "configure_dhcp" being 4 characters longer than "get_config"
  // and from "eth0" with its quotes taking 6 characters where null takes 4. Both checks use
  // positions in the table, so a case inserted above them shifts the indexes.
  EXPECT_EQ(cases[4].first.size(), 94u);
}

TEST(ProvisioningWriter, EscapesOnlyQuotesBackslashesAndControls) {
  const std::string ssid = "a\"b\\c/d\x01\x1f\b\t\n\f\r\x7f caf\xc3\xa9";
  EXPECT_EQ(to_wire(WifiCredentials{ssid, "p"}.to_json()),
            "{\"username\":\"a\\\"b\\\\c/d\\u0001\\u001f\\b\\t\\n\\f\\r\x7f caf\xc3\xa9\","
            "\"password\":\"p\"}");
}

// A record may come as an object, with keys in any order and unknown ones skipped, or as an array
// in declaration order. A required field may be empty but not null. A missing field is reported at
// the closing brace: the object with just a username is 19 characters long, hence column 19.
TEST(ProvisioningArguments, WifiCredentials) {
  struct Case {
    std::string text;
    std::string wire_or_error;
  };
  const std::vector<Case> cases = {
      {R"({"username":"Home","password":"pw","ssid":"x"})",
       R"({"username":"Home","password":"pw"})"},
      {R"({"password":"","username":"Home"})", R"({"username":"Home","password":""})"},
      {R"(["Home","pw"])", R"({"username":"Home","password":"pw"})"},
      {R"({"username":"Home","password":null})",
       "invalid type: null, expected a string at line 1 column 34"},
      {R"({"username":"Home"})", "missing field `password` at line 1 column 19"},
      {R"({"username":5,"password":"x"})",
       "invalid type: integer `5`, expected a string at line 1 column 13"},
      {R"(["Home"])",
       "invalid length 1, expected struct WifiCredentials with 2 elements at line 1 column 8"},
      {R"("Home")",
       "invalid type: string \"Home\", expected struct WifiCredentials at line 1 column 6"},
  };
  for (const auto& c : cases) {
    auto read = read_argument<WifiCredentials>(c.text);
    // One comparison serves both outcomes: a value that was read is written again, which also
    // shows that unknown keys are gone and the order is restored.
    EXPECT_EQ(read ? to_wire(read->to_json()) : read.error(), c.wire_or_error) << c.text;
  }
  // Too many elements are refused as well as too few.
  EXPECT_FALSE(read_argument<WifiCredentials>(R"(["a","b","c"])"));
}

// In an object an optional field may be null or left out. In an array its place must be filled, if
// only with null, because position is all that identifies a field; four elements for
// StaticIPConfig are therefore an error.
TEST(ProvisioningArguments, ChangeWifiAndStaticIp) {
  auto change = read_argument<ChangeWifiRequest>(R"({"action":"connect","ssid":null})");
  ASSERT_TRUE(change);
  EXPECT_EQ(to_wire(change->to_json()), R"({"action":"connect","ssid":null,"password":null})");
  EXPECT_EQ(read_argument<ChangeWifiRequest>(R"(true)").error(),
            "invalid type: boolean `true`, expected struct ChangeWifiRequest at line 1 column 4");

  auto ip = read_argument<StaticIPConfig>(
      R"({"ip":"10.0.0.2","subnetMask":"255.255.255.0","gateway":"10.0.0.1","dns":"1.1.1.1","interface":null})");
  ASSERT_TRUE(ip);
  EXPECT_EQ(ip->interface, std::nullopt);
  auto empty_iface = read_argument<StaticIPConfig>(R"(["1","2","3","4",""])");
  ASSERT_TRUE(empty_iface);
  // An empty interface name is kept as it is and stays distinct from no interface.
  EXPECT_EQ(empty_iface->interface, "");
  // The first missing field in declaration order is named.
  EXPECT_EQ(read_argument<StaticIPConfig>(R"({"ip":"1","subnetMask":"2"})").error(),
            "missing field `gateway` at line 1 column 27");
  EXPECT_EQ(read_argument<StaticIPConfig>(R"(["1","2","3","4"])").error(),
            "invalid length 4, expected struct StaticIPConfig with 5 elements at line 1 column 17");
}

// White space around the list is accepted, any other text after it is not. Unknown members are
// skipped even when nested, and a single record is not taken for a list of one.
TEST(ProvisioningReplies, Lists) {
  auto networks = read_wifi_network_list(
      "[{\"network\":\"Cafe\",\"signal\":null,\"extra\":{\"deep\":[1,2]}},{\"network\":\"B\"}]\n");
  ASSERT_TRUE(networks);
  ASSERT_EQ(networks->size(), 2u);
  EXPECT_EQ(
      to_wire(list_to_json(*networks)),
      R"([{"network":"Cafe","mode":null,"channel":null,"rate":null,"signal":null,"bars":null,"security":null},)"
      R"({"network":"B","mode":null,"channel":null,"rate":null,"signal":null,"bars":null,"security":null}])");
  EXPECT_TRUE(read_wifi_network_list(" [] ")->empty());

  const std::vector<std::pair<std::string, std::string>> failures = {
      {R"([{"network":"A","signal":-40}])",
       "invalid type: integer `-40`, expected a string at line 1 column 28"},
      {R"([{"network":"A"}] x)", "trailing characters at line 1 column 19"},
  };
  for (const auto& [text, error] : failures) EXPECT_EQ(read_wifi_network_list(text).error(), error);
  // The first 38 characters are the message without its position.
  EXPECT_EQ(read_wifi_network_list(R"({"network":"A"})").error().substr(0, 38),
            "invalid type: map, expected a sequence");

  // Keys are compared by case, so "type" counts as an unknown member and TYPE is missing.
  EXPECT_EQ(read_network_connection_list(R"([{"type":"wifi","state":"up"}])").error(),
            "missing field `TYPE` at line 1 column 29");
  auto connections = read_network_connection_list(R"([{"TYPE":"wifi","STATE":"up"}])");
  ASSERT_TRUE(connections);
  // DEVICE may be left out of a connection, while TYPE may not.
  EXPECT_EQ(connections->front().device, std::nullopt);

  // These five members do not make a complete network configuration, so the whole list is refused,
  // not just the one entry.
  EXPECT_FALSE(read_network_configuration_list(
      R"([{"name":"a","type":"b","device":"c","ip":"d","gateway":"e"}])"));
  EXPECT_EQ(read_network_configuration_list("\t[]\r\n")->size(), 0u);
}

// A hostname is returned with its blanks; trimming is left to the caller. Unknown members are
// skipped, but a repeated known one is an error, so neither value silently wins. Plain text that
// is not JSON is refused.
TEST(ProvisioningReplies, SingleRecords) {
  EXPECT_EQ(read_hostname_response(R"({"hostname":" kelvo ","x":1})")->hostname, " kelvo ");
  EXPECT_EQ(read_hostname_response(R"({"hostname":"a","hostname":"b"})").error(),
            "duplicate field `hostname` at line 1 column 26");
  EXPECT_FALSE(read_hostname_response(R"({"hostname":null})"));
  EXPECT_FALSE(read_hostname_response("kelvo\n"));
  // Escapes are decoded to UTF-8, and the two halves of a surrogate pair are joined into one
  // character of four bytes.
  EXPECT_EQ(read_wifi_network(R"({"network":"\u00e9\ud83d\ude00"})")->network,
            "\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(read_wifi_network(R"(["A",null,null,null,null,null,"wpa2"])")->security, "wpa2");
}

// The white space goes from both ends, including multi-byte characters, and a text of nothing else
// becomes empty.
TEST(ProvisioningText, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_white_space(" \t192.0.2.10\n"), "192.0.2.10");
  EXPECT_EQ(trim_white_space("\xe3\x80\x80x\xc2\xa0"), "x");      // U+3000, U+00A0
  EXPECT_EQ(trim_white_space("\xef\xbb\xbfx"), "\xef\xbb\xbfx");  // U+FEFF is no white space
  EXPECT_EQ(trim_white_space(" \n "), "");
}

}  // namespace
}  // namespace orvik::provisioning
