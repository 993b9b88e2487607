#pragma once
// Reading a plugin command's arguments from its JSON body, with the framework's error texts.
#include <tl/expected.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "framework/invocation.hpp"
#include "framework/resources.hpp"

namespace orvik::framework::plugins {

// The completion of a call's work spawned on an executor: an exception that escapes the work
// rejects the call with its text.
std::function<void(std::exception_ptr)> reject_on_exception(Invocation inv);

// The member `key` of the body, or null.
const base::Json& arg(const Invocation& inv, std::string_view key);

// "invalid args `{key}` for command `{command}`: {reason}".
std::string invalid_arg(const Invocation& inv, std::string_view key, std::string_view reason);

// The member `key` of an object, or null (also when `object` is no object).
const base::Json& member(const base::Json& object, std::string_view key);

// Bytes as the page sends them: a text, or a list of numbers from 0 to 255 (`key` names the
// argument in the error).
tl::expected<std::string, std::string> bytes_arg(const Invocation& inv, const base::Json& value,
                                                 std::string_view key);

// Bytes as the page reads them: a list of numbers.
base::Json byte_list(std::string_view bytes);

// The calling webview's resource table.
tl::expected<std::shared_ptr<ResourceTable>, std::string> webview_resources(const Invocation& inv);

// A resource id of the page (`value` is the "rid" argument).
tl::expected<ResourceId, std::string> resource_id(const Invocation& inv, const base::Json& value);

// The page's resource of type T under the id `value`, or "BadResource: Bad resource ID".
template <class T>
tl::expected<std::shared_ptr<T>, std::string> resource_arg(const Invocation& inv,
                                                           const base::Json& value) {
  auto rid = resource_id(inv, value);
  if (!rid) return tl::unexpected(rid.error());
  auto table = webview_resources(inv);
  if (!table) return tl::unexpected(table.error());
  auto found = (*table)->get_as<T>(*rid);
  if (!found) return tl::unexpected(std::string("BadResource: Bad resource ID"));
  return found;
}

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
