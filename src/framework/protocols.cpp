// The framework's URL schemes: the application's own content from the asset provider, and local
// files of the asset scope.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/web_url.hpp"
#include "framework/core.hpp"

namespace orvik::framework {

namespace {

constexpr std::string_view PROTOCOL_LOG_TARGET = "framework::protocol";

// The path of a "scheme://host/path?query#fragment" URL, without query and fragment.
std::string_view url_path(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end != std::string_view::npos) {
    url.remove_prefix(scheme_end + 3);
    auto slash = url.find('/');
    // A URL that ends after its host has an empty path; serve_app turns that into index.html,
    // while serve_asset refuses it.
    url = slash == std::string_view::npos ? std::string_view() : url.substr(slash);
  }
  auto cut = url.find_first_of("?#");
  return cut == std::string_view::npos ? url : url.substr(0, cut);
}

using base::ascii_lower;

// Extensions are stored in lower case without the dot, the form mime_type looks them up in; an
// entry in upper case would not be found.
struct MimeEntry {
  std::string_view extension;
  std::string_view type;
};

constexpr MimeEntry MIME_TYPES[] = {
    {"html", "text/html"},        {"htm", "text/html"},
    {"js", "text/javascript"},    {"mjs", "text/javascript"},
    {"css", "text/css"},          {"json", "application/json"},
    {"map", "application/json"},  {"svg", "image/svg+xml"},
    {"png", "image/png"},         {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},       {"gif", "image/gif"},
    {"webp", "image/webp"},       {"ico", "image/vnd.microsoft.icon"},
    {"woff", "font/woff"},        {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},          {"otf", "font/otf"},
    {"wasm", "application/wasm"}, {"txt", "text/plain"},
    {"pdf", "application/pdf"},   {"mp3", "audio/mpeg"},
    {"m4a", "audio/mp4"},         {"wav", "audio/wav"},
    {"ogg", "audio/ogg"},         {"webm", "video/webm"},
    {"mp4", "video/mp4"},
};

std::string_view mime_type(std::string_view path) {
  auto dot = path.rfind('.');
  auto slash = path.rfind('/');
  // A dot counts only in the last path component: "/v1.2/readme" has its last dot before its last
  // slash, so it gets the generic binary type, while "/img/Logo.PNG" is looked up as "png".
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  std::string extension = ascii_lower(path.substr(dot + 1));
  for (const MimeEntry& entry : MIME_TYPES) {
    if (entry.extension == extension) return entry.type;
  }
  return "application/octet-stream";
}

bool ends_with(std::string_view text, std::string_view suffix) {
  // The size test has to come first, since the subtraction would wrap around for a text shorter
  // than the suffix.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

ProtocolResponse text_response(int status, std::string body) {
  ProtocolResponse response;
  response.status = status;
  response.headers.emplace_back("Content-Type", "text/plain");
  response.body = std::move(body);
  return response;
}

// One part of a policy between semicolons; the sources may be empty, as a directive can consist of
// its name alone.
struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

std::vector<Directive> parse_policy(std::string_view policy) {
  std::vector<Directive> directives;
  while (!policy.empty()) {
    auto semi = policy.find(';');
    // Without a semicolon left, substr takes the whole remainder and the next line empties the
    // policy, which ends the loop.
    std::string_view part = policy.substr(0, semi);
    policy = semi == std::string_view::npos ? std::string_view() : policy.substr(semi + 1);
    std::istringstream words{std::string(part)};
    Directive directive;
    // Blank parts are skipped, so "default-src 'self';; img-src data:" gives two directives. Order
    // and duplicates are kept as configured, and names keep their letter case, which matters
    // because page_policy compares them exactly.
    if (!(words >> directive.name)) continue;
    for (std::string source; words >> source;) directive.sources.push_back(source);
    directives.push_back(std::move(directive));
  }
  return directives;
}

}  // namespace

namespace detail {

void AppCore::protocol_request(std::string_view scheme, ProtocolRequest request,
                               ProtocolResponder respond) {
  // A switched-off asset protocol falls through to the same 404 as an unknown scheme, so its
  // requests never reach serve_asset.
  if (scheme == APP_PROTOCOL) {
    serve_app(request, respond);
  } else if (scheme == ASSET_PROTOCOL && context.config.security.asset_protocol.enable) {
    serve_asset(request, respond);
  } else {
    respond(text_response(404, fmt::format("unknown protocol {}", scheme)));
  }
}

// The policy of one HTML page: the configured directives with the page's hash sources appended
// to script-src and style-src, unless a directive is exempt.
std::string AppCore::page_policy(const std::string& key) {
  {
    // The lock covers just the lookup and is taken again for the insertion, so building a policy
    // does not hold up other requests. Two threads may therefore build the same page's policy at
    // once.
    std::lock_guard lock(csp_mu);
    if (auto cached = csp_cache.find(key); cached != csp_cache.end()) return cached->second;
  }
  const SecuritySettings& security = context.config.security;
  // The policy is dereferenced without a test here; serve_app calls this method only when one is
  // configured.
  std::vector<Directive> directives = parse_policy(*security.csp);
  std::vector<std::string> scripts;
  std::vector<std::string> styles;
  if (context.assets) {
    for (CspHashSource& source : context.assets->csp_sources(key)) {
      (source.kind == CspHashSource::Kind::Script ? scripts : styles)
          .push_back(std::move(source.text));
    }
  }
  // Extends one directive in place. With "script-src blob:" and one script hash H, the result is
  // "script-src blob: 'self' H". A page without hashes of a kind leaves that directive as
  // configured.
  auto extend = [&](std::string_view name, const std::vector<std::string>& sources) {
    const auto& exempt = security.csp_exempt_directives;
    if (sources.empty() || std::find(exempt.begin(), exempt.end(), name) != exempt.end()) return;
    auto found = std::find_if(directives.begin(), directives.end(),
                              [&](const Directive& d) { return d.name == name; });
    // Under CSP rules a script-src or style-src replaces default-src for its kind instead of
    // adding to it. A newly created directive holding only hashes would block the application's
    // own script and style files, which is why 'self' is added as well.
    if (found == directives.end()) {
      directives.push_back(Directive{std::string(name), {}});
      // The push_back may have moved the elements, so the iterator is taken afresh.
      found = directives.end() - 1;
    }
    auto& list = found->sources;
    if (std::find(list.begin(), list.end(), "'self'") == list.end()) list.emplace_back("'self'");
    list.insert(list.end(), sources.begin(), sources.end());
  };
  extend("script-src", scripts);
  extend("style-src", styles);
  std::string policy;
  for (const Directive& directive : directives) {
    if (!policy.empty()) policy += "; ";
    policy += directive.name;
    for (const std::string& source : directive.sources) policy += " " + source;
  }
  std::lock_guard lock(csp_mu);
  // If another thread stored this key in the meantime, emplace leaves that entry in place.
  csp_cache.emplace(key, policy);
  return policy;
}

void AppCore::serve_app(const ProtocolRequest& request, const ProtocolResponder& respond) {
  std::string_view raw_path = url_path(request.url);
  // One trailing slash is dropped, so "/docs/" and "/docs" lead to the same candidates and "/"
  // becomes the empty path.
  if (ends_with(raw_path, "/")) raw_path.remove_suffix(1);
  // Decoding comes after url_path has cut the query, so an encoded "%3F" stays part of the file
  // name instead of starting a query.
  std::string path = base::sanitize_utf8(base::percent_decode(raw_path));
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }
  if (!context.assets) {
    respond(text_response(500, fmt::format("asset not found: {}", path)));
    return;
  }
  // The order decides which asset wins: for "/docs" the lookup tries "/docs", "/docs.html",
  // "/docs/index.html" and finally "/index.html". The last one lets a page that routes on the
  // client side answer for paths that have no asset of their own.
  const std::string candidates[] = {path, path + ".html", path + "/index.html", "index.html"};
  for (const std::string& candidate : candidates) {
    std::string key = "/" + candidate;
    std::optional<std::string> bytes = context.assets->get(key);
    if (!bytes) continue;
    ProtocolResponse response;
    bool html = ends_with(key, ".html");
    // Type and policy follow the asset that was found, not the requested path: "/about" served
    // from "/about.html" is HTML, and every path that falls back to the index page shares its
    // cached policy.
    response.headers.emplace_back("Content-Type", html ? "text/html" : mime_type(key));
    if (html) {
      response.body = base::sanitize_utf8(*bytes);
      if (context.config.security.csp) {
        response.headers.emplace_back("Content-Security-Policy", page_policy(key));
      }
    } else {
      // Other assets may be binary, so their bytes are passed on unchanged.
      response.body = std::move(*bytes);
    }
    // Configured headers are appended after the ones set above and do not replace a header of the
    // same name.
    for (const auto& header : context.config.security.headers) response.headers.push_back(header);
    respond(std::move(response));
    return;
  }
  // Reached only when even "/index.html" is absent from the provider.
  std::string error = fmt::format("asset not found: {}", path);
  base::log::error(PROTOCOL_LOG_TARGET, error);
  respond(text_response(500, std::move(error)));
}

void AppCore::serve_asset(const ProtocolRequest& request, const ProtocolResponder& respond) {
  // The decoded text is both what the scope checks and what is opened, so an encoded ".." is
  // already visible to the check.
  std::string path = base::percent_decode(url_path(request.url));
  if (path.empty() || path.front() != '/') {
    respond(text_response(400, "expected an absolute path"));
    return;
  }
  // The scope is asked before the file is looked for, so a path outside it gets 403 whether or not
  // something exists there.
  if (!asset_scope.is_allowed(path)) {
    respond(text_response(403, fmt::format("forbidden path: {}", path)));
    return;
  }
  std::error_code ec;
  std::ifstream file;
  if (std::filesystem::is_regular_file(path, ec)) file.open(path, std::ios::binary);
  if (!file) {
    respond(text_response(404, fmt::format("not found: {}", path)));
    return;
  }
  ProtocolResponse response;
  response.headers.emplace_back("Content-Type", std::string(mime_type(path)));
  response.body.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  respond(std::move(response));
}

}  // namespace detail

}  // namespace orvik::framework
