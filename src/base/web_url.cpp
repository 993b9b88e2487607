/*
 * Splits a URL into scheme, login, host, port and a raw remainder, and writes those parts back as
 * one normalized text. The scheme is settled first, because it decides whether a backslash
 * separates and how the host is read; the authority then yields login, port and host, the last
 * ending as an IPv6 or IPv4 address, an ASCII domain or an opaque text. Path, query and fragment
 * stay as given until serialization, which applies dot segments and percent-encoding. The address
 * login functions stand apart: they rewrite the login by plain text search and do not use the
 * parser.
 */
#include "base/web_url.hpp"

#include <fmt/format.h>
#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

#include "base/text.hpp"

namespace orvik::base {

namespace {

using Failure = tl::unexpected<std::string>;

// A port of -1 marks a scheme that is special but has no default port; default_port skips it.
constexpr std::array<std::pair<std::string_view, int>, 6> kSpecialSchemes = {{
    {"ftp", 21},
    {"file", -1},
    {"http", 80},
    {"https", 443},
    {"ws", 80},
    {"wss", 443},
}};

bool is_special(std::string_view scheme) {
  for (const auto& [name, port] : kSpecialSchemes) {
    if (name == scheme) return true;
  }
  return false;
}

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
// Bytes above 0x7E count as well, so every byte of a non-ASCII character is escaped. The parameter
// must be unsigned, or those bytes would compare as negative.
bool in_c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7E; }

// Holds the delimiters of the authority, so that a login containing "@", ":" or "/" cannot be
// taken for structure once the URL is written out.
bool in_userinfo_set(unsigned char c) {
  constexpr std::string_view kSet = " \"#<>?`{}/:;=@[\\]^|";
  return in_c0_control_set(c) || kSet.find(static_cast<char>(c)) != std::string_view::npos;
}

// Works byte by byte: "é" becomes "%C3%A9". None of the sets used here contains "%", so an escape
// already in the text passes unchanged and "%20" does not turn into "%2520".
template <class InSet>
std::string percent_encode(std::string_view bytes, InSet in_set) {
  std::string out;
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    if (in_set(c)) {
      out += fmt::format("%{:02X}", c);
    } else {
      out += ch;
    }
  }
  return out;
}

// The standard's percent-encode sets beyond the C0 control set.
bool in_fragment_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool in_query_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool in_special_query_set(unsigned char c) { return in_query_set(c) || c == '\''; }
bool in_path_set(unsigned char c) {
  return in_query_set(c) || c == '?' || c == '`' || c == '{' || c == '}';
}

bool forbidden_host_code_point(unsigned char c) {
  // The length is given because the literal starts with a NUL, at which a view built from the
  // pointer alone would end.
  constexpr std::string_view kSet{"\0\t\n\r #/:<>?@[\\]^|", 17};
  return kSet.find(static_cast<char>(c)) != std::string_view::npos;
}

// The domain has been decoded once by now, so a "%" still in it is refused and not decoded again:
// "%2541" becomes "%41" and fails here.
bool forbidden_domain_code_point(unsigned char c) {
  return forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// ---- IPv4 ----

std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  // The prefix picks the base: "0x10" is 16, "010" is 8 and "10" is 10. A lone "0" stays decimal,
  // and "0x" without digits gives 0.
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : part) {
    int d = hex_digit_value(c);
    // The digit reader accepts hexadecimal for all bases, so this test is what refuses "08" as
    // octal and "1a" as decimal.
    if (d < 0 || d >= radix) return std::nullopt;
    // Anything this large fails the range checks anyway; saturate instead of overflowing.
    value = value > (1ULL << 40)
                ? value
                : value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
  }
  return value;
}

// The result has at least one part, so callers may read back() unchecked: "" gives one empty part,
// and "1.2." gives "1", "2" and "". The views point into the caller's text.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

bool ends_in_a_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), ascii_digit)) return true;
  return parse_ipv4_number(last).has_value();
}

tl::expected<std::string, std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return Failure("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return Failure("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return Failure("invalid IPv4 address");
  }
  // The bound for the last part is 256 with four parts, 2^24 with two, and 2^32 when it stands
  // alone.
  std::uint64_t limit = 1ULL << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return Failure("invalid IPv4 address");
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (address >> 24) & 0xFF, (address >> 16) & 0xFF,
                     (address >> 8) & 0xFF, address & 0xFF);
}

