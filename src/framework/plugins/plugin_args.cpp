#include "framework/plugins/plugin_args.hpp"

#include <fmt/format.h>

namespace orvik::framework::plugins {

const base::Json& arg(const Invocation& inv, std::string_view key) {
  static const base::Json null_value;
  const base::Json& body = inv.json();
  if (!body.is_object()) return null_value;
  auto found = body.find(key);
  return found == body.end() ? null_value : *found;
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

}  // namespace orvik::framework::plugins
