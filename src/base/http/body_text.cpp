// A response body as text, in the character set its Content-Type names.
#include <errno.h>
#include <iconv.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "base/http.hpp"
#include "base/text.hpp"

namespace orvik::base {

namespace {

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Converts with iconv, each byte it cannot read becoming U+FFFD; nullopt when iconv does not
// know the character set.
std::optional<std::string> convert(std::string_view bytes, const std::string& charset) {
  iconv_t cd = ::iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2);
  char* in = const_cast<char*>(bytes.data());
  size_t in_left = bytes.size();
  char buffer[4096];
  while (in_left > 0) {
    char* o = buffer;
    size_t o_left = sizeof buffer;
    const size_t r = ::iconv(cd, &in, &in_left, &o, &o_left);
    out.append(buffer, static_cast<size_t>(o - buffer));
    if (r == static_cast<size_t>(-1)) {
      if (errno == E2BIG) continue;
      // EILSEQ or EINVAL (a cut-off sequence at the end): one byte becomes U+FFFD.
      out += kReplacement;
      ++in;
      --in_left;
      ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  ::iconv_close(cd);
  return out;
}

}  // namespace

std::string content_type_charset(std::string_view content_type) {
  const std::string lower = lower_ascii(content_type);
  std::size_t at = 0;
  while ((at = lower.find(';', at)) != std::string::npos) {
    ++at;
    std::size_t k = lower.find_first_not_of(" \t", at);
    if (k == std::string::npos) break;
    if (lower.compare(k, 8, "charset=") != 0) continue;
    std::size_t v = k + 8;
    std::size_t end = lower.find(';', v);
    std::string value = lower.substr(v, end == std::string::npos ? end : end - v);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    return value;
  }
  return {};
}

std::string decode_body_text(std::string_view body, const std::string* content_type) {
  const std::string charset = content_type ? content_type_charset(*content_type) : std::string();
  if (charset.empty() || charset == "utf-8" || charset == "utf8") return sanitize_utf8(body);
  // iconv passes some bytes through unread under names it takes loosely ("\xF9utf-8\x87"):
  // its output is checked as well.
  if (auto converted = convert(body, charset)) return sanitize_utf8(*converted);
  return sanitize_utf8(body);
}

}  // namespace orvik::base
