// The plain data of the HTTP client: headers, parts, errors, and the TLS settings.
#include <curl/curl.h>
#include <openssl/ssl.h>

#include <strings.h>
#include <mutex>
#include <utility>

#include "base/http.hpp"

namespace orvik::base {

namespace {

// The reason phrases of RFC 9110 and of the other registered codes.
constexpr std::pair<int, std::string_view> kReasonPhrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Content Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Content"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

}  // namespace

// A linear scan over the table. A code not listed there, such as 306 or 299, gives an empty view,
// so callers must allow for an empty phrase. The returned views refer to string literals and stay
// valid for the life of the program.
std::string_view http_reason_phrase(int status) {
  for (const auto& [code, phrase] : kReasonPhrases) {
    if (code == status) return phrase;
  }
  return {};
}

// Returns a pointer into the caller's own headers, so it dangles once that container or the entry
// is changed or destroyed. When a name occurs more than once, the first entry wins.
const std::string* find_header(const HttpHeaders& headers, std::string_view name) {
  for (const auto& h : headers) {
    // The sizes must match before the bytes are compared: strncasecmp looks at name.size() bytes
    // only, so without this check "Content" would match "Content-Type". The explicit length also
    // means the view needs no terminating NUL.
    if (h.name.size() == name.size() &&
        ::strncasecmp(h.name.data(), name.data(), name.size()) == 0) {
      return &h.value;
    }
  }
  return nullptr;
}

MultipartPart MultipartPart::text(std::string name, std::string value) {
  MultipartPart part;
  part.name = std::move(name);
  part.data = std::move(value);
  return part;
}

// Only the path is stored here. The file is neither opened nor checked, so a missing file goes
// unnoticed at this point.
MultipartPart MultipartPart::from_file(std::string name, std::filesystem::path file,
                                       std::optional<std::string> content_type) {
  MultipartPart part;
  part.name = std::move(name);
  part.file = std::move(file);
  part.content_type = std::move(content_type);
  return part;
}

std::string_view to_string(HttpErrorKind kind) {
  switch (kind) {
    case HttpErrorKind::Request:
      return "request";
    case HttpErrorKind::Connect:
      return "connect";
    case HttpErrorKind::Proxy:
      return "proxy";
    case HttpErrorKind::Tls:
      return "tls";
    case HttpErrorKind::Timeout:
      return "timeout";
    case HttpErrorKind::Cancelled:
      return "cancelled";
    case HttpErrorKind::Redirect:
      return "redirect";
    case HttpErrorKind::Transport:
      return "transport";
    case HttpErrorKind::Other:
      // Leaves the switch for the final return, which also catches a value outside the
      // enumerators. With no default label, compilers can warn when a new enumerator is not
      // handled.
      break;
  }
  return "other";
}

std::string HttpError::text() const {
  std::string out;
  for (const auto& cause : causes) {
    // The separator depends on the text so far, not on the position: {"a", "b"} gives "a: b",
    // while {"", "b"} gives just "b". No causes give an empty string.
    if (!out.empty()) out += ": ";
    out += cause;
  }
  return out;
}

std::filesystem::path default_root_bundle() {
  // The lookup runs once, on the first call, and C++ makes other threads wait for it to finish.
  // Later calls copy the stored path, even when it is empty because the lookup found nothing.
  static const std::filesystem::path path = [] {
    std::filesystem::path found;
    curl_global_init(CURL_GLOBAL_DEFAULT);
    if (CURL* easy = curl_easy_init()) {
      char* cainfo = nullptr;
      // No CA file was set on this handle, so the answer is the default built into libcurl. It can
      // be null, hence the second test before the path is assigned.
      if (curl_easy_getinfo(easy, CURLINFO_CAINFO, &cainfo) == CURLE_OK && cainfo != nullptr) {
        found = cainfo;
      }
      curl_easy_cleanup(easy);
    }
    return found;
  }();
  return path;
}

bool apply_tls_settings(::ssl_ctx_st* ctx) {
  const std::string tls13(kTls13CipherSuites), tls12(kTls12CipherSuites), groups(kTlsGroups);
  // Each step runs only if the one before succeeded, so on false the context may be partly
  // configured. OpenSSL keeps the TLS 1.3 suites apart from the older cipher list, which is why
  // both calls are needed.
  return SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1 &&
         SSL_CTX_set_ciphersuites(ctx, tls13.c_str()) == 1 &&
         SSL_CTX_set_cipher_list(ctx, tls12.c_str()) == 1 &&
         SSL_CTX_set1_groups_list(ctx, groups.c_str()) == 1;
}

}  // namespace orvik::base
