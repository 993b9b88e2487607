#pragma once
// Arguments as the page wrote them. A few arguments are large (file contents sent as arrays of
// byte values) and are read faster straight from their text than through a document; this
// finds one member's text in the call's body without building anything.
#include <cstddef>
#include <optional>
#include <string_view>

namespace orvik::commands {

// One member's value as it stands in the body, with the 1-based line and byte column of its
// first character in the whole body, so that a reader's error positions name the page's text.
struct ArgumentText {
  std::string_view text;
  std::size_t line = 1;
  std::size_t column = 1;
};

// The value of the member `key` of the JSON object `body`, or nothing when the body has no such
// member (also when it is not an object). `body` must be one valid JSON value, as the framework
// checks every body before a command sees it; keys written with escapes are matched by what
// they stand for, and of repeated keys the last counts.
std::optional<ArgumentText> find_member_text(std::string_view body, std::string_view key);

}  // namespace orvik::commands
