/*
 * Works out which proxy one address gets in system mode and writes the result into the process's
 * proxy state. resolve_system_proxy leaves early for a manual choice or an inherited environment,
 * then takes one of two paths: the static proxy with its bypass list, or a script that fetch_pac
 * obtains and ask_pac evaluates, with read_pac_answer interpreting the output. The two script
 * steps share one deadline. A failure on the script path becomes an "unsupported" detection rather
 * than an error, and leaves the proxy state as it was.
 */
#include "trust/system_proxy_resolution.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <cstring>

#include "base/async/runtime.hpp"
#include "base/fs.hpp"
#include "base/http.hpp"
#include "base/log.hpp"
#include "base/path_text.hpp"
#include "base/process.hpp"
#include "base/proxy_env.hpp"
#include "base/text.hpp"
#include "trust/proxy_choice.hpp"

namespace orvik::trust {

namespace {

using SteadyClock = std::chrono::steady_clock;

using base::ascii_lower;

std::string_view trim(std::string_view text) {
  return base::trim_view(text, base::WhiteSpace::UnicodeOnly);
}

// An IP address in network byte order (4 or 16 bytes), or nothing.
std::optional<std::string> ip_bytes(std::string_view text) {
  // The brackets belong to the URL form of an IPv6 address, and inet_pton refuses them. The length
  // of the result doubles as the address family, so an IPv4 and an IPv6 address never compare
  // equal.
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  const std::string s(text);
  unsigned char buf[16];
  if (::inet_pton(AF_INET, s.c_str(), buf) == 1)
    return std::string(reinterpret_cast<char*>(buf), 4);
  if (::inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    return std::string(reinterpret_cast<char*>(buf), 16);
  }
  return std::nullopt;
}

bool prefix_matches(const std::string& a, const std::string& b, unsigned bits) {
  if (a.size() != b.size() || bits > a.size() * 8) return false;
  for (unsigned i = 0; i < bits; ++i) {
    const auto mask = static_cast<unsigned char>(0x80 >> (i % 8));
    if ((static_cast<unsigned char>(a[i / 8]) & mask) !=
        (static_cast<unsigned char>(b[i / 8]) & mask)) {
      return false;
    }
  }
  return true;
}

// One bypass entry against a host (lower case; IPv6 in brackets) and the URL's port.
bool entry_matches(std::string entry, const std::string& host, std::uint16_t port) {
  if (entry == "*") return true;
  // A ":port" at the end (after the brackets of an IPv6 address) limits the entry to that port.
  std::optional<std::uint16_t> entry_port;
  // The colons of an IPv6 address must not pass for a port separator. In "[::1]:8080" the last
  // colon follows the bracket, so 8080 is a port; in "[::1]" it comes before. Without brackets a
  // lone colon is required: "host:8080" has a port, "::1" stays whole.
  const auto colon = entry.rfind(':');
  const bool bracketed = entry.starts_with('[');
  if (colon != std::string::npos &&
      (bracketed ? entry.rfind(']') < colon : entry.find(':') == colon)) {
    const std::string digits = entry.substr(colon + 1);
    // The emptiness, length and digit tests come before std::stoul, which throws on text it cannot
    // convert. 65536 passes them and is refused by its value.
    if (digits.empty() || digits.size() > 5 ||
        digits.find_first_not_of("0123456789") != std::string::npos || std::stoul(digits) > 65535) {
      return false;
    }
    entry_port = static_cast<std::uint16_t>(std::stoul(digits));
    entry.resize(colon);
  }
  if (entry_port && *entry_port != port) return false;
  if (const auto slash = entry.find('/'); slash != std::string::npos) {
    const auto network = ip_bytes(entry.substr(0, slash));
    const auto address = ip_bytes(host);
    const std::string bits = entry.substr(slash + 1);
    // Three digits cannot overflow the conversion, and a prefix too long for the family, such as
    // /33 on IPv4, is refused by prefix_matches. Host names are not resolved here, so a range
    // matches IP literals only.
    if (!network || !address || bits.empty() || bits.size() > 3 ||
        bits.find_first_not_of("0123456789") != std::string::npos) {
      return false;
    }
    return prefix_matches(*network, *address, static_cast<unsigned>(std::stoul(bits)));
  }
  // Comparing bytes instead of text lets the entry "::1" match the host "[0:0:0:0:0:0:0:1]".
  if (const auto network = ip_bytes(entry)) {
    const auto address = ip_bytes(host);
    return address && *address == *network;
  }
  // "*.example.com", ".example.com" and "example.com" all reduce to the same name. It matches
  // example.com and a.example.com but not badexample.com, where the character before the suffix is
  // not a dot.
  std::string_view domain = entry;
  if (domain.starts_with("*.")) domain.remove_prefix(2);
  if (domain.starts_with('.')) domain.remove_prefix(1);
  if (domain.empty()) return false;
  const std::string name = ascii_lower(domain);
  return host == name || (host.size() > name.size() && host.ends_with(name) &&
                          host[host.size() - name.size() - 1] == '.');
}

// The first proxy of a PAC answer ("PROXY host:port; DIRECT"): direct, a URL, or why not.
struct PacAnswer {
  bool direct = false;
  std::optional<std::string> proxy;
  // Empty unless the answer is unusable. When it is empty and `direct` is false, `proxy` is set;
  // resolve_system_proxy relies on this when it dereferences the proxy.
  std::string failure;
};

PacAnswer read_pac_answer(std::string_view output) {
  std::string_view first = trim(output.substr(0, output.find(';')));
  if (first == "DIRECT") return {true, std::nullopt, {}};
  for (auto [keyword, scheme] : {std::pair{"PROXY ", "http://"}, std::pair{"HTTPS ", "https://"}}) {
    if (!first.starts_with(keyword)) continue;
    std::string_view address = trim(first.substr(std::strlen(keyword)));
    if (auto url = normalize_proxy_url(address.find("://") == std::string_view::npos
                                           ? scheme + std::string(address)
                                           : std::string(address))) {
      return {false, *url, {}};
    }
    return {false, std::nullopt, "proxy non interpretabile: " + std::string(output)};
  }
  return {false, std::nullopt, "risposta inattesa: " + std::string(output)};
}

// Clamped at zero, because the deadline may already have passed when the next step asks.
std::chrono::milliseconds left(SteadyClock::time_point deadline) {
  return std::max(
      std::chrono::milliseconds(0),
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()));
}

// The script at `address` (http, https or file), or why it cannot be had.
boost::asio::awaitable<tl::expected<std::string, std::string>> fetch_pac(
    std::string address, const ProxyResolutionOptions& options, SteadyClock::time_point deadline) {
  using Failure = tl::unexpected<std::string>;
  // `options` is a reference held across suspensions, so it must outlive this coroutine;
  // resolve_system_proxy owns it in its own frame while it awaits.
  auto url = base::parse_web_url(address);
  if (!url) co_return Failure("script PAC non disponibile: " + url.error());
  if (url->scheme == "file") {
    const std::string path =
        base::percent_decode(url->rest.substr(0, url->rest.find_first_of("?#")));
    // Tested after decoding, since a "%00" in the address becomes a NUL only then.
    if (!base::is_path_text(path)) {
      co_return Failure("script PAC non disponibile: " + std::string(base::kNulInPathReason));
    }
    auto read = [path, limit = options.max_pac_bytes]() -> tl::expected<std::string, std::string> {
      auto text = base::read_file(path);
      if (text && text->size() > limit)
        return tl::unexpected(std::string("the script is too large"));
      return text;
    };
    auto text = co_await base::async::run_blocking(std::move(read));
    if (!text) co_return Failure("script PAC non disponibile: " + text.error());
    co_return std::move(*text);
  }
  if (url->scheme != "http" && url->scheme != "https") {
    co_return Failure("script PAC non disponibile: unsupported scheme " + url->scheme);
  }
  auto client = base::HttpClient::build(base::HttpClientConfig{});
  if (!client) co_return Failure("script PAC non disponibile: " + client.error());
  base::HttpRequest request("GET", address);
  request.total_timeout = left(deadline);
  auto sending = client->send(std::move(request));
  auto response = co_await std::move(sending);
  if (!response) {
    // The same text as the evaluator's timeout, as both steps spend one time budget.
    if (response.error().kind == base::HttpErrorKind::Timeout) {
      co_return Failure("timeout nella risoluzione del proxy di sistema");
    }
    co_return Failure("script PAC non disponibile: " + response.error().text());
  }
  if (response->status != 200) {
    co_return Failure(fmt::format("script PAC non disponibile: HTTP {}", response->status));
  }
  if (response->body.size() > options.max_pac_bytes) {
    co_return Failure("script PAC non disponibile: the script is too large");
  }
  co_return std::move(response->body);
}

// What the script answers for the URL and host, through the evaluator child.
boost::asio::awaitable<PacAnswer> ask_pac(std::string script, std::string url, std::string host,
                                          const ProxyResolutionOptions& options,
                                          SteadyClock::time_point deadline) {
  base::ProcessSpec spec;
  spec.program = options.pac_evaluator;
  spec.args = {"-p", "-", "-u", url, "-h", host};
  spec.stdin_data = std::move(script);
  spec.stdout_cap = 64 << 10;
  spec.stderr_cap = 64 << 10;
  spec.grace = std::chrono::milliseconds(1000);
  // The child gets whatever time the fetch left: if that took 3200 ms of the default 5000, 1800
  // remain.
  auto running = base::run_process(std::move(spec), {}, left(deadline));
  auto result = co_await std::move(running);
  // The texts name the evaluator that runs here.
  if (!result)
    co_return PacAnswer{false, std::nullopt, "pactester non eseguibile: " + result.error()};
  // Tested before the exit status, so that running out of time is reported as a timeout and not by
  // how the child ended.
  if (result->timed_out) {
    co_return PacAnswer{false, std::nullopt, "timeout nella risoluzione del proxy di sistema"};
  }
  if (!result->success()) {
    co_return PacAnswer{false, std::nullopt,
                        fmt::format("pactester ha restituito {}: {}", result->status_text(),
                                    trim(base::sanitize_utf8(result->stderr_text)))};
  }
  // trim returns a view into the sanitized temporary, so the text is copied into a string within
  // the same statement.
  const std::string output(trim(base::sanitize_utf8(result->stdout_text)));
  co_return read_pac_answer(output);
}

void add_to_no_proxy(const std::string& host) {
  // The search and the append share one update callback. Returning early leaves the list
  // untouched, so a host already present, in whatever letter case, is not added again.
  update_proxy_environment([&](base::ProxyEnv& env) {
    std::size_t start = 0;
    const std::string& list = env.no_proxy;
    while (start <= list.size()) {
      std::size_t end = list.find(',', start);
      if (end == std::string::npos) end = list.size();
      if (ascii_lower(trim(std::string_view(list).substr(start, end - start))) == ascii_lower(host))
        return;
      start = end + 1;
    }
    env.no_proxy = list.empty() ? host : list + "," + host;
  });
}

}  // namespace

