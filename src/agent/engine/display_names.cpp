#include "agent/engine/display_names.hpp"

#include <cstdlib>
#include <optional>
#include <string_view>

#include "agent/common/launcher_overrides.hpp"
#include "base/text.hpp"

namespace orvik::agent::engine {

namespace {

std::string pick(const std::optional<std::string>& override_value, const char* variable,
                 std::string_view fallback) {
  // An override is used as given, even when empty.
  if (override_value) return *override_value;
  if (const char* raw = std::getenv(variable)) {
    const std::string_view value(raw);
    // A value that is not valid UTF-8 counts as unset.
    if (base::sanitize_utf8(value) == value) {
      std::string trimmed = base::trim_text(value);
      if (!trimmed.empty()) return trimmed;
    }
  }
  return std::string(fallback);
}

}  // namespace

std::string assistant_display_name() {
  return pick(common::launcher_overrides().assistant_name, "ORVIK_ASSISTANT_NAME", "Orvik");
}

std::string product_display_name() {
  return pick(common::launcher_overrides().product_name, "ORVIK_PRODUCT_NAME", "Zandrel");
}

}  // namespace orvik::agent::engine
