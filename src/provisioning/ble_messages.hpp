#pragma once
// The records of the provisioning protocol: what the desktop writes to the appliance's GATT
// characteristics, what it reads back, and what the frontend gives and gets. Each record has a
// writer (a JSON object with every field in declaration order, absent values as null); the
// records read from the frontend or the appliance have a reader.
#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.hpp"

namespace orvik::base::json {
class Node;
}

namespace orvik::provisioning {

using base::OrderedJson;

// The provisioning service and its characteristics (the one ending in 2 is not used).
inline constexpr std::string_view PROVISIONING_SERVICE_UUID =
    "ffffffff-ffff-ffff-ffff-fffffffffff0";
inline constexpr std::string_view WIFI_CREDENTIALS_CHAR = "ffffffff-ffff-ffff-ffff-fffffffffff1";
inline constexpr std::string_view WIFI_LIST_CHAR = "ffffffff-ffff-ffff-ffff-fffffffffff3";
inline constexpr std::string_view IP_ADDRESS_CHAR = "ffffffff-ffff-ffff-ffff-fffffffffff4";
inline constexpr std::string_view CHANGE_WIFI_CHAR = "ffffffff-ffff-ffff-ffff-fffffffffff5";
inline constexpr std::string_view NETWORK_INFO_CHAR = "ffffffff-ffff-ffff-ffff-fffffffffff6";
inline constexpr std::string_view IP_CONFIG_CHAR = "ffffffff-ffff-ffff-ffff-fffffffffff7";
inline constexpr std::string_view DEVICE_NAME_CHAR = "ffffffff-ffff-ffff-ffff-fffffffffff8";
inline constexpr std::string_view HOSTNAME_CHAR = "ffffffff-ffff-ffff-ffff-fffffffffff9";

// Fixed requests.
inline constexpr std::string_view WIFI_FULL_LIST_REQUEST = R"({"all":true,"refresh":true})";
inline constexpr std::string_view NETWORK_INFO_FULL_REQUEST = R"({"all":true})";
// The per-index request of the Wi-Fi list: {"index":"<index>","refresh":<index is 0>}.
std::string wifi_page_request(std::uint64_t index);
// The offset request of the network information (and of the IP address, always at 0):
// {"offset":"<offset>"}.
std::string offset_request(std::uint64_t offset);
// The appliance's refusal starts with these six bytes.
inline constexpr std::string_view ERROR_REPLY_PREFIX = "ERROR:";
// Brand name of an appliance that advertises no name.
inline constexpr std::string_view DEFAULT_APPLIANCE_NAME = "Zandrel";

// One device found by a scan.
struct BleDeviceInfo {
  std::string id;  // "0A:1B:2C:3D:4E:5F"
  std::optional<std::string> name;
  std::optional<std::int16_t> rssi;
  bool is_kelvo = false;

  OrderedJson to_json() const;
  friend bool operator==(const BleDeviceInfo&, const BleDeviceInfo&) = default;
};

// The network the appliance is to join; the appliance reads the SSID under "username".
struct WifiCredentials {
  std::string username;
  std::string password;

  static tl::expected<WifiCredentials, std::string> from_json(const base::json::Node& node);
  OrderedJson to_json() const;
  friend bool operator==(const WifiCredentials&, const WifiCredentials&) = default;
};

struct ChangeWifiRequest {
  std::string action;
  std::optional<std::string> ssid;
  std::optional<std::string> password;

  static tl::expected<ChangeWifiRequest, std::string> from_json(const base::json::Node& node);
  OrderedJson to_json() const;
  friend bool operator==(const ChangeWifiRequest&, const ChangeWifiRequest&) = default;
};

struct WifiNetwork {
  std::string network;
  std::optional<std::string> mode;
  std::optional<std::string> channel;
  std::optional<std::string> rate;
  std::optional<std::string> signal;
  std::optional<std::string> bars;
  std::optional<std::string> security;

  static tl::expected<WifiNetwork, std::string> from_json(const base::json::Node& node);
  OrderedJson to_json() const;
  friend bool operator==(const WifiNetwork&, const WifiNetwork&) = default;
};

// Keys are upper case on the wire: "TYPE", "STATE", "CONNECTION", "DEVICE".
struct NetworkConnection {
  std::string type;
  std::string state;
  std::optional<std::string> connection;
  std::optional<std::string> device;

  static tl::expected<NetworkConnection, std::string> from_json(const base::json::Node& node);
  OrderedJson to_json() const;
  friend bool operator==(const NetworkConnection&, const NetworkConnection&) = default;
};

struct StaticIPConfig {
  std::string ip;
  std::string subnet_mask;
  std::string gateway;
  std::string dns;
  std::optional<std::string> interface;

  static tl::expected<StaticIPConfig, std::string> from_json(const base::json::Node& node);
  friend bool operator==(const StaticIPConfig&, const StaticIPConfig&) = default;
};

struct IpConfigRequest {
  std::string action;  // "configure_static", "configure_dhcp" or "get_config"
  std::optional<std::string> interface;
  std::optional<std::string> ip;
  std::optional<std::string> subnet_mask;
  std::optional<std::string> gateway;
  std::optional<std::string> dns;

  OrderedJson to_json() const;
};

struct NetworkConfiguration {
  std::string name;
  std::string type;
  std::string device;
  std::string ip;
  std::string gateway;
  std::string dns;

  static tl::expected<NetworkConfiguration, std::string> from_json(const base::json::Node& node);
  OrderedJson to_json() const;
  friend bool operator==(const NetworkConfiguration&, const NetworkConfiguration&) = default;
};

struct HostnameRequest {
  std::string action;  // "get" or "set"
  std::optional<std::string> hostname;

  OrderedJson to_json() const;
};

struct HostnameResponse {
  std::string hostname;

  static tl::expected<HostnameResponse, std::string> from_json(const base::json::Node& node);
};

// A list of records as a JSON array, in list order.
template <class T>
OrderedJson list_to_json(const std::vector<T>& items);

// The compact text written to the appliance: no white space; only the quotation mark, the
// backslash and control characters are escaped; everything else goes out as raw UTF-8.
std::string to_wire(const OrderedJson& value);
// The requests in that form, for callers that do not hold JSON values themselves.
std::string to_wire(const ChangeWifiRequest& request);
std::string to_wire(const IpConfigRequest& request);
std::string to_wire(const HostnameRequest& request);

// Removes Unicode White_Space (only that) at both ends.
std::string_view trim_white_space(std::string_view text);

// Readers of one whole reply text from the appliance (white space around the value allowed,
// anything else after it refused, duplicate keys refused, unknown keys read over).
tl::expected<WifiNetwork, std::string> read_wifi_network(std::string_view text);
tl::expected<HostnameResponse, std::string> read_hostname_response(std::string_view text);
tl::expected<std::vector<WifiNetwork>, std::string> read_wifi_network_list(std::string_view text);
tl::expected<std::vector<NetworkConnection>, std::string> read_network_connection_list(
    std::string_view text);
tl::expected<std::vector<NetworkConfiguration>, std::string> read_network_configuration_list(
    std::string_view text);

}  // namespace orvik::provisioning
