/*
 * Derives where a profile's data lives and supplies the port and token for a local server. A
 * profile key is checked and hashed, and the hex digest names both its folder under "profiles" and
 * its entry in the registry. Nothing here creates a directory.
 */
#include "agent_host/profile_paths.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "base/proxy_env.hpp"
#include "base/text.hpp"

namespace orvik::agent_host {

namespace fs = std::filesystem;

bool is_white_space_only(std::string_view text) {
  return base::trim_start_view(text, base::WhiteSpace::UnicodeOnly).empty();
}

std::string_view trim_white_space(std::string_view text) {
  return base::trim_view(text, base::WhiteSpace::UnicodeOnly);
}

// The key is hashed exactly as given, without trimming, so "a" and "a " are two profiles. The
// limit counts bytes, not characters.
tl::expected<std::string, std::string> profile_key_digest(std::string_view profile_key) {
  if (profile_key.size() > kMaxProfileKeyBytes || is_white_space_only(profile_key)) {
    return tl::unexpected(std::string(kInvalidProfileText));
  }
  return base::sha256_hex(profile_key);
}

tl::expected<fs::path, std::string> local_agent_home() {
  if (auto value = base::process_env_var("ORVIK_HOME")) {
    // A value that is blank or not UTF-8 is passed over, and the default under the home folder
    // applies.
    if (base::is_valid_utf8(*value) && !is_white_space_only(*value)) return fs::path(*value);
  }
  const fs::path home = base::home_dir();
  if (home.empty()) return tl::unexpected(std::string(kNoProfileFolderText));
  return home / ".zandrel" / "harness";
}

tl::expected<fs::path, std::string> local_agent_profile_dir(std::string_view profile_key) {
  auto home = local_agent_home();
  if (!home) return tl::unexpected(std::move(home.error()));
  auto digest = profile_key_digest(profile_key);
  if (!digest) return tl::unexpected(std::move(digest.error()));
  return *home / "profiles" / *digest;
}

tl::expected<std::uint16_t, std::string> allocate_local_port() {
  auto failure = [](int error) {
    return tl::unexpected(
        fmt::format("Impossibile allocare una porta locale: {}", std::strerror(error)));
  };
  // The descriptor is owned, so every return closes it; the port is then left for the caller to
  // bind.
  const base::UniqueFd owned(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!owned.ok()) return failure(errno);
  const int fd = owned.get();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free one, which getsockname reads back below.
  address.sin_port = 0;
  socklen_t length = sizeof(address);
  // The chain stops at the first call that fails, so errno still belongs to that call.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return failure(errno);
  }
  return ntohs(address.sin_port);
}

std::string random_alphanumeric_token() {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string token;
  while (token.size() < kServeTokenLength) {
    const std::string bytes = base::random_bytes(4);
    std::uint32_t value = 0;
    // The cast keeps a byte of 0x80 or above from being sign-extended over the bits already
    // gathered. Bytes 04 00 00 00 give 0x04000000, whose top six bits are 1, which picks "B".
    for (char b : bytes) value = (value << 8) | static_cast<unsigned char>(b);
    // The top six bits index the alphabet; 62 and 63 are drawn again so that each character
    // is equally likely.
    const std::uint32_t index = value >> 26;
    if (index < kAlphabet.size()) token += kAlphabet[index];
  }
  return token;
}

}  // namespace orvik::agent_host
