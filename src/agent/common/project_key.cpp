/*
 * Derives a session folder name from a working folder's absolute, normalized path. The readable
 * part loses detail and is cut short, so a hash of the whole key is appended to tell similar paths
 * apart.
 */
#include "agent/common/project_key.hpp"

#include <fmt/format.h>

#include "agent/common/paths.hpp"
#include "base/crypto.hpp"
#include "base/text.hpp"

namespace orvik::agent::common {

namespace {

constexpr std::size_t kSanitizedMax = 120;
constexpr std::size_t kKeyPrefixMax = 96;

bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

std::string sanitize_path_component(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_run = false;
  for (char c : text) {
    if (ascii_alnum(c)) {
      out += c;
      in_run = false;
    } else if (!in_run) {
      // Only the first byte of a run writes a dash: "/home/a_b" and "/home/a-b" both become
      // "-home-a-b".
      out += '-';
      in_run = true;
    }
  }
  if (out.size() > kSanitizedMax) out.resize(kSanitizedMax);
  if (out.empty()) out = "root";
  return out;
}

std::string absolute_normalized_path(std::string_view path) {
  return base::sanitize_utf8(resolve_against_cwd(path));
}

std::string project_session_dir_name(std::string_view cwd) {
  const std::string key = absolute_normalized_path(cwd);
  std::string name = sanitize_path_component(key);
  if (name.size() > kKeyPrefixMax) name.resize(kKeyPrefixMax);
  // The hash is taken over the uncut, unsanitized key, so two folders with the same readable part
  // still differ here.
  return fmt::format("{}-{:016x}", name, base::fnv1a_64(key));
}

}  // namespace orvik::agent::common
