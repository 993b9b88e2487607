#pragma once
// Reading a plugin command's arguments from its JSON body, with the framework's error texts.
#include <tl/expected.hpp>

#include <string>
#include <string_view>

#include "base/json.hpp"
#include "framework/invocation.hpp"

namespace orvik::framework::plugins {

// The member `key` of the body, or null.
const base::Json& arg(const Invocation& inv, std::string_view key);

// "invalid args `{key}` for command `{command}`: {reason}".
std::string invalid_arg(const Invocation& inv, std::string_view key, std::string_view reason);

// A required text member.
tl::expected<std::string, std::string> text_arg(const Invocation& inv, std::string_view key);

// Answers the call with the result or its error text.
template <class T>
void answer(const Invocation& inv, const tl::expected<T, std::string>& result) {
  if (!result) {
    inv.reject_message(result.error());
  } else if constexpr (std::is_void_v<T>) {
    inv.resolve(base::Json());
  } else {
    inv.resolve(base::Json(*result));
  }
}

}  // namespace orvik::framework::plugins