// ---- IPv6 ----

tl::expected<std::string, std::string> parse_ipv6(std::string_view in) {
  const Failure fail("invalid IPv6 address");
  // Eight 16-bit pieces, zero until written. `piece` is the next one to fill, and `compress` is
  // the index just after a "::", which itself takes up one piece.
  std::array<std::uint32_t, 8> address{};
  int piece = 0;
  std::optional<int> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int { return i < in.size() ? in[i] : -1; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return fail;
    if (at(p) == ':') {
      // A second "::" would leave it open how many zeros each one stands for.
      if (compress) return fail;
      ++p;
      compress = ++piece;
      continue;
    }
    std::uint32_t value = 0;
    int length = 0;
    while (length < 4 && at(p) != -1 && hex_digit_value(static_cast<char>(at(p))) >= 0) {
      value = value * 16 + static_cast<std::uint32_t>(hex_digit_value(static_cast<char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return fail;
      // The digits were read as hexadecimal, so the position goes back to read them again as
      // decimal.
      p -= static_cast<std::size_t>(length);
      // The dotted tail fills two pieces, so it can start at piece 6 at the latest.
      if (piece > 6) return fail;
      int numbers_seen = 0;
      while (at(p) != -1) {
        std::optional<std::uint32_t> v4;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return fail;
          }
        }
        if (at(p) == -1 || !ascii_digit(static_cast<char>(at(p)))) return fail;
        while (at(p) != -1 && ascii_digit(static_cast<char>(at(p)))) {
          auto n = static_cast<std::uint32_t>(at(p) - '0');
          if (!v4) {
            // A number that is 0 so far may not go on, which refuses leading zeros such as "01".
            v4 = n;
          } else if (*v4 == 0) {
            return fail;
          } else {
            v4 = *v4 * 10 + n;
          }
          if (*v4 > 255) return fail;
          ++p;
        }
        // Two decimal numbers share a piece: 192 then 168 gives 192 * 256 + 168, or c0a8.
        address[static_cast<std::size_t>(piece)] =
            address[static_cast<std::size_t>(piece)] * 0x100 + *v4;
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return fail;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A colon after a piece promises more: "1:" is refused, while in "1::" the second colon is
      // left for the next round.
      if (at(p) == -1) return fail;
    } else if (at(p) != -1) {
      return fail;
    }
    address[static_cast<std::size_t>(piece)] = value;
    ++piece;
  }
  if (compress) {
    // Moves the pieces written after "::" to the end, last one first, and the zeros they trade
    // places with fill the gap. For "1::2", `compress` is 2 and `piece` is 3, so one swap takes
    // the 2 from index 2 to index 7. Without a "::" all eight pieces must have been given.
    int swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[static_cast<std::size_t>(piece)],
                address[static_cast<std::size_t>(*compress + swaps - 1)]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return fail;
  }

  // The first longest run of two or more zero pieces is written as "::".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (address[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[static_cast<std::size_t>(j)] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      // After an earlier piece one colon is already written, so a second completes the "::"; at
      // the start both are needed.
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    out += fmt::format("{:x}", address[static_cast<std::size_t>(i)]);
    if (i != 7) out += ':';
  }
  return out + "]";
}

// ---- domains ----

bool needs_idna(std::string_view domain) {
  // Only non-ASCII bytes or a label starting with "xn--" in any letter case call for ICU; other
  // domains are just put in lower case.
  for (char c : domain) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  for (auto label : split_dots(domain)) {
    if (label.size() >= 4 && ascii_lower(label[0]) == 'x' && ascii_lower(label[1]) == 'n' &&
        label[2] == '-' && label[3] == '-') {
      return true;
    }
  }
  return false;
}