bool proxy_bypassed(std::string_view bypass_list, const base::WebUrl& url) {
  const std::string host = ascii_lower(url.host.value_or(""));
  const std::uint16_t port = url.port.value_or(url.default_port().value_or(0));
  std::size_t start = 0;
  while (start <= bypass_list.size()) {
    std::size_t end = bypass_list.find_first_of(";,", start);
    if (end == std::string_view::npos) end = bypass_list.size();
    const std::string_view entry = trim(bypass_list.substr(start, end - start));
    if (!entry.empty() && entry_matches(std::string(entry), host, port)) return true;
    start = end + 1;
  }
  return false;
}

boost::asio::awaitable<tl::expected<ProxyDetection, std::string>> resolve_system_proxy(
    std::string identifier, std::string url_text, ProxyResolutionOptions options) {
  using Failure = tl::unexpected<std::string>;
  platform::SystemProxySettings& system =
      options.system != nullptr ? *options.system : platform::system_proxy_settings();
  // The order of these checks decides the answer. With a choice other than "system", or with
  // inherited proxy variables, the address is not even parsed, so a malformed one still gets a
  // direct answer instead of a failure.
  const ProxyOverride choice = load_proxy_override(identifier);
  if (choice.mode != "system") {
    co_return direct_proxy_detection("manual", "Configurazione proxy impostata manualmente");
  }
  const InheritedProxyEnv& inherited =
      options.inherited != nullptr ? *options.inherited : snapshot_inherited_proxy_env();
  if (inherited.any()) {
    co_return direct_proxy_detection("environment", "Configurazione proxy ereditata dall'ambiente");
  }
  auto url = base::parse_web_url(url_text);
  if (!url) co_return Failure("URL non valido: " + url.error());
  if (url->scheme != "http" && url->scheme != "https") {
    co_return Failure("Sono supportati solo indirizzi http/https");
  }
  if (!url->host || url->host->empty()) co_return Failure("L'indirizzo non contiene un host");
  const std::string host = *url->host;

  auto settings = system.read();
  if (!settings || (!settings->proxy_enable && settings->auto_config_url.empty())) {
    co_return direct_proxy_detection("none");
  }
  // A script address takes precedence even when a static proxy is enabled as well.
  const bool pac = !settings->auto_config_url.empty();
  const std::string source = pac ? "pac" : "registry";
  auto direct = [&](bool remember) {
    if (remember) add_to_no_proxy(host);
    base::log::tagged_err(fmt::format("native_http proxy resolved host={} proxy=direct", host));
    return direct_proxy_detection(source, host + " esclusa dal proxy");
  };

  if (!pac) {
    // The bypass list is applied to the static proxy only; on the script path the script's own
    // answer decides.
    if (proxy_bypassed(settings->proxy_override, *url)) co_return direct(true);
    auto [http, https] = parse_proxy_server_value(settings->proxy_server);
    const std::optional<std::string>& proxy = url->scheme == "https" ? https : http;
    // A scheme without a proxy of its own goes direct, without touching NO_PROXY: the host may
    // still need the other scheme's proxy.
    if (!proxy) co_return direct(false);
    // The configured proxies, each for its own scheme: one answer is not made both.
    update_proxy_environment([&](base::ProxyEnv& env) {
      // A scheme without a proxy has its value emptied, so an address set by an earlier answer
      // does not linger.
      env.http_proxy = http.value_or("");
      env.https_proxy = https.value_or("");
    });
    base::log::tagged_err(
        fmt::format("native_http proxy resolved host={} proxy={}", host, redact_proxy_url(proxy)));
    co_return ProxyDetection{"proxy", *proxy, source, std::nullopt};
  }

  const auto deadline = SteadyClock::now() + options.timeout;
  auto fetching = fetch_pac(settings->auto_config_url, options, deadline);
  auto script = co_await std::move(fetching);
  PacAnswer answer;
  if (!script) {
    answer.failure = std::move(script.error());
  } else {
    std::string pac_host = host;
    // The script is given an IPv6 host without the URL's brackets: "[::1]" becomes "::1".
    if (pac_host.starts_with('[')) pac_host = pac_host.substr(1, pac_host.size() - 2);
    auto asking =
        ask_pac(std::move(*script), serialize_web_url(*url, false), pac_host, options, deadline);
    answer = co_await std::move(asking);
  }
  if (!answer.failure.empty()) {
    base::log::tagged_err(
        fmt::format("native_http proxy resolution failed host={} error={}", host, answer.failure));
    co_return ProxyDetection{"unsupported", std::nullopt, "none", answer.failure};
  }
  if (answer.direct) co_return direct(true);
  // The proxy the script names becomes the process's proxy for both schemes, until the choice
  // is applied again.
  update_proxy_environment([&](base::ProxyEnv& env) {
    env.http_proxy = *answer.proxy;
    env.https_proxy = *answer.proxy;
  });
  base::log::tagged_err(fmt::format("native_http proxy resolved host={} proxy={}", host,
                                    redact_proxy_url(answer.proxy)));
  co_return ProxyDetection{"proxy", answer.proxy, source, std::nullopt};
}

}  // namespace orvik::trust
