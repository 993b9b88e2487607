#include "agent/engine/display_names.hpp"

#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "agent/common/launcher_overrides.hpp"
#include "agent/common/paths.hpp"

namespace orvik::agent::engine {

namespace {

std::string pick(const std::optional<std::string>& override_value, std::string_view variable,
                 std::string_view fallback) {
  // An override is used as given, even when empty.
  if (override_value) return *override_value;
  // A value that is not valid UTF-8 or only white space counts as unset.
  std::span<const std::string_view> names(&variable, 1);
  if (auto value = common::first_set_env_var(names)) return std::move(*value);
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
