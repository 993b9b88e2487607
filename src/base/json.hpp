#pragma once
// JSON values and their text forms. Values are nlohmann's; typed reading of records goes through
// the strict reader in base/json_reader.hpp.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "base/json_fwd.hpp"

namespace orvik::base {

// One line, no white space between tokens. Strings are written as UTF-8 with only the quotation
// mark, the backslash and control characters escaped; invalid UTF-8 becomes U+FFFD.
std::string to_compact(const Json& value);
std::string to_compact(const OrderedJson& value);

// Every member and element on a line of its own, two spaces per level, ": " after keys, "{}" and
// "[]" for empty containers, no line feed after the last bracket. Same string rules as above.
std::string to_pretty(const Json& value);
std::string to_pretty(const OrderedJson& value);

// Appends `text` as a JSON string, quotation marks included, by the rules above: what to_compact
// and to_pretty write for a string value, byte for byte, without building a value first.
void append_json_string(std::string& out, std::string_view text);

// Equality that keeps the number kinds apart: 1 and 1.0 differ, while 1 read as a signed and 1
// read as an unsigned integer are the same value.
bool json_equal_strict(const Json& a, const Json& b);

// One JSON document with white space around it, read with the strict reader's syntax rules and
// error texts (nesting limited to 128 levels; a repeated key keeps its last value).
tl::expected<Json, std::string> parse_json(std::string_view text);

// Accepts and refuses exactly what parse_json does, with the same error texts, without building
// anything.
tl::expected<void, std::string> check_json(std::string_view text);

}  // namespace orvik::base
