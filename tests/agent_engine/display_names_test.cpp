#include "agent/engine/display_names.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "agent/common/launcher_overrides.hpp"

namespace orvik::agent::engine {
namespace {

struct Env {
  const char* assistant;  // nullptr: unset
  const char* product;
};

void apply(const Env& env) {
  auto set = [](const char* name, const char* value) {
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  };
  set("ORVIK_ASSISTANT_NAME", env.assistant);
  set("ORVIK_PRODUCT_NAME", env.product);
}

TEST(DisplayNames, OverrideThenVariableThenDefault) {
  struct Case {
    std::optional<std::string> assistant_override;
    Env env;
    std::string assistant;
    std::string product;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {nullptr, nullptr}, "Orvik", "Zandrel"},
      {std::nullopt, {"   ", " \t"}, "Orvik", "Zandrel"},
      {std::nullopt, {"  Ada  ", "Suite"}, "Ada", "Suite"},
      {std::nullopt, {"\xff", nullptr}, "Orvik", "Zandrel"},
      {std::string(""), {"Ada", nullptr}, "", "Zandrel"},
      {std::string(" Bo "), {"Ada", nullptr}, " Bo ", "Zandrel"},
  };
  for (const auto& c : cases) {
    common::LauncherOverrides o;
    o.assistant_name = c.assistant_override;
    common::set_launcher_overrides(o);
    apply(c.env);
    EXPECT_EQ(assistant_display_name(), c.assistant);
    EXPECT_EQ(product_display_name(), c.product);
  }
  common::set_launcher_overrides({});
  apply({nullptr, nullptr});
}

}  // namespace
}  // namespace orvik::agent::engine
