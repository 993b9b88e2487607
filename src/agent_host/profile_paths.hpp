#pragma once
// A profile's name for directories and registries, where its local agent data lives, and the
// free loopback port and random token of the local server. Nothing here keeps state.
#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace orvik::agent_host {

inline constexpr std::string_view kInvalidProfileText = "Profilo locale non valido.";
inline constexpr std::string_view kNoProfileFolderText =
    "Impossibile individuare la cartella delle sessioni locali.";
inline constexpr std::size_t kMaxProfileKeyBytes = 4096;
inline constexpr std::size_t kServeTokenLength = 32;

// True when every character is Unicode White_Space (the empty text included). Bytes that are
// not UTF-8 count as other characters.
bool is_white_space_only(std::string_view text);
// The text without Unicode White_Space at either end.
std::string_view trim_white_space(std::string_view text);

// The lower-case hex SHA-256 of the key's bytes as received; kInvalidProfileText for a key
// longer than 4096 bytes or made only of white space.
tl::expected<std::string, std::string> profile_key_digest(std::string_view profile_key);

// $ORVIK_HOME unchanged when it is valid UTF-8 and not blank, else home/.zandrel/harness;
// kNoProfileFolderText when there is no home folder.
tl::expected<std::filesystem::path, std::string> local_agent_home();

// local_agent_home()/profiles/<digest>; the home comes first, so a missing home folder is
// reported even for an invalid key. Creates nothing.
tl::expected<std::filesystem::path, std::string> local_agent_profile_dir(
    std::string_view profile_key);

// A port the system picked for 127.0.0.1, free when the call returns.
tl::expected<std::uint16_t, std::string> allocate_local_port();

// 32 characters drawn uniformly from A-Z, a-z, 0-9 with the system's secure random source.
std::string random_alphanumeric_token();

}  // namespace orvik::agent_host
