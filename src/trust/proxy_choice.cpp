/*
 * Turns the user's stored proxy choice into the proxy variables of the process and into webview
 * settings. A choice travels from proxy.json through load_proxy_override, which puts the password
 * back from the secret store, to apply_proxy_environment, which picks direct, manual, inherited or
 * system values and publishes all three variables together. Addresses pass through
 * normalize_proxy_url and the login encoding, and typed exceptions through no_proxy_entries, so
 * variables and webviews work from the same entries. On the way to disk the password is split off
 * again, and masked forms serve the log and the page.
 */
#include "trust/proxy_choice.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>
#include <system_error>

#include "base/fs.hpp"
#include "base/http_url.hpp"
#include "base/json.hpp"
#include "base/json_reader.hpp"
#include "base/log.hpp"
#include "base/proxy_env.hpp"
#include "base/text.hpp"
#include "base/web_url.hpp"
#include "trust/system_proxy.hpp"
#include "trust/unicode_text.hpp"

namespace orvik::trust {

namespace fs = std::filesystem;

namespace {

// These stand in for "<local>" and are also added after the user's own entries, in this order.
constexpr std::string_view kLocalEntries[] = {"localhost", "127.0.0.1", "::1"};

// Folds only A to Z, so the result does not depend on the locale; bytes outside ASCII must match
// exactly.
bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A decimal octet as Rust's u8 parser reads it: an optional "+", then digits (leading zeros
// allowed), at most 255.
std::optional<unsigned> parse_octet(std::string_view text) {
  // One sign at most: "+7" gives 7, "++7" fails on the second sign, and a lone "+" fails the empty
  // check below.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Testing after each digit keeps value at 2559 or less before the test, so a long run of
    // digits cannot overflow it.
    if (value > 255) return std::nullopt;
  }
  return value;
}

// "10.*" gives "10.0.0.0/8", "192.168.*.*" gives "192.168.0.0/16".
std::optional<std::string> ipv4_wildcard(std::string_view token) {
  // Empty segments are kept while splitting, so "10..*" leaves "10" and "" and is refused by
  // parse_octet instead of being read as "10.*".
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = token.find('.', start);
    segments.push_back(token.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  while (!segments.empty() && segments.back() == "*") segments.pop_back();
  // No segment left means the token was only stars, and four mean it had no trailing ".*". A star
  // in the middle, as in "10.*.5", survives to here and fails as an octet.
  if (segments.empty() || segments.size() > 3) return std::nullopt;
  unsigned octets[4] = {0, 0, 0, 0};
  for (std::size_t i = 0; i < segments.size(); ++i) {
    auto v = parse_octet(segments[i]);
    if (!v) return std::nullopt;
    octets[i] = *v;
  }
  return fmt::format("{}.{}.{}.{}/{}", octets[0], octets[1], octets[2], octets[3],
                     8 * segments.size());
}

// Keeps the first occurrence and its position. The comparison is byte for byte, so "Intranet" and
// "intranet" both stay.
void add_entry(std::vector<std::string>& list, std::string entry) {
  if (entry.empty()) return;
  for (const auto& e : list) {
    if (e == entry) return;
  }
  list.push_back(std::move(entry));
}

std::vector<std::string> no_proxy_entries(std::string_view text) {
  std::vector<std::string> list;
  auto each_token = [&](auto&& f) {
    std::size_t a = 0;
    for (;;) {
      std::size_t semi = text.find(';', a);
      std::string_view part = text.substr(a, semi == std::string_view::npos ? semi : semi - a);
      std::size_t b = 0;
      for (;;) {
        std::size_t comma = part.find(',', b);
        std::string_view piece =
            part.substr(b, comma == std::string_view::npos ? comma : comma - b);
        for (auto token : split_unicode_whitespace(piece)) f(token);
        if (comma == std::string_view::npos) break;
        b = comma + 1;
      }
      if (semi == std::string_view::npos) break;
      a = semi + 1;
    }
  };
  each_token([&](std::string_view token) {
    if (iequals_ascii(token, "<local>")) {
      for (auto local : kLocalEntries) add_entry(list, std::string(local));
      return;
    }
    // Must come before the prefix rules below: they would cut the star off, and add_entry would
    // drop the empty rest, losing the "no proxy for any host" entry.
    if (token == "*") {
      add_entry(list, "*");
      return;
    }
    // Tried before the host patterns. A token that is no IPv4 wildcard falls through, and one such
    // as "intra*", with no leading star, ends up in the list as typed.
    if (token.find('*') != std::string_view::npos) {
      if (auto cidr = ipv4_wildcard(token)) {
        add_entry(list, std::move(*cidr));
        return;
      }
    }
    if (token.starts_with("*.")) {
      // The dot stays, so "*.example.com" becomes ".example.com", while "*example.com" in the next
      // branch becomes "example.com".
      add_entry(list, "." + std::string(token.substr(2)));
    } else if (token.starts_with("*")) {
      add_entry(list, std::string(token.substr(1)));
    } else {
      add_entry(list, std::string(token));
    }
  });
  for (auto local : kLocalEntries) add_entry(list, std::string(local));
  return list;
}

using base::join;

// ---- the login of a manual address ----

// The login is read, and written into addresses, by base's one rule (base/web_url.hpp).

// The proxy of a manual choice, in the form every reader takes the same way.
std::optional<std::string> manual_proxy_url(std::string_view url) {
  // The scheme and the trailing slashes are settled before the login is encoded; an address that
  // normalises to nothing stays nothing.
  auto proxy = normalize_proxy_url(url);
  if (proxy) *proxy = base::encode_address_login(*proxy);
  return proxy;
}

// The key of the password in the secret store. Loading and saving must build the same string, so a
// change of this format would leave passwords already stored out of reach.
std::string proxy_password_target(std::string_view identifier) {
  return fmt::format("{}/proxy-password", identifier);
}

// The url without its password, and the password ("" when it has none), both encoded.
std::pair<std::string, std::string> split_password(std::string_view url) {
  auto login = base::address_login(url);
  if (!login || !login->password) return {base::encode_address_login(url), ""};
  std::string password = std::move(*login->password);
  // Resetting the optional, and not just emptying it, makes the rebuilt address carry the user
  // name alone.
  login->password.reset();
  return {login->text(), std::move(password)};
}

// Fills in the stored password only where the address names a user and has no password of its own,
// so one written by hand into proxy.json wins over the secret store.
std::string with_password(const std::string& url, platform::SecretStore& secrets,
                          std::string_view identifier) {
  auto login = base::address_login(url);
  if (!login || login->user.empty()) return url;                 // no user name
  if (login->password && !login->password->empty()) return url;  // has one
  auto secret = secrets.lookup(proxy_password_target(identifier));
  // The first test is a lookup that failed, the second a lookup that found no secret. Both leave
  // the address without a password, and loading goes on.
  if (!secret || !*secret) return url;
  login->password = **secret;
  // A password stored by an earlier version may hold characters it did not encode.
  return base::encode_address_login(login->text());
}

// Why the client could not send this login (a control character cannot be sent, and libcurl
// refuses to decode one; a ":" in a user name would end it early at the proxy), or nothing.
std::optional<std::string> unusable_login(std::string_view url) {
  auto login = base::address_login(url);
  if (!login) return std::nullopt;
  // The checks run on decoded text, since an escape hides the character it stands for: a user
  // written "a%3Ab" has no ":" until it is decoded.
  const std::string user = base::percent_decode(login->user);
  const std::string password = base::percent_decode(login->password.value_or(""));
  auto control = [](const std::string& text) {
    // Plain char may be signed, and the bytes of non-ASCII letters would then be negative and pass
    // for control characters without the cast.
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20; });
  };
  if (control(user) || control(password)) {
    return "Il nome utente e la password del proxy non possono contenere caratteri di controllo";
  }
  if (user.find(':') != std::string::npos) {
    return "Il nome utente del proxy non può contenere i due punti";
  }
  // Such a password would also be lost on the next load: saving strips it from the address, and
  // with_password skips an address without a user name.
  if (user.empty() && !password.empty()) return "La password del proxy richiede un nome utente";
  return std::nullopt;
}

