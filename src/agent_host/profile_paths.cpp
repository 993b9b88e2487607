#include "agent_host/profile_paths.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "base/text.hpp"

namespace orvik::agent_host {

namespace fs = std::filesystem;

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point starting at `at` and its length; nullopt for bytes that do not start one.
std::optional<std::pair<char32_t, std::size_t>> decode_at(std::string_view s, std::size_t at) {
  const auto b = static_cast<unsigned char>(s[at]);
  if (b < 0x80) return std::pair<char32_t, std::size_t>{b, 1};
  std::size_t n = 0;
  char32_t c = 0;
  if ((b & 0xE0) == 0xC0) {
    n = 2;
    c = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3;
    c = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4;
    c = b & 0x07;
  } else {
    return std::nullopt;
  }
  if (at + n > s.size()) return std::nullopt;
  for (std::size_t i = 1; i < n; ++i) {
    const auto cont = static_cast<unsigned char>(s[at + i]);
    if ((cont & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (cont & 0x3F);
  }
  return std::pair<char32_t, std::size_t>{c, n};
}

// Length of the white-space character starting at `at`, 0 when there is none.
std::size_t white_space_at(std::string_view s, std::size_t at) {
  auto decoded = decode_at(s, at);
  return decoded && is_white_space(decoded->first) ? decoded->second : 0;
}

// Length of a white-space character ending at `end`, 0 when there is none.
std::size_t white_space_before(std::string_view s, std::size_t end) {
  for (std::size_t n = 1; n <= 3 && n <= end; ++n) {
    auto decoded = decode_at(s, end - n);
    if (decoded && decoded->second == n) return is_white_space(decoded->first) ? n : 0;
  }
  return 0;
}

}  // namespace

bool is_white_space_only(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t n = white_space_at(text, at);
    if (n == 0) return false;
    at += n;
  }
  return true;
}

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    const std::size_t n = white_space_at(text, 0);
    if (n == 0) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    const std::size_t n = white_space_before(text, text.size());
    if (n == 0) break;
    text.remove_suffix(n);
  }
  return text;
}

tl::expected<std::string, std::string> profile_key_digest(std::string_view profile_key) {
  if (profile_key.size() > kMaxProfileKeyBytes || is_white_space_only(profile_key)) {
    return tl::unexpected(std::string(kInvalidProfileText));
  }
  return base::sha256_hex(profile_key);
}

tl::expected<fs::path, std::string> local_agent_home() {
  if (const char* value = std::getenv("ORVIK_HOME")) {
    const std::string_view text(value);
    if (base::is_valid_utf8(text) && !is_white_space_only(text)) return fs::path(value);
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
  const base::UniqueFd owned(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!owned.ok()) return failure(errno);
  const int fd = owned.get();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof(address);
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
    for (char b : bytes) value = (value << 8) | static_cast<unsigned char>(b);
    // The top six bits index the alphabet; 62 and 63 are drawn again so that each character
    // is equally likely.
    const std::uint32_t index = value >> 26;
    if (index < kAlphabet.size()) token += kAlphabet[index];
  }
  return token;
}

}  // namespace orvik::agent_host
