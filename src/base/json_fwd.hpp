#pragma once
// The JSON value types by name only, for headers that pass values around without touching them.
#include <nlohmann/json_fwd.hpp>

namespace orvik::base {

using Json = nlohmann::json;                 // members in ascending byte order of their keys
using OrderedJson = nlohmann::ordered_json;  // members in the order they were added

}  // namespace orvik::base