// ---- proxy.json ----

std::optional<ProxyOverride> parse_proxy_override(std::string_view text) {
  // All three keys are required, so a record that lacks one is refused as a whole and the caller
  // falls back to the default choice.
  if (!base::is_valid_utf8(text)) return std::nullopt;
  auto node = base::json::parse(text);
  if (!node) return std::nullopt;
  ProxyOverride choice;
  auto ok = base::json::read_record(
      *node, "ProxyOverride", base::json::required("mode", choice.mode),
      base::json::required("url", choice.url), base::json::required("noProxy", choice.no_proxy));
  if (!ok) return std::nullopt;
  return choice;
}

// A value the process environment cannot hold (a NUL character, as a hand-edited file may
// carry) is left out rather than cut short.
std::string env_value(const std::optional<std::string>& value) {
  if (!value || value->find('\0') != std::string::npos) return {};
  return *value;
}

// A function-local static is built on first use, under the language's own guard, so the mutex
// exists whenever a caller asks for it. It is not recursive.
std::mutex& apply_mutex() {
  static std::mutex m;
  return m;
}

std::optional<std::string> env_var(const char* name) {
  auto v = base::process_env_var(name);
  if (!v || v->empty() || !base::is_valid_utf8(*v)) return std::nullopt;
  return v;
}

