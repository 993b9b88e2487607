// The plain data of the HTTP client: headers, parts, errors, and the TLS settings.
#include <curl/curl.h>
#include <openssl/ssl.h>

#include <strings.h>
#include <mutex>

#include "base/http.hpp"

namespace orvik::base {

const std::string* find_header(const HttpHeaders& headers, std::string_view name) {
  for (const auto& h : headers) {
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
      break;
  }
  return "other";
}

std::string HttpError::text() const {
  std::string out;
  for (const auto& cause : causes) {
    if (!out.empty()) out += ": ";
    out += cause;
  }
  return out;
}

std::filesystem::path default_root_bundle() {
  static const std::filesystem::path path = [] {
    std::filesystem::path found;
    curl_global_init(CURL_GLOBAL_DEFAULT);
    if (CURL* easy = curl_easy_init()) {
      char* cainfo = nullptr;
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
  return SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1 &&
         SSL_CTX_set_ciphersuites(ctx, tls13.c_str()) == 1 &&
         SSL_CTX_set_cipher_list(ctx, tls12.c_str()) == 1 &&
         SSL_CTX_set1_groups_list(ctx, groups.c_str()) == 1;
}

}  // namespace orvik::base
