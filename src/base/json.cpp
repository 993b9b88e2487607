/*
 * Writes JSON values as text, compares them with number kinds kept apart, and hands reading and
 * checking to the strict reader. The compact and pretty writers share one dump helper and differ
 * in value type and indent alone. append_json_string escapes well-formed text itself and goes
 * through the same helper for the rest, so both routes must keep to the same escapes.
 */
#include "base/json.hpp"

#include "base/json_reader.hpp"
#include "base/text.hpp"

namespace orvik::base {

namespace {

template <class J>
std::string dump(const J& value, int indent) {
  // An indent of -1 gives one line, and false leaves non-ASCII characters unescaped. Without the
  // replace handler, dump would throw on invalid UTF-8.
  return value.dump(indent, ' ', false, J::error_handler_t::replace);
}

bool is_integer(const Json& v) { return v.is_number_integer(); }  // signed or unsigned

bool integers_equal(const Json& a, const Json& b) {
  // Signs are settled before the unsigned comparison: -1 converted to uint64 is
  // 18446744073709551615 and would equal that very number.
  const bool a_neg = !a.is_number_unsigned() && a.get<std::int64_t>() < 0;
  const bool b_neg = !b.is_number_unsigned() && b.get<std::int64_t>() < 0;
  if (a_neg || b_neg) return a_neg && b_neg && a.get<std::int64_t>() == b.get<std::int64_t>();
  return a.get<std::uint64_t>() == b.get<std::uint64_t>();
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  if (!is_valid_utf8(text)) {
    // nlohmann's replacement of invalid sequences, rather than a second version of its rules.
    out += dump(Json(std::string(text)), -1);
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t plain = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + plain, i - plain);
    plain = i + 1;
    out += '\\';
    switch (c) {
      case '"':
      case '\\':
        out += static_cast<char>(c);
        break;
      case '\b':
        out += 'b';
        break;
      case '\f':
        out += 'f';
        break;
      case '\n':
        out += 'n';
        break;
      case '\r':
        out += 'r';
        break;
      case '\t':
        out += 't';
        break;
      default:
        out += "u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
    }
  }
  out.append(text.data() + plain, text.size() - plain);
  out += '"';
}

std::string to_compact(const Json& value) { return dump(value, -1); }
std::string to_compact(const OrderedJson& value) { return dump(value, -1); }
std::string to_pretty(const Json& value) { return dump(value, 2); }
std::string to_pretty(const OrderedJson& value) { return dump(value, 2); }

bool json_equal_strict(const Json& a, const Json& b) {
  // Must come before the type comparison, because nlohmann gives signed and unsigned integers
  // different types.
  if (is_integer(a) || is_integer(b)) return is_integer(a) && is_integer(b) && integers_equal(a, b);
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!json_equal_strict(a[i], b[i])) return false;
      }
      return true;
    }
    case Json::value_t::object: {
      if (a.size() != b.size()) return false;
      // Walking both in step works because Json keeps its keys sorted: equal objects have the same
      // key at each position.
      for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
        if (ia.key() != ib.key() || !json_equal_strict(ia.value(), ib.value())) return false;
      }
      return true;
    }
    default:
      return a == b;  // null, boolean, float, string, binary
  }
}

tl::expected<Json, std::string> parse_json(std::string_view text) {
  return json::read_document<Json>(text);
}

tl::expected<void, std::string> check_json(std::string_view text) { return json::check(text); }

}  // namespace orvik::base
