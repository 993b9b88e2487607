/*
 * Turns the records of the provisioning protocol into JSON and back. A reader lets
 * json::read_record fill a default-built record through its fields and passes the outcome to
 * finish; a writer assigns its keys one after another, and that order is the order in the output.
 * Requests leave through to_wire, which gives the text for a GATT write, while reply text comes in
 * through the read_ functions, which parse a whole document into one record or a list. Nothing
 * here keeps state or touches Bluetooth.
 */
#include "provisioning/ble_messages.hpp"

#include "base/json.hpp"
#include "base/json_reader.hpp"
#include "base/text.hpp"

namespace orvik::provisioning {

namespace json = base::json;

namespace {

// An absent optional value is written as null, never left out.
OrderedJson text_or_null(const std::optional<std::string>& value) {
  // Both arms are built as OrderedJson, so the conditional has one type and the empty case is a
  // JSON null.
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

// The record once its reader has filled it, or the reader's error.
template <class T>
tl::expected<T, std::string> finish(tl::expected<void, std::string> ok, T record) {
  // The error text moves on as read_record worded it, and whatever was read into the record is
  // dropped.
  if (!ok) return tl::unexpected(std::move(ok.error()));
  return record;
}

}  // namespace

OrderedJson BleDeviceInfo::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["id"] = id;
  out["name"] = text_or_null(name);
  // The signal strength stays a number, so text_or_null does not fit; an unknown one is null, not
  // 0.
  out["rssi"] = rssi ? OrderedJson(*rssi) : OrderedJson(nullptr);
  out["isKelvo"] = is_kelvo;
  return out;
}

tl::expected<WifiCredentials, std::string> WifiCredentials::from_json(const json::Node& node) {
  WifiCredentials r;
  // read_record writes straight into the fields of r, so it has to finish before the return moves
  // r away.
  auto ok = json::read_record(node, "WifiCredentials", json::required("username", r.username),
                              json::required("password", r.password));
  return finish(std::move(ok), std::move(r));
}

OrderedJson WifiCredentials::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["username"] = username;
  out["password"] = password;
  return out;
}

tl::expected<ChangeWifiRequest, std::string> ChangeWifiRequest::from_json(const json::Node& node) {
  ChangeWifiRequest r;
  // Only the action must be present: without the other two keys, ssid and password stay empty and
  // to_json writes both as null.
  auto ok =
      json::read_record(node, "ChangeWifiRequest", json::required("action", r.action),
                        json::optional("ssid", r.ssid), json::optional("password", r.password));
  return finish(std::move(ok), std::move(r));
}

OrderedJson ChangeWifiRequest::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["action"] = action;
  out["ssid"] = text_or_null(ssid);
  out["password"] = text_or_null(password);
  return out;
}

tl::expected<WifiNetwork, std::string> WifiNetwork::from_json(const json::Node& node) {
  WifiNetwork r;
  // Channel, rate and signal are kept as text like the rest, so no number is parsed or rounded on
  // the way to the frontend.
  auto ok =
      json::read_record(node, "WifiNetwork", json::required("network", r.network),
                        json::optional("mode", r.mode), json::optional("channel", r.channel),
                        json::optional("rate", r.rate), json::optional("signal", r.signal),
                        json::optional("bars", r.bars), json::optional("security", r.security));
  return finish(std::move(ok), std::move(r));
}

OrderedJson WifiNetwork::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["network"] = network;
  out["mode"] = text_or_null(mode);
  out["channel"] = text_or_null(channel);
  out["rate"] = text_or_null(rate);
  out["signal"] = text_or_null(signal);
  out["bars"] = text_or_null(bars);
  out["security"] = text_or_null(security);
  return out;
}

tl::expected<NetworkConnection, std::string> NetworkConnection::from_json(const json::Node& node) {
  NetworkConnection r;
  // These keys must stay the same as in to_json, or a record written there could not be read here.
  auto ok = json::read_record(
      node, "NetworkConnection", json::required("TYPE", r.type), json::required("STATE", r.state),
      json::optional("CONNECTION", r.connection), json::optional("DEVICE", r.device));
  return finish(std::move(ok), std::move(r));
}

OrderedJson NetworkConnection::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["TYPE"] = type;
  out["STATE"] = state;
  out["CONNECTION"] = text_or_null(connection);
  out["DEVICE"] = text_or_null(device);
  return out;
}

tl::expected<StaticIPConfig, std::string> StaticIPConfig::from_json(const json::Node& node) {
  StaticIPConfig r;
  // The four addresses are required and kept as text. Without "interface" the field stays empty,
  // which leaves the default to the code that builds the request.
  auto ok = json::read_record(node, "StaticIPConfig", json::required("ip", r.ip),
                              json::required("subnetMask", r.subnet_mask),
                              json::required("gateway", r.gateway), json::required("dns", r.dns),
                              json::optional("interface", r.interface));
  return finish(std::move(ok), std::move(r));
}

