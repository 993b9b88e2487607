#pragma once
// JSON text that a test writes out in full, parsed; text that does not parse fails the test.
#include <string>

#include "base/json.hpp"

namespace orvik::test_support {

inline base::Json parse(const std::string& text) { return base::parse_json(text).value(); }

}  // namespace orvik::test_support
