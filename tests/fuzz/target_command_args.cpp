// The command-argument readers: the member finder that reads one argument's text out of a call
// body without a document, and the byte-array reader of large arguments, each compared with the
// full parse of the same text.
#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/json_reader.hpp"
#include "commands/argument_text.hpp"
#include "commands/command_rows.hpp"
#include "fuzz_target.hpp"
#include "recordings/recording_vault_bytes.hpp"
#include "recordings/recording_vault_rows.hpp"

namespace {

namespace json = orvik::base::json;
namespace detail = orvik::commands::detail;
using orvik::base::Json;

// The byte-array reader, with each of its window readers, against read_as on the parsed value:
// same bytes, same error text.
void compare_byte_array(std::string_view text, orvik::recordings::TextPosition start,
                        const json::Node& parsed) {
  const auto full = json::read_as<std::vector<std::uint8_t>>(parsed);
  for (const auto reader : orvik::recordings::window_readers()) {
    const auto fast = orvik::recordings::read_byte_array(text, start, reader);
    ORVIK_FUZZ_CHECK(fast.has_value() == full.has_value(), fast ? full.error() : fast.error());
    if (fast) {
      ORVIK_FUZZ_CHECK(std::string(full->begin(), full->end()) == *fast);
    } else {
      ORVIK_FUZZ_CHECK(fast.error() == full.error(), fast.error() + " | " + full.error());
    }
  }
}

template <class T>
void read_value(const Json& value) {
  (void)detail::read_value<T>(value);
}

}  // namespace

ORVIK_FUZZ_TARGET(command_args) {
  orvik::fuzz::Input in(data, size);
  const std::uint8_t mode = in.byte();
  const std::string key(in.piece());
  const std::string_view body = in.rest();

  if ((mode & 1) != 0) {
    // Any text as one argument's whole value.
    const auto node = json::parse(body);
    if (node) {
      compare_byte_array(body, {}, *node);
    } else {
      for (const auto reader : orvik::recordings::window_readers()) {
        const auto fast = orvik::recordings::read_byte_array(body, {}, reader);
        ORVIK_FUZZ_CHECK(!fast && fast.error() == node.error(), fast ? "accepted" : fast.error());
      }
    }
    return 0;
  }

  // The framework hands commands only bodies that are one valid JSON value.
  const auto parsed = orvik::base::parse_json(body);
  if (!parsed) return 0;
  const auto member = orvik::commands::find_member_text(body, key);
  const Json* expected = nullptr;
  if (parsed->is_object()) {
    const auto it = parsed->find(key);
    if (it != parsed->end()) expected = &*it;
  }
  ORVIK_FUZZ_CHECK(member.has_value() == (expected != nullptr), key);
  if (!member) return 0;

  // The text lies in the body, at the position it names, and reads as the member's value.
  const auto offset = static_cast<std::size_t>(member->text.data() - body.data());
  ORVIK_FUZZ_CHECK(member->text.data() >= body.data() &&
                   offset + member->text.size() <= body.size());
  const auto before = body.substr(0, offset);
  const auto last_feed = before.rfind('\n');
  const std::size_t line =
      1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t column = last_feed == std::string_view::npos ? offset + 1 : offset - last_feed;
  ORVIK_FUZZ_CHECK(member->line == line && member->column == column);
  const auto own = orvik::base::parse_json(member->text);
  ORVIK_FUZZ_CHECK(own.has_value(), member->text);
  ORVIK_FUZZ_CHECK(orvik::base::json_equal_strict(*own, *expected), member->text);

  // The append's text path gives what the parsed body gives.
  const auto node = json::parse(body);
  ORVIK_FUZZ_CHECK(node.has_value());
  const json::Node* value = node->find(key);
  ORVIK_FUZZ_CHECK(value != nullptr);
  compare_byte_array(member->text, {member->line, member->column}, *value);
  const auto text_path = orvik::recordings::read_content_text(*member);
  const auto json_path = detail::read_value<orvik::commands::ByteArray>(*expected);
  ORVIK_FUZZ_CHECK(text_path.has_value() == json_path.has_value());
  if (text_path) {
    ORVIK_FUZZ_CHECK(*text_path == *json_path);
  } else {
    ORVIK_FUZZ_CHECK(text_path.error() == json_path.error(),
                     text_path.error() + " | " + json_path.error());
  }

  switch (mode >> 1 & 7) {
    case 0:
      read_value<orvik::commands::Usize>(*expected);
      break;
    case 1:
      read_value<orvik::commands::PathText>(*expected);
      break;
    case 2:
      read_value<std::vector<std::string>>(*expected);
      break;
    case 3:
      read_value<std::map<std::string, std::string>>(*expected);
      break;
    case 4:
      read_value<std::uint16_t>(*expected);
      break;
    case 5:
      read_value<double>(*expected);
      break;
    default:
      read_value<bool>(*expected);
      break;
  }
  return 0;
}