// The same six keys go out whatever the action, so a request that sets nothing but its action
// carries five nulls.
OrderedJson IpConfigRequest::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["action"] = action;
  out["interface"] = text_or_null(interface);
  out["ip"] = text_or_null(ip);
  out["subnetMask"] = text_or_null(subnet_mask);
  out["gateway"] = text_or_null(gateway);
  out["dns"] = text_or_null(dns);
  return out;
}

tl::expected<NetworkConfiguration, std::string> NetworkConfiguration::from_json(
    const json::Node& node) {
  NetworkConfiguration r;
  // All six fields are required, so an entry that lacks just one, say "dns", is an error and not a
  // record with a gap.
  auto ok = json::read_record(node, "NetworkConfiguration", json::required("name", r.name),
                              json::required("type", r.type), json::required("device", r.device),
                              json::required("ip", r.ip), json::required("gateway", r.gateway),
                              json::required("dns", r.dns));
  return finish(std::move(ok), std::move(r));
}

OrderedJson NetworkConfiguration::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["name"] = name;
  out["type"] = type;
  out["device"] = device;
  out["ip"] = ip;
  out["gateway"] = gateway;
  out["dns"] = dns;
  return out;
}

OrderedJson HostnameRequest::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["action"] = action;
  out["hostname"] = text_or_null(hostname);
  return out;
}

tl::expected<HostnameResponse, std::string> HostnameResponse::from_json(const json::Node& node) {
  HostnameResponse r;
  // get_hostname relies on this failing for a reply that is no hostname record: the error is its
  // cue to take the reply as plain text.
  auto ok = json::read_record(node, "HostnameResponse", json::required("hostname", r.hostname));
  return finish(std::move(ok), std::move(r));
}

// Defined here and not in the header, so other source files can use it just for the element types
// instantiated below.
template <class T>
OrderedJson list_to_json(const std::vector<T>& items) {
  // Starts as an array and not as a default value, so an empty list is written as [] and not as
  // null.
  OrderedJson out = OrderedJson::array();
  for (const auto& item : items) out.push_back(item.to_json());
  return out;
}

// A list of a further record type needs its own line here, or its callers elsewhere fail to link.
template OrderedJson list_to_json(const std::vector<BleDeviceInfo>&);
template OrderedJson list_to_json(const std::vector<WifiNetwork>&);
template OrderedJson list_to_json(const std::vector<NetworkConnection>&);
template OrderedJson list_to_json(const std::vector<NetworkConfiguration>&);

std::string to_wire(const OrderedJson& value) { return base::to_compact(value); }
std::string to_wire(const ChangeWifiRequest& request) { return to_wire(request.to_json()); }
std::string to_wire(const IpConfigRequest& request) { return to_wire(request.to_json()); }
std::string to_wire(const HostnameRequest& request) { return to_wire(request.to_json()); }

std::string wifi_page_request(std::uint64_t index) {
  OrderedJson out = OrderedJson::object();
  // The index is sent as text but refresh as a boolean: 0 gives {"index":"0","refresh":true} and 3
  // gives {"index":"3","refresh":false}.
  out["index"] = std::to_string(index);
  out["refresh"] = index == 0;
  return to_wire(out);
}

std::string offset_request(std::uint64_t offset) {
  OrderedJson out = OrderedJson::object();
  // Sent as text too: 180 gives {"offset":"180"}. During paging the offset is the sum of the sizes
  // of the pages taken so far.
  out["offset"] = std::to_string(offset);
  return to_wire(out);
}

std::string_view trim_white_space(std::string_view text) {
  // The result is a view into the given text, so the caller must keep that text alive or copy the
  // result, as get_hostname does.
  return base::trim_view(text, base::WhiteSpace::UnicodeOnly);
}

tl::expected<WifiNetwork, std::string> read_wifi_network(std::string_view text) {
  return json::read_document<WifiNetwork>(text);
}

tl::expected<HostnameResponse, std::string> read_hostname_response(std::string_view text) {
  return json::read_document<HostnameResponse>(text);
}

tl::expected<std::vector<WifiNetwork>, std::string> read_wifi_network_list(std::string_view text) {
  return json::read_document<std::vector<WifiNetwork>>(text);
}

tl::expected<std::vector<NetworkConnection>, std::string> read_network_connection_list(
    std::string_view text) {
  // parse_network_info does not pass this error on: it logs it and gives an empty list.
  return json::read_document<std::vector<NetworkConnection>>(text);
}

tl::expected<std::vector<NetworkConfiguration>, std::string> read_network_configuration_list(
    std::string_view text) {
  return json::read_document<std::vector<NetworkConfiguration>>(text);
}

}  // namespace orvik::provisioning
