#include "framework/types.hpp"

#include <cctype>

namespace orvik::framework {

namespace {

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

const std::string* find_header(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (equal_ignoring_case(key, name)) return &value;
  }
  return nullptr;
}

Origin origin_of_url(std::string_view url) {
  // Exactly the application's scheme and host, followed by the path (or nothing): a page of
  // "app://localhost.evil/" or "app://localhost@evil/" is remote.
  constexpr std::string_view LOCAL = "app://localhost";
  if (url.substr(0, LOCAL.size()) != LOCAL) return Origin::Remote;
  std::string_view rest = url.substr(LOCAL.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#'
             ? Origin::Local
             : Origin::Remote;
}

}  // namespace orvik::framework