tl::expected<std::string, std::string> domain_to_ascii(std::string_view domain) {
  if (!needs_idna(domain)) {
    std::string out(domain);
    for (char& c : out) c = ascii_lower(c);
    if (out.empty()) return Failure("empty host");
    return out;
  }
  // Opened on first use, once even when several threads arrive together, and kept until the
  // process ends. A failed opening is kept as well and is not tried again.
  static UIDNA* idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    return uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                               UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
                           &status);
  }();
  if (idna == nullptr) return Failure("IDNA is not available");
  // A longer result makes ICU report a buffer overflow, which the status check below turns into
  // "invalid domain".
  std::string out(1024, '\0');
  UErrorCode status = U_ZERO_ERROR;
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                     out.data(), static_cast<int32_t>(out.size()), &info, &status);
  // Hyphen placement and DNS lengths are not checked by the URL standard.
  const uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                           UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                           UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  // The status tells of a failed call, and info.errors of defects in the name itself, so both are
  // needed. The length test refuses names that map to nothing, such as a lone soft hyphen, since
  // the empty-label error is ignored.
  if (U_FAILURE(status) || (info.errors & ~ignored) != 0 || n <= 0) {
    return Failure("invalid domain");
  }
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Brackets mean IPv6 for any scheme. Otherwise a host of a non-special scheme stays opaque: it is
// not decoded or put in lower case, only checked and escaped.
tl::expected<std::string, std::string> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return Failure("invalid IPv6 address");
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (!special) {
    for (char c : input) {
      if (forbidden_host_code_point(static_cast<unsigned char>(c))) {
        return Failure("forbidden host code point");
      }
    }
    return percent_encode(input, in_c0_control_set);
  }
  // Decoding comes first, so that "%65xample.com" and "example.com" give the same host.
  std::string domain = percent_decode(input);
  if (!is_valid_utf8(domain)) return Failure("invalid domain");
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return ascii;
  // This check has to follow the IDNA mapping, which can produce delimiters from other characters:
  // a full-width slash becomes "/".
  for (char c : *ascii) {
    if (forbidden_domain_code_point(static_cast<unsigned char>(c))) {
      return Failure("forbidden domain code point");
    }
  }
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// Fills the URL step by step, so after a failure it may hold a login or a port without a host and
// must be dropped.
tl::expected<void, std::string> parse_authority(std::string_view authority, bool special,
                                                WebUrl& url) {
  std::string_view host_port = authority;
  // The last "@" ends the login; earlier ones are escaped as part of it. "a@b@c" gives the user
  // "a%40b" and the host "c".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    host_port = authority.substr(at + 1);
    if (host_port.empty()) return Failure("missing host");
    auto colon = userinfo.find(':');
    url.username = percent_encode(userinfo.substr(0, colon), in_userinfo_set);
    if (colon != std::string_view::npos) {
      url.password = percent_encode(userinfo.substr(colon + 1), in_userinfo_set);
    }
  }
  // Colons inside brackets belong to an IPv6 address: in "[::1]:8080" the port starts after the
  // colon at index 5.
  bool in_brackets = false;
  std::size_t colon = std::string_view::npos;
  for (std::size_t i = 0; i < host_port.size(); ++i) {
    char c = host_port[i];
    if (c == '[') in_brackets = true;
    if (c == ']') in_brackets = false;
    if (c == ':' && !in_brackets) {
      colon = i;
      break;
    }
  }
  std::string_view host = host_port.substr(0, colon);
  if (colon != std::string_view::npos) {
    if (host.empty()) return Failure("missing host");
    std::string_view port = host_port.substr(colon + 1);
    if (!std::all_of(port.begin(), port.end(), ascii_digit)) return Failure("invalid port");
    // An empty port, as in "host:", counts as none given.
    if (!port.empty()) {
      std::uint32_t value = 0;
      for (char c : port) {
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Testing after every digit also keeps a long run of digits from overflowing the value.
        if (value > 65535) return Failure("port out of range");
      }
      url.port = static_cast<std::uint16_t>(value);
    }
  }
  if (special && host.empty()) return Failure("missing host");
  auto parsed = parse_host(host, special);
  if (!parsed) return tl::unexpected(std::move(parsed.error()));
  url.host = std::move(*parsed);
  if (url.port && url.port == url.default_port()) url.port.reset();
  return {};
}

// ---- path, query and fragment ----

bool equals_ascii_folded(std::string_view text, std::string_view lower) {
  // Only `text` is folded, so `lower` must already be in lower case.
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (ascii_lower(text[i]) != lower[i]) return false;
  }
  return true;
}

// An escaped dot counts as a dot in any letter case, so "%2E" cannot carry a dot segment past the
// path rules.
bool single_dot_segment(std::string_view s) { return s == "." || equals_ascii_folded(s, "%2e"); }

bool double_dot_segment(std::string_view s) {
  return s == ".." || equals_ascii_folded(s, ".%2e") || equals_ascii_folded(s, "%2e.") ||
         equals_ascii_folded(s, "%2e%2e");
}