std::optional<std::string> inherited_var(const char* upper, const char* lower) {
  if (auto v = env_var(upper)) return v;
  return env_var(lower);
}

}  // namespace

// The identifier must be a relative name: joining an absolute path with "/" would discard the
// configuration folder. Without a configuration folder there is no result, and the callers handle
// that case.
std::optional<fs::path> app_settings_dir(std::string_view identifier) {
  fs::path base = base::config_home();
  if (base.empty()) return std::nullopt;
  return base / std::string(identifier);
}

std::optional<fs::path> proxy_override_path(std::string_view identifier) {
  auto dir = app_settings_dir(identifier);
  if (!dir) return std::nullopt;
  return *dir / "proxy.json";
}

ProxyOverride load_proxy_override(std::string_view identifier, platform::SecretStore& secrets) {
  auto path = proxy_override_path(identifier);
  if (!path) return {};
  auto text = base::read_file(*path);
  if (!text) return {};
  auto choice = parse_proxy_override(*text);
  if (!choice) return {};
  // Done whatever the mode, so an address kept while the mode is "system" comes back complete as
  // well.
  choice->url = with_password(choice->url, secrets, identifier);
  return *choice;
}

tl::expected<void, std::string> save_proxy_override(std::string_view identifier,
                                                    const ProxyOverride& choice,
                                                    platform::SecretStore& secrets) {
  auto path = proxy_override_path(identifier);
  if (!path)
    return tl::unexpected(std::string("Impossibile determinare la cartella di configurazione"));
  if (!path->has_parent_path()) {
    return tl::unexpected(std::string("Percorso di configurazione non valido"));
  }
  // Private, as every settings folder: it holds the record of the trusted CA too.
  if (auto made = base::create_private_dir(path->parent_path()); !made) {
    return tl::unexpected("Impossibile creare la cartella di configurazione: " + made.error());
  }
  // Split before anything is written: the JSON below gets only the stripped address, and the
  // password is passed to the secret step alone.
  auto [stored_url, password] = split_password(choice.url);
  base::OrderedJson j;
  j["mode"] = choice.mode;
  j["url"] = stored_url;
  j["noProxy"] = choice.no_proxy;
  // The file goes first and is put back when the secret step fails, so that a failed save leaves
  // the previous file and the previous secret as they were. A previous file that cannot be read
  // loaded as the default choice, which removing the new one gives again.
  const auto previous = base::read_file(*path);
  // Private, as every settings file: it names the proxy's user.
  if (auto ok = base::atomic_write(*path, base::to_pretty(j), {.mode = 0600}); !ok) {
    return tl::unexpected("Impossibile salvare le impostazioni proxy: " + ok.error());
  }
  const std::string target = proxy_password_target(identifier);
  // Deleting the secret when the address has no password keeps a later load from joining an old
  // password to a new address.
  auto stored = password.empty()
                    ? secrets.remove(target)
                    : secrets.store(target, fmt::format("{} proxy password", identifier), password);
  if (!stored) {
    if (previous) {
      (void)base::atomic_write(*path, *previous, {.mode = 0600});
    } else {
      // The error_code overload does not throw on a failed removal, and its result is dropped so
      // that the caller gets the secret store's error, the one that made the save fail.
      std::error_code ignored;
      fs::remove(*path, ignored);
    }
    return tl::unexpected("Impossibile salvare le impostazioni proxy: " + stored.error());
  }
  return {};
}

