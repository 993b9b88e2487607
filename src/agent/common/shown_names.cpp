/*
 * Turns file names into a form that prints on one line, and reads that form back. plain_char_at
 * splits a name into characters kept as they are and runs of bytes to escape; the quoting test and
 * the writer both rely on it, so they agree on what needs an escape. The path functions apply the
 * name functions to each part between slashes through map_components. The reader decodes first and
 * then puts the result to the same quoting test, so quotes that were not needed are taken as part
 * of the name.
 */
#include "agent/common/shown_names.hpp"

#include <unicode/utf8.h>

#include <cstdint>

#include "base/text.hpp"

namespace orvik::agent::common {

namespace {

// The byte length of the character at `i` when it is shown as it is; 0 when its bytes are
// escaped (a control character, a separator, or bytes that are not UTF-8). For an escaped
// run, `run` receives how many bytes it covers.
std::size_t plain_char_at(std::string_view s, std::size_t i, std::size_t& run) {
  const auto b = static_cast<unsigned char>(s[i]);
  run = 1;
  if (b < 0x80) return b < 0x20 || b == 0x7F ? 0 : 1;
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  auto at = static_cast<std::int32_t>(i);
  UChar32 c = 0;
  // U8_NEXT moves `at` past the character, or past the malformed bytes, and makes `c` negative for
  // the latter. In caf<E9>.txt the byte E9 opens a longer sequence that "." cannot continue, so
  // the run is 1.
  U8_NEXT(p, at, static_cast<std::int32_t>(s.size()), c);
  const auto size = static_cast<std::size_t>(at) - i;
  run = size;
  // C1 controls and the two separators are valid UTF-8 yet still escaped, with `run` covering the
  // whole character: U+0085 is C2 85, so run is 2.
  if (c < 0 || (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029) return 0;
  return size;
}

bool has_edge_white_space(std::string_view name) {
  return base::white_space_at(name, 0) != 0 || base::white_space_before(name, name.size()) != 0;
}

bool has_unshown_bytes(std::string_view name) {
  for (std::size_t i = 0; i < name.size();) {
    std::size_t run = 0;
    const std::size_t plain = plain_char_at(name, i, run);
    if (plain == 0) return true;
    i += plain;
  }
  return false;
}

constexpr char kHex[] = "0123456789abcdef";

void append_escaped_byte(std::string& out, unsigned char b) {
  switch (b) {
    case '\t':
      out += "\\t";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    default:
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
  }
}

template <class Each>
std::string map_components(std::string_view path, Each each) {
  std::string out;
  out.reserve(path.size());
  // `<=` gives the empty part after a trailing slash its own call: "a/" yields "a" and "", and
  // comes out as "a/" again.
  for (std::size_t i = 0; i <= path.size();) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    each(out, path.substr(i, end - i));
    if (end < path.size()) out += '/';
    i = end + 1;
  }
  return out;
}

}  // namespace

bool name_needs_quoting(std::string_view name) {
  // Left bare, such a name could be read back as the quoted form of another one. A lone quote
  // character is too short for that.
  if (name.size() >= 2 && name.front() == '"' && name.back() == '"') return true;
  return has_unshown_bytes(name) || has_edge_white_space(name);
}

std::string shown_name(std::string_view name) {
  if (!name_needs_quoting(name)) return std::string(name);
  std::string out = "\"";
  for (std::size_t i = 0; i < name.size();) {
    std::size_t run = 0;
    const std::size_t plain = plain_char_at(name, i, run);
    if (plain != 0) {
      if (name[i] == '"' || name[i] == '\\') out += '\\';
      out.append(name.substr(i, plain));
      i += plain;
      continue;
    }
    for (std::size_t k = 0; k < run; ++k) {
      append_escaped_byte(out, static_cast<unsigned char>(name[i + k]));
    }
    i += run;
  }
  out += '"';
  return out;
}

std::string shown_path(std::string_view path) {
  // Nearly every path: printable UTF-8 without quotes and without white space around a "/".
  bool plain = path.find('"') == std::string_view::npos && !has_unshown_bytes(path);
  // Looks at both sides of every slash and at the end of the path; the start is tested after the
  // loop.
  for (std::size_t i = 0; plain && i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      plain = base::white_space_before(path, i) == 0 && base::white_space_at(path, i + 1) == 0;
    }
  }
  if (plain && base::white_space_at(path, 0) == 0) return std::string(path);
  return map_components(path,
                        [](std::string& out, std::string_view name) { out += shown_name(name); });
}

std::optional<std::string> read_shown_name(std::string_view text) {
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return std::nullopt;
  std::string name;
  for (std::size_t i = 1; i + 1 < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') return std::nullopt;
    if (c != '\\') {
      name += c;
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;  // a backslash right before the closing quote
    switch (text[++i]) {
      case '\\':
        name += '\\';
        break;
      case '"':
        name += '"';
        break;
      case 't':
        name += '\t';
        break;
      case 'n':
        name += '\n';
        break;
      case 'r':
        name += '\r';
        break;
      case 'x': {
        // Both digits must come before the closing quote: in "\x4" `i` is 2 and the size 5, so
        // this refuses it.
        if (i + 3 >= text.size()) return std::nullopt;
        const int hi = base::hex_digit_value(text[i + 1]);
        const int lo = base::hex_digit_value(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        const int value = hi * 16 + lo;
        if (value == 0 || value == '/') return std::nullopt;
        name += static_cast<char>(value);
        i += 2;
        break;
      }
      default:
        return std::nullopt;
    }
  }
  // "abc" in quotes decodes to a name that is shown without them, so the text is a literal name,
  // quotes included.
  if (!name_needs_quoting(name)) return std::nullopt;
  return name;
}

std::optional<std::string> read_shown_path(std::string_view text) {
  if (text.find('"') == std::string_view::npos) return std::nullopt;
  bool any = false;
  // The split comes before decoding and \x2f is refused, so a decoded name cannot add a path
  // component.
  std::string out = map_components(text, [&any](std::string& o, std::string_view part) {
    if (auto name = read_shown_name(part)) {
      any = true;
      o += *name;
    } else {
      o += part;
    }
  });
  if (!any) return std::nullopt;
  return out;
}

}  // namespace orvik::agent::common
