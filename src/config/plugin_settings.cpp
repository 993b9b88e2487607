/*
 * Builds the compiled settings of two plugins, keyed by plugin name, with the host and public key
 * taken from the build settings.
 */
#include "config/plugin_settings.hpp"

#include "config/build_settings.hpp"

namespace orvik::config {

std::string updater_endpoint() {
  // The path's {{target}} and {{arch}} stay in the result as written; only the host is filled in
  // here.
  return "https://" + std::string(update_server_host()) + std::string(UPDATER_ENDPOINT_PATH);
}

std::map<std::string, base::Json> plugin_settings() {
  using base::Json;
  std::map<std::string, Json> plugins;
  // Only the application's own scheme; the sibling applications register theirs themselves.
  plugins["deep-link"] = Json{{"desktop", {{"schemes", Json::array({DEEP_LINK_SCHEME})}}}};
  plugins["updater"] = Json{{"endpoints", Json::array({updater_endpoint()})},
                            {"pubkey", std::string(updater_public_key())},
                            {"windows", {{"installMode", "passive"}}}};
  return plugins;
}

}  // namespace orvik::config
