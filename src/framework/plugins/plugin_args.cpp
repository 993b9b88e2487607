/*
 * Turns the JSON body of a plugin command into checked values, and bytes back into JSON. arg
 * yields null for an absent key, so the readers built on it need no separate test for a body
 * without members. Readers that can fail return an error text and leave it to the caller to reject
 * the call; only the handler from reject_on_exception rejects it itself.
 */
#include "framework/plugins/plugin_args.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace orvik::framework::plugins {

const base::Json& arg(const Invocation& inv, std::string_view key) {
  // Static, so that the reference stays good after the return; one to a found member is good only
  // as long as the body.
  static const base::Json null_value;
  const base::Json& body = inv.json();
  if (!body.is_object()) return null_value;
  auto found = body.find(key);
  return found == body.end() ? null_value : *found;
}

std::function<void(std::exception_ptr)> reject_on_exception(Invocation inv) {
  return [inv = std::move(inv)](std::exception_ptr error) {
    // No exception means the work ended normally, and nothing is answered here.
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      inv.reject_message(e.what());
    }
  };
}

std::string invalid_arg(const Invocation& inv, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, inv.plugin_command(), reason);
}

tl::expected<std::string, std::string> text_arg(const Invocation& inv, std::string_view key) {
  const base::Json& value = arg(inv, key);
  if (value.is_null()) return tl::unexpected(invalid_arg(inv, key, "missing required key"));
  if (!value.is_string()) {
    return tl::unexpected(invalid_arg(inv, key, "invalid type: expected a string"));
  }
  return value.get<std::string>();
}

const base::Json& member(const base::Json& object, std::string_view key) {
  static const base::Json null_value;
  if (!object.is_object()) return null_value;
  auto found = object.find(key);
  return found == object.end() ? null_value : *found;
}

tl::expected<std::string, std::string> bytes_arg(const Invocation& inv, const base::Json& value,
                                                 std::string_view key) {
  if (value.is_string()) return value.get<std::string>();
  if (!value.is_array()) return tl::unexpected(invalid_arg(inv, key, "expected a list of bytes"));
  std::string bytes;
  bytes.reserve(value.size());
  for (const base::Json& b : value) {
    // 255 passes; 256, -1 and 1.5 do not.
    if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255) {
      return tl::unexpected(invalid_arg(inv, key, "expected a list of bytes"));
    }
    bytes.push_back(static_cast<char>(b.get<std::uint64_t>()));
  }
  return bytes;
}

base::Json byte_list(std::string_view bytes) {
  base::Json list = base::Json::array();
  list.get_ref<base::Json::array_t&>().reserve(bytes.size());
  // Read as unsigned char: a signed one would turn 0xFF into -1, which bytes_arg does not accept.
  for (unsigned char c : bytes) list.push_back(c);
  return list;
}

tl::expected<std::shared_ptr<ResourceTable>, std::string> webview_resources(const Invocation& inv) {
  auto table = inv.window().resources();
  if (!table) return tl::unexpected(std::string("the calling window is gone"));
  return table;
}

tl::expected<ResourceId, std::string> resource_id(const Invocation& inv, const base::Json& value) {
  // Checked before the cast: 4294967296 cut to 32 bits would be 0, a different id.
  if (!value.is_number_unsigned() || value.get<std::uint64_t>() > UINT32_MAX) {
    return tl::unexpected(invalid_arg(inv, "rid", "expected a resource id"));
  }
  return static_cast<ResourceId>(value.get<std::uint64_t>());
}

}  // namespace orvik::framework::plugins
