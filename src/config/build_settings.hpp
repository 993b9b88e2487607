#pragma once
// Values that the build supplies (CMake cache variables of the same names), so that a release
// build can set them without a change to the code.
#include <string_view>

namespace orvik::config {

// ORVIK_UPDATE_HOST: the host of the maker's update server.
std::string_view update_server_host();

// ORVIK_UPDATER_PUBKEY: the public key the update packages are signed with, as 152 characters of
// standard Base64 of a minisign public-key file.
std::string_view updater_public_key();

// ORVIK_STUN_SERVER: the STUN server ("host:port") that tells the tunnel's registration its
// public endpoint. The compiled configuration carries it under STUN_SERVER_SETTING.
std::string_view stun_server();
inline constexpr std::string_view STUN_SERVER_SETTING = "tunnel.stun_server";

// ORVIK_TUNNEL_UPLINK_RATE: decimal bytes a second that the tunnel sends toward the appliance at
// most (0: no limit), under TUNNEL_UPLINK_RATE_SETTING. Text that is not such a number leaves
// the tunnel's own default.
std::string_view tunnel_uplink_rate();
inline constexpr std::string_view TUNNEL_UPLINK_RATE_SETTING = "tunnel.uplink_rate";

// ORVIK_RELEASE_SELF_TEST_TOKEN: the placeholder login token of the release self-test. It is
// no credential (the self-test points the launcher at a closed loopback port), but a token
// belongs in a setting, not in the code.
std::string_view release_self_test_token();

}  // namespace orvik::config
