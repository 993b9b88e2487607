/*
 * Turns five build macros into string views. A missing macro stops compilation at its #error, so
 * no setting can be silently absent; each macro has to expand to text that outlives the call, such
 * as a string literal, because only a view is returned.
 */
#include "config/build_settings.hpp"

#ifndef ORVIK_UPDATE_HOST
#error "ORVIK_UPDATE_HOST is set by the build"
#endif
#ifndef ORVIK_UPDATER_PUBKEY
#error "ORVIK_UPDATER_PUBKEY is set by the build"
#endif
#ifndef ORVIK_STUN_SERVER
#error "ORVIK_STUN_SERVER is set by the build"
#endif
#ifndef ORVIK_TUNNEL_UPLINK_RATE
#error "ORVIK_TUNNEL_UPLINK_RATE is set by the build"
#endif
#ifndef ORVIK_RELEASE_SELF_TEST_TOKEN
#error "ORVIK_RELEASE_SELF_TEST_TOKEN is set by the build"
#endif

namespace orvik::config {

std::string_view update_server_host() { return ORVIK_UPDATE_HOST; }
std::string_view updater_public_key() { return ORVIK_UPDATER_PUBKEY; }
std::string_view stun_server() { return ORVIK_STUN_SERVER; }
std::string_view tunnel_uplink_rate() { return ORVIK_TUNNEL_UPLINK_RATE; }
std::string_view release_self_test_token() { return ORVIK_RELEASE_SELF_TEST_TOKEN; }

}  // namespace orvik::config
