#pragma once
// For the record writers of this library (included by .cpp files only): an absent text is
// written as null, never left out.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace orvik::connectivity {

inline nlohmann::ordered_json text_or_null(const std::optional<std::string>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace orvik::connectivity
