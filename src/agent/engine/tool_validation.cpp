/*
 * Walks a JSON value and its schema together and collects a readable message for each violation
 * found. check_tool_arguments starts the walk at the path "arguments"; validate_tool_arguments
 * checks one value, then recurses into array elements directly and into object members through
 * check_object. All levels append to the same vector, so messages come out in the order of the
 * walk. A keyword whose own value has an unexpected shape is mostly passed over instead of being
 * reported.
 */
#include "agent/engine/tool_validation.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <string_view>

#include "base/json.hpp"
#include "base/text.hpp"

namespace orvik::agent::engine {

namespace {

using base::Json;

bool type_matches(std::string_view name, const Json& value) {
  if (name == "null") return value.is_null();
  if (name == "boolean") return value.is_boolean();
  if (name == "number") return value.is_number();
  // A whole number written as a float counts as an integer: 3.0 passes and 3.5 does not. The
  // finite test is needed because infinity equals its own truncation.
  if (name == "integer") {
    if (value.is_number_integer()) return true;
    if (!value.is_number_float()) return false;
    const double d = value.get<double>();
    return std::isfinite(d) && d == std::trunc(d);
  }
  if (name == "string") return value.is_string();
  if (name == "array") return value.is_array();
  if (name == "object") return value.is_object();
  return true;  // an unknown name restricts nothing
}

// A non-negative integer written without fraction or exponent.
std::optional<std::uint64_t> length_limit(const Json& schema, const char* key) {
  auto it = schema.find(key);
  if (it == schema.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // Parsed non-negative literals are stored as unsigned; this branch serves a schema built in code
  // from a signed int, which the library keeps as signed even when it is not negative.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  return std::nullopt;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so length limits apply to
// code points: "é" is the two bytes C3 A9 and counts as 1.
std::uint64_t code_points(std::string_view text) {
  std::uint64_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// False for an empty list, so an empty "enum" rejects every value.
bool equals_any(const Json& list, const Json& value) {
  for (const auto& element : list) {
    if (base::json_equal_strict(element, value)) return true;
  }
  return false;
}

// Both bounds are inclusive: with "minimum" 1 the value 1 passes and 0 gets a message. The caller
// must have made sure that the value is a number.
void check_number(const Json& schema, const Json& value, const std::string& path,
                  std::vector<std::string>& messages) {
  const double v = value.get<double>();
  if (auto it = schema.find("minimum"); it != schema.end() && it->is_number()) {
    if (it->get<double>() > v) {
      messages.push_back(fmt::format("{} must be >= {}", path, base::format_number(*it)));
    }
  }
  if (auto it = schema.find("maximum"); it != schema.end() && it->is_number()) {
    if (it->get<double>() < v) {
      messages.push_back(fmt::format("{} must be <= {}", path, base::format_number(*it)));
    }
  }
}

void check_string(const Json& schema, const Json& value, const std::string& path,
                  std::vector<std::string>& messages) {
  const std::uint64_t count = code_points(value.get_ref<const std::string&>());
  if (auto min = length_limit(schema, "minLength"); min && count < *min) {
    messages.push_back(fmt::format("{} must NOT have fewer than {} characters", path, *min));
  }
  if (auto max = length_limit(schema, "maxLength"); max && count > *max) {
    messages.push_back(fmt::format("{} must NOT have more than {} characters", path, *max));
  }
}

void check_object(const Json& schema, const Json& value, const std::string& path,
                  std::vector<std::string>& messages) {
  if (auto it = schema.find("required"); it != schema.end() && it->is_array()) {
    for (const auto& key : *it) {
      if (key.is_string() && !value.contains(key.get_ref<const std::string&>())) {
        messages.push_back(fmt::format("{} must have required property '{}'", path,
                                       key.get_ref<const std::string&>()));
      }
    }
  }
  // Stays null when the schema has no usable "properties"; with "additionalProperties" false,
  // every member then counts as additional.
  const Json* properties = nullptr;
  if (auto it = schema.find("properties"); it != schema.end() && it->is_object()) {
    properties = &*it;
    // Json keeps members in ascending key order, which is the order of the messages.
    for (const auto& [key, member_schema] : it->items()) {
      auto member = value.find(key);
      // An absent member is no violation here; only "required" above reports it.
      if (member != value.end()) {
        validate_tool_arguments(member_schema, *member, path + "/" + key, messages);
      }
    }
  }
  if (auto it = schema.find("additionalProperties");
      it != schema.end() && it->is_boolean() && !it->get<bool>()) {
    for (const auto& [key, unused] : value.items()) {
      (void)unused;
      if (properties == nullptr || !properties->contains(key)) {
        messages.push_back(fmt::format("{} must NOT have additional properties", path));
        // One message covers the object however many extra members it has, as the text names none
        // of them.
        break;
      }
    }
  }
}

}  // namespace

void validate_tool_arguments(const Json& schema, const Json& value, const std::string& path,
                             std::vector<std::string>& messages) {
  if (!schema.is_object()) return;

  if (auto it = schema.find("type"); it != schema.end()) {
    std::vector<std::string> names;
    if (it->is_string()) {
      names.push_back(it->get<std::string>());
    } else if (it->is_array()) {
      for (const auto& n : *it) {
        if (n.is_string()) names.push_back(n.get<std::string>());
      }
    }
    // An unusable "type", such as a number or an empty array, leaves no names and restricts
    // nothing. With several names one match is enough: ["string","null"] accepts null, and the
    // value 5 gives "must be string,null".
    if (!names.empty()) {
      bool matched = false;
      for (const auto& n : names) {
        if (type_matches(n, value)) {
          matched = true;
          break;
        }
      }
      if (!matched) {
        messages.push_back(fmt::format("{} must be {}", path, fmt::join(names, ",")));
        return;  // a value of the wrong kind gets this one message only
      }
    }
  }
  // Unlike a type mismatch, a failed "enum" or "const" does not end the checks, so one value can
  // collect several messages.
  if (auto it = schema.find("enum"); it != schema.end() && it->is_array()) {
    if (!equals_any(*it, value)) {
      messages.push_back(fmt::format("{} must be equal to one of the allowed values", path));
    }
  }
  if (auto it = schema.find("const"); it != schema.end()) {
    if (!base::json_equal_strict(*it, value)) {
      messages.push_back(fmt::format("{} must be equal to constant", path));
    }
  }

  // The value's own kind picks the checks, not the schema's "type": a "minimum" has no effect on a
  // string, and booleans and null need nothing further. This is also what lets the helpers read
  // the value without testing its kind again.
  if (value.is_number()) {
    check_number(schema, value, path, messages);
  } else if (value.is_string()) {
    check_string(schema, value, path, messages);
  } else if (value.is_array()) {
    if (auto it = schema.find("items"); it != schema.end() && it->is_object()) {
      for (std::size_t i = 0; i < value.size(); ++i) {
        // Elements are named by zero-based index, so the third entry of "files" becomes
        // "arguments/files/2".
        validate_tool_arguments(*it, value[i], fmt::format("{}/{}", path, i), messages);
      }
    }
  } else if (value.is_object()) {
    check_object(schema, value, path, messages);
  }
}

// The object test comes before the schema test, so a tool without a schema still never passes with
// an array or a string. With "path" required but absent and "limit" 0 under a "minimum" of 1, the
// result is "arguments must have required property 'path'; arguments/limit must be >= 1".
std::optional<std::string> check_tool_arguments(const Json* schema, const Json& arguments) {
  if (!arguments.is_object()) return std::string("arguments must be an object");
  if (schema == nullptr) return std::nullopt;
  std::vector<std::string> messages;
  validate_tool_arguments(*schema, arguments, "arguments", messages);
  if (messages.empty()) return std::nullopt;
  return fmt::format("{}", fmt::join(messages, "; "));
}

}  // namespace orvik::agent::engine
