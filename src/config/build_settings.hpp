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

// ORVIK_RELEASE_SELF_TEST_TOKEN: the placeholder login token of the release self-test. It is
// no credential (the self-test points the launcher at a closed loopback port), but a token
// belongs in a setting, not in the code.
std::string_view release_self_test_token();

}  // namespace orvik::config