std::optional<std::string> normalize_proxy_url(std::string_view text) {
  std::string_view trimmed = base::trim_view(text, base::WhiteSpace::UnicodeOnly);
  if (trimmed.empty()) return std::nullopt;
  std::string url(trimmed);
  if (url.find("://") == std::string::npos) url = "http://" + url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (url.empty() || url.back() == ':') return std::nullopt;
  return url;
}

tl::expected<std::string, std::string> validate_proxy_settings(std::string_view url) {
  using Failure = tl::unexpected<std::string>;
  // Tested apart from the normalising below, which answers nothing both for blank input and for a
  // malformed address, so that blank input gets its own message.
  if (base::trim_view(url, base::WhiteSpace::UnicodeOnly).empty())
    return Failure("Inserisci l'indirizzo del proxy");
  auto normalized = normalize_proxy_url(url);
  if (!normalized) return Failure("Indirizzo del proxy non valido");
  // The check and the HTTP client must see the same host and login.
  *normalized = base::encode_address_login(*normalized);
  auto parsed = base::parse_web_url(*normalized);
  if (!parsed) return Failure("Indirizzo del proxy non valido");
  // A scheme such as socks5 is refused even when the address parses.
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    return Failure("Il proxy deve usare http:// o https://");
  }
  if (!parsed->host || parsed->host->empty()) {
    return Failure("L'indirizzo del proxy non contiene un host");
  }
  if (auto why = unusable_login(*normalized)) return Failure(std::move(*why));
  // What the HTTP client will make of it: an address it would refuse is refused here.
  if (!base::proxy_url_for_curl(*normalized)) return Failure("Indirizzo del proxy non valido");
  return *normalized;
}

std::string normalize_no_proxy_list(std::string_view text) {
  return join(no_proxy_entries(text), ",");
}

InheritedProxyEnv read_inherited_proxy_env() {
  return InheritedProxyEnv{inherited_var("HTTP_PROXY", "http_proxy"),
                           inherited_var("HTTPS_PROXY", "https_proxy"),
                           inherited_var("NO_PROXY", "no_proxy")};
}

const InheritedProxyEnv& snapshot_inherited_proxy_env() {
  // Initialised once, even when several threads make the first call together. A first call made
  // after an application would freeze the program's own values as the inherited ones.
  static const InheritedProxyEnv snapshot = read_inherited_proxy_env();
  return snapshot;
}

EffectiveProxy apply_proxy_environment(const ProxyOverride& choice,
                                       platform::SystemProxySettings& system) {
  return apply_proxy_environment(choice, snapshot_inherited_proxy_env(), system);
}

EffectiveProxy apply_proxy_environment(const ProxyOverride& choice,
                                       const InheritedProxyEnv& inherited,
                                       platform::SystemProxySettings& system) {
  std::lock_guard lock(apply_mutex());
  EffectiveProxy effective;
  if (choice.mode == "direct") {
    // "*" exempts every host, and both proxies stay unset.
    effective.no_proxy = "*";
  } else if (choice.mode == "manual") {
    // A manual address that normalises to nothing leaves both proxies unset; it does not fall back
    // to the inherited or system ones.
    auto proxy = manual_proxy_url(choice.url);
    effective.http = proxy;
    effective.https = proxy;
    effective.no_proxy = normalize_no_proxy_list(choice.no_proxy);
  } else if (inherited.any()) {
    // One inherited variable is enough to shut out the system settings: with NO_PROXY alone, both
    // proxies stay unset. The inherited exceptions pass through as they are, without the local
    // entries the other lists get.
    effective.http = inherited.http;
    effective.https = inherited.https;
    effective.no_proxy = inherited.no_proxy.value_or("");
  } else if (auto settings = system.read()) {
    if (settings->proxy_enable) {
      std::tie(effective.http, effective.https) = parse_proxy_server_value(settings->proxy_server);
    }
    // Published even when the system proxy is switched off; the two addresses are then unset.
    effective.no_proxy = normalize_no_proxy_list(settings->proxy_override);
  }

  // The inherited state and the choice on top of it reach the state as one change, so nothing
  // ever sees the half-restored variables.
  base::ProxyEnv env{env_value(effective.http), env_value(effective.https),
                     env_value(effective.no_proxy)};
  base::set_proxy_env(env);
  auto shown = [](const std::string& v) -> std::optional<std::string> {
    return v.empty() ? std::nullopt : std::optional<std::string>(v);
  };
  // Built from env and not from effective, so a value that env_value left out is reported as
  // absent.
  return EffectiveProxy{env.no_proxy, shown(env.http_proxy), shown(env.https_proxy)};
}