// The path segments of a hierarchical path as the path state builds them: percent-encoded,
// "." and ".." applied, a backslash a separator in special URLs.
std::vector<std::string> path_segments(std::string_view path, bool special) {
  auto separator = [&](char c) { return c == '/' || (special && c == '\\'); };
  std::vector<std::string> segments;
  std::size_t i = 0;
  if (special) {
    // The path start state takes one separator; special paths always begin with one.
    if (i < path.size() && separator(path[i])) ++i;
  } else if (path.empty()) {
    // With no segments nothing is written after the host. An empty special path instead runs
    // through the loop once and gives one empty segment, written as "/".
    return segments;
  } else if (path[0] == '/') {
    ++i;
  }
  std::string buffer;
  for (;; ++i) {
    const bool end = i == path.size();
    if (end || separator(path[i])) {
      // ".." drops the segment before it, if there is one. At the end of the path an empty segment
      // is added to keep the trailing slash: "/a/b/.." gives "/a/".
      if (double_dot_segment(buffer)) {
        if (!segments.empty()) segments.pop_back();
        if (end) segments.emplace_back();
      } else if (single_dot_segment(buffer)) {
        if (end) segments.emplace_back();
      } else {
        segments.push_back(std::move(buffer));
      }
      // A moved-from string has an unspecified value, so it is cleared before the next segment.
      buffer.clear();
      if (end) break;
      continue;
    }
    const auto c = static_cast<unsigned char>(path[i]);
    if (in_path_set(c)) {
      buffer += fmt::format("%{:02X}", c);
    } else {
      buffer += path[i];
    }
  }
  return segments;
}

}  // namespace

// Expects scheme, login and host in the form parse_web_url leaves them, and writes them unchanged;
// only the remainder is processed here.
std::string serialize_web_url(const WebUrl& url, bool with_fragment) {
  const bool special = url.special();
  std::string_view rest = url.rest;
  std::optional<std::string_view> query, fragment;
  // Whichever of the two marks comes first decides: a "?" after "#" belongs to the fragment. The
  // optionals keep an empty query, written as "?", apart from none.
  const std::size_t path_end = rest.find_first_of("?#");
  std::string_view path = rest.substr(0, path_end);
  if (path_end != std::string_view::npos) {
    std::string_view tail = rest.substr(path_end);
    if (tail.front() == '?') {
      const std::size_t hash = tail.find('#');
      // The length leaves out the leading "?": in "?a=1#b" the "#" is at 4, so three characters
      // are taken.
      query = tail.substr(1, hash == std::string_view::npos ? std::string_view::npos : hash - 1);
      if (hash != std::string_view::npos) fragment = tail.substr(hash + 1);
    } else {
      fragment = tail.substr(1);
    }
  }

  std::string out = url.scheme + ":";
  if (url.host) {
    out += "//";
    if (!url.username.empty() || !url.password.empty()) {
      out += url.username;
      if (!url.password.empty()) out += ":" + url.password;
      out += "@";
    }
    out += *url.host;
    if (url.port) out += fmt::format(":{}", *url.port);
    for (const auto& segment : path_segments(path, special)) out += "/" + segment;
  } else {
    // Without a host the path is one opaque text, as in "mailto:a b", where the space stays.
    out += percent_encode(path, in_c0_control_set);
  }
  if (query) {
    out += "?";
    out += special ? percent_encode(*query, in_special_query_set)
                   : percent_encode(*query, in_query_set);
  }
  if (fragment && with_fragment) out += "#" + percent_encode(*fragment, in_fragment_set);
  return out;
}

// A "%" without two hexadecimal digits after it is copied as it is, so "100%" stays the same. The
// result can be invalid UTF-8, which parse_host checks for itself.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_digit_value(text[i + 1]), lo = hex_digit_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

