// Texts that network trust reads from outside: the system's proxy server value and bypass list,
// a proxy address the user typed (and its form in logs, which never shows the password), and
// the key id of a smart-card key.
#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "base/crypto.hpp"
#include "fuzz_target.hpp"
#include "trust/pkcs11.hpp"
#include "trust/proxy_choice.hpp"
#include "trust/system_proxy.hpp"

namespace {

namespace trust = orvik::trust;

std::vector<std::string> no_proxy_entries(std::string_view list) {
  std::vector<std::string> out;
  for (;;) {
    const auto comma = list.find(',');
    out.emplace_back(list.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    list.remove_prefix(comma + 1);
  }
}

}  // namespace

ORVIK_FUZZ_TARGET(trust_values) {
  orvik::fuzz::Input in(data, size);
  const std::uint8_t mode = in.byte();

  switch (mode % 4) {
    case 0: {
      const std::string_view value = in.rest();
      const auto [http, https] = trust::parse_proxy_server_value(value);
      for (const auto& url : {http, https}) {
        if (url) (void)trust::redact_proxy_url(url);
      }
      const std::string list = trust::normalize_no_proxy_list(value);
      const auto items = no_proxy_entries(list);
      for (const char* local : {"localhost", "127.0.0.1", "::1"}) {
        ORVIK_FUZZ_CHECK(std::count(items.begin(), items.end(), local) == 1, list);
      }
      for (const auto& item : items) {
        ORVIK_FUZZ_CHECK(!item.empty(), list);
        ORVIK_FUZZ_CHECK(std::count(items.begin(), items.end(), item) == 1, list);
      }
      break;
    }
    case 1: {
      const std::string_view typed = in.rest();
      if (const auto url = trust::normalize_proxy_url(typed)) {
        ORVIK_FUZZ_CHECK(!url->empty() && url->find("://") != std::string::npos, *url);
        ORVIK_FUZZ_CHECK(!url->ends_with('/') && !url->ends_with(':'), *url);
      }
      // An accepted address is the normalised one, its login encoded.
      if (auto valid = trust::validate_proxy_settings(typed)) {
        const auto url = trust::normalize_proxy_url(typed);
        ORVIK_FUZZ_CHECK(url && url->size() <= valid->size(), *valid);
        if (typed.find('@') == std::string_view::npos) ORVIK_FUZZ_CHECK(*url == *valid, *valid);
      }
      (void)trust::redact_proxy_url(std::string(typed));
      break;
    }
    case 2: {
      // A password of letters and digits, in an address of any shape after it.
      constexpr std::string_view kSchemes[] = {"http://", "https://", "HTTP://", "socks5://"};
      const std::string_view scheme = kSchemes[in.byte() % 4];
      std::string password;
      for (char c : in.piece()) {
        if (std::isalnum(static_cast<unsigned char>(c))) password += c;
      }
      const std::string_view rest = in.rest();
      if (password.size() < 8 || rest.find(password) != std::string_view::npos) break;
      const std::string url = std::string(scheme) + "user:" + password + "@" + std::string(rest);
      const std::string shown = trust::redact_proxy_url(url);
      ORVIK_FUZZ_CHECK(shown.find(password) == std::string::npos, url + " | " + shown);
      break;
    }
    default: {
      const std::string_view text = in.rest();
      auto id = trust::parse_key_id(text);
      if (!id) break;
      std::string lower(text);
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      ORVIK_FUZZ_CHECK(orvik::base::hex_encode(*id) == lower, lower);
      break;
    }
  }
  return 0;
}
