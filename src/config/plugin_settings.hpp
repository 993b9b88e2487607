#pragma once
// The settings that two plugins take from the compiled configuration: the deep-link scheme, and
// the updater's endpoint, public key and install mode. Every other plugin runs with what the
// start-up gives it in code.
#include <map>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace orvik::config {

inline constexpr std::string_view DEEP_LINK_SCHEME = "zandrel";
inline constexpr std::string_view UPDATER_ENDPOINT_PATH = "/update/{{target}}/{{arch}}/latest.json";

// "https://" + the update server's host + the path template.
std::string updater_endpoint();

// "deep-link" and "updater", in full; keys the updater leaves unset take their off values.
std::map<std::string, base::Json> plugin_settings();

}  // namespace orvik::config