namespace {

bool unreserved(char c) {
  return ascii_alpha(c) || ascii_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

}  // namespace

// Existing escapes are kept and a stray "%" becomes "%25", so a second pass changes nothing:
// "p@ss%" gives "p%40ss%25" both times. For a kept escape only the "%" needs the exception, as its
// digits are unreserved anyway.
std::string encode_login_part(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool escape = c == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 &&
                        hex_digit_value(text[i + 2]) >= 0;
    if (unreserved(c) || escape) {
      out += c;
    } else {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

std::string AddressLogin::text() const {
  std::string out = prefix + user;
  // A password that is present but empty still writes its colon, which keeps "user:@host" apart
  // from "user@host".
  if (password) out += ":" + *password;
  return out + "@" + rest;
}

std::optional<AddressLogin> address_login(std::string_view address) {
  const std::size_t scheme_end = address.find("://");
  // Without "://" the login starts at the beginning, so "user@host:path" is handled too.
  const std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const std::size_t at = address.rfind('@');
  if (at == std::string_view::npos || at < start) return std::nullopt;
  const std::string_view login = address.substr(start, at - start);
  // The first colon ends the user name, and later ones are escaped in the password: "u:a:b"
  // becomes "u:a%3Ab".
  const std::size_t colon = login.find(':');
  AddressLogin out;
  out.prefix = std::string(address.substr(0, start));
  out.user = encode_login_part(login.substr(0, colon));
  if (colon != std::string_view::npos) out.password = encode_login_part(login.substr(colon + 1));
  out.rest = std::string(address.substr(at + 1));
  return out;
}

// An address without a login comes back byte for byte.
std::string encode_address_login(std::string_view address) {
  auto login = address_login(address);
  return login ? login->text() : std::string(address);
}

bool WebUrl::special() const { return is_special(scheme); }

std::optional<std::uint16_t> WebUrl::default_port() const {
  for (const auto& [name, port] : kSpecialSchemes) {
    if (name == scheme && port > 0) return static_cast<std::uint16_t>(port);
  }
  return std::nullopt;
}

tl::expected<WebUrl, std::string> parse_web_url(std::string_view input) {
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20)
    input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string text;
  // Tabs and line breaks are dropped anywhere in the text, even inside the scheme, so this has to
  // come before any splitting.
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  }

  std::size_t i = 0;
  if (text.empty() || !ascii_alpha(text[0])) return Failure("missing scheme");
  while (i < text.size() && (ascii_alpha(text[i]) || ascii_digit(text[i]) || text[i] == '+' ||
                             text[i] == '-' || text[i] == '.')) {
    ++i;
  }
  // There is no base address to resolve against, so "example.com/x" is refused. "host:8080" does
  // pass, with "host" as its scheme.
  if (i == text.size() || text[i] != ':') return Failure("missing scheme");

  WebUrl url;
  url.scheme = text.substr(0, i);
  for (char& c : url.scheme) c = ascii_lower(c);
  // This view points into the local text, so whatever the result keeps is copied into strings.
  std::string_view rest = std::string_view(text).substr(i + 1);
  const bool special = url.special();
  auto slash = [&](char c) { return c == '/' || (special && c == '\\'); };

  if (url.scheme == "file") {
    // The host is set though empty, which makes the serializer write "//" and treat the path as
    // hierarchical.
    url.host = "";
    if (rest.size() >= 2 && slash(rest[0]) && slash(rest[1])) {
      rest.remove_prefix(2);
      std::size_t end = rest.find_first_of("/\\?#");
      std::string_view host = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
      if (!host.empty()) {
        // A file URL takes no login or port: the whole authority is read as a host, so "h:80"
        // fails on its colon. "localhost" is stored as the empty host.
        auto parsed = parse_host(host, true);
        if (!parsed) return tl::unexpected(std::move(parsed.error()));
        url.host = *parsed == "localhost" ? "" : std::move(*parsed);
      }
    }
    url.rest = std::string(rest);
    return url;
  }
  // Special schemes accept any number of slashes or backslashes here, even none:
  // "https:example.com" has the host "example.com". Others need "//" to have a host at all;
  // otherwise everything after the colon is kept as the remainder.
  if (special) {
    while (!rest.empty() && slash(rest.front())) rest.remove_prefix(1);
  } else if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
    rest.remove_prefix(2);
  } else {
    url.rest = std::string(rest);
    return url;
  }
  // The character that ends the authority stays in front of the remainder, where the serializer
  // needs it to tell path, query and fragment apart.
  std::size_t end = rest.find_first_of(special ? "/\\?#" : "/?#");
  std::string_view authority = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (auto ok = parse_authority(authority, special, url); !ok) {
    return tl::unexpected(std::move(ok.error()));
  }
  url.rest = std::string(rest);
  return url;
}

}  // namespace orvik::base
