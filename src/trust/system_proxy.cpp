/*
 * Builds the status record for the proxy commands and turns both answer records into JSON.
 * read_system_proxy_state draws on the choice passed in, the process's proxy variables and the
 * desktop settings, whose proxy value goes through parse_proxy_server_value. It changes none of
 * them, and desktop settings that cannot be read just leave the system fields absent. The to_json
 * overloads hand optional addresses to one helper, which deals with both absence and masking.
 */
#include "trust/system_proxy.hpp"

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/proxy_env.hpp"
#include "base/text.hpp"

namespace orvik::trust {

namespace {

using base::ascii_lower;

std::optional<std::string> non_empty(const std::string& value) {
  if (value.empty()) return std::nullopt;
  return value;
}

base::OrderedJson masked(const std::optional<std::string>& url) {
  if (!url) return nullptr;
  return mask_proxy_password(*url);
}

}  // namespace

std::pair<std::optional<std::string>, std::optional<std::string>> parse_proxy_server_value(
    std::string_view value) {
  // The outer optional says that an entry for the scheme was seen, the inner one whether its
  // address could be normalized. A later entry for the same scheme replaces an earlier one.
  std::optional<std::optional<std::string>> http, https;
  std::optional<std::string> plain;
  std::size_t start = 0;
  while (start <= value.size()) {
    std::size_t end = value.find(';', start);
    if (end == std::string_view::npos) end = value.size();
    std::string_view piece =
        base::trim_view(value.substr(start, end - start), base::WhiteSpace::UnicodeOnly);
    // Stepping past the separator also ends the loop: for the last piece `end` is value.size(), so
    // `start` exceeds it. An empty value yields one empty piece and two absent results.
    start = end + 1;
    if (piece.empty()) continue;
    if (auto eq = piece.find('='); eq != std::string_view::npos) {
      std::string key =
          ascii_lower(base::trim_view(piece.substr(0, eq), base::WhiteSpace::UnicodeOnly));
      auto url = normalize_proxy_url(piece.substr(eq + 1));
      if (key == "http") http = url;
      if (key == "https") https = url;
    } else if (!plain) {
      // The first plain address that can be normalized wins; later ones are not looked at.
      plain = normalize_proxy_url(piece);
    }
  }
  // A scheme without a usable entry of its own falls back to the plain address. With
  // "http=a:8080;b:3128", http takes a:8080 and https takes b:3128.
  auto pick = [&](const std::optional<std::optional<std::string>>& entry) {
    return entry && *entry ? *entry : plain;
  };
  return {pick(http), pick(https)};
}

ProxySettingsStatus read_system_proxy_state(const ProxyOverride& choice,
                                            platform::SystemProxySettings& system) {
  return read_system_proxy_state(choice, system, snapshot_inherited_proxy_env());
}

ProxySettingsStatus read_system_proxy_state(const ProxyOverride& choice,
                                            platform::SystemProxySettings& system,
                                            const InheritedProxyEnv& inherited) {
  auto settings = system.read();
  ProxySettingsStatus status;
  status.mode = choice.mode;
  status.url = choice.url;
  status.no_proxy = choice.no_proxy;
  // The locked state is what the variables hold; getenv would race with a concurrent change.
  base::ProxyEnv env = base::proxy_env();
  status.effective_http = non_empty(env.http_proxy);
  status.effective_https = non_empty(env.https_proxy);
  status.effective_no_proxy = env.no_proxy;
  if (settings) {
    if (settings->proxy_enable) {
      // Just the https result is reported, so a value with nothing but an http entry leaves this
      // field absent.
      status.system_proxy = parse_proxy_server_value(settings->proxy_server).second;
    } else {
      // With the static proxy off, the field carries the address of the auto-configuration script
      // instead.
      status.system_proxy = non_empty(settings->auto_config_url);
    }
    status.system_bypass = non_empty(settings->proxy_override);
  }
  status.system_detection = true;
  status.inherited_environment = inherited.any();
  return status;
}

ProxyDetection direct_proxy_detection(std::string_view source, std::optional<std::string> detail) {
  return ProxyDetection{"direct", std::nullopt, std::string(source), std::move(detail)};
}

base::OrderedJson to_json(const ProxySettingsStatus& s) {
  base::OrderedJson j;
  j["mode"] = s.mode;
  j["url"] = mask_proxy_password(s.url);
  j["noProxy"] = s.no_proxy;
  j["effectiveHttp"] = masked(s.effective_http);
  j["effectiveHttps"] = masked(s.effective_https);
  j["effectiveNoProxy"] = s.effective_no_proxy;
  j["systemProxy"] = masked(s.system_proxy);
  j["systemBypass"] = s.system_bypass ? base::OrderedJson(*s.system_bypass) : nullptr;
  j["systemDetection"] = s.system_detection;
  j["inheritedEnvironment"] = s.inherited_environment;
  return j;
}

base::OrderedJson to_json(const ProxyDetection& d) {
  base::OrderedJson j;
  j["mode"] = d.mode;
  j["proxy"] = masked(d.proxy);
  j["source"] = d.source;
  j["detail"] = d.detail ? base::OrderedJson(*d.detail) : nullptr;
  return j;
}

std::string to_json_text(const ProxySettingsStatus& status) {
  return base::to_compact(to_json(status));
}
std::string to_json_text(const ProxyDetection& detection) {
  return base::to_compact(to_json(detection));
}

}  // namespace orvik::trust