// The read, the change and the write happen under one lock. The callback must not call this
// function or apply_proxy_environment, which would lock the same mutex again. If it throws, the
// state stays as it was.
void update_proxy_environment(const std::function<void(base::ProxyEnv&)>& change) {
  std::lock_guard lock(apply_mutex());
  base::ProxyEnv env = base::proxy_env();
  change(env);
  base::set_proxy_env(env);
}

std::optional<WebviewProxy> webview_proxy_for(const ProxyOverride& choice) {
  if (choice.mode == "direct") return WebviewProxy{.direct = true};
  if (choice.mode != "manual") return std::nullopt;
  auto url = manual_proxy_url(choice.url);
  // Manual mode without a usable address leaves the webview on the system's setting.
  if (!url) return std::nullopt;
  return WebviewProxy{
      .direct = false, .proxy_url = *url, .bypass = no_proxy_entries(choice.no_proxy)};
}

// Reads the file and the secret store on each call; a caller that already holds the choice can use
// webview_proxy_for.
std::optional<WebviewProxy> webview_proxy_browser_args(std::string_view identifier,
                                                       platform::SecretStore& secrets) {
  return webview_proxy_for(load_proxy_override(identifier, secrets));
}

std::string redact_proxy_url(const std::optional<std::string>& url) {
  if (!url) return "none";
  // The login read by the one rule, so that a password in any characters is found and masked.
  auto parsed = base::parse_web_url(base::encode_address_login(*url));
  if (parsed) {
    // With no login there is nothing to hide, and the address is returned exactly as given.
    if (parsed->username.empty() && parsed->password.empty()) return *url;
    std::string host = parsed->host && !parsed->host->empty() ? *parsed->host : "?";
    if (parsed->port) return fmt::format("{}://***@{}:{}", parsed->scheme, host, *parsed->port);
    return fmt::format("{}://***@{}", parsed->scheme, host);
  }
  return base::mask_proxy_credentials(*url);
}

std::string keep_masked_password(std::string_view identifier, const std::string& url,
                                 platform::SecretStore& secrets) {
  auto login = base::address_login(url);
  // The mask is encoded before the comparison because address_login yields encoded parts. An
  // address without a password compares unequal here and is returned at once.
  if (!login || login->password != base::encode_login_part(kMaskedPassword)) return url;
  const std::string stored = load_proxy_override(identifier, secrets).url;
  auto [stored_without, stored_password] = split_password(stored);
  if (stored_password.empty() || stored_without != split_password(url).first) return url;
  return base::encode_address_login(stored);
}

std::string mask_proxy_password(std::string_view url) {
  auto login = base::address_login(url);
  // An empty password is not masked, so the mask stands only for a password that has text.
  if (!login || !login->password || login->password->empty()) return std::string(url);
  login->password = std::string(kMaskedPassword);
  return login->text();
}

EffectiveProxy configure_startup_proxy(std::string_view identifier) {
  ProxyOverride loaded;
  return configure_startup_proxy(identifier, loaded);
}

EffectiveProxy configure_startup_proxy(std::string_view identifier, ProxyOverride& loaded) {
  // Comes before the application, which writes the variables. The application below uses this same
  // snapshot, so the logged "inherited" flag matches what it decided on.
  const InheritedProxyEnv& inherited = snapshot_inherited_proxy_env();
  loaded = load_proxy_override(identifier);
  const ProxyOverride& choice = loaded;
  EffectiveProxy effective = apply_proxy_environment(choice);
  // The effective addresses carry the password that loading put back, so both go through
  // redact_proxy_url before they reach the log.
  base::log::tagged_err(fmt::format(
      "native_http proxy configured mode={} inherited={} http={} https={} no_proxy={}", choice.mode,
      inherited.any() ? "true" : "false", redact_proxy_url(effective.http),
      redact_proxy_url(effective.https), effective.no_proxy.empty() ? "none" : effective.no_proxy));
  return effective;
}

}  // namespace orvik::trust
