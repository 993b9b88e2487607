#pragma once
// The command-line agent's settings.json as the frontend reads and patches it: free-form JSON of
// which the desktop knows no member.
#include <tl/expected.hpp>

#include <string>

#include "base/json_fwd.hpp"

namespace orvik::devtools {

// The file's object (an empty one for a missing or broken file).
tl::expected<base::Json, std::string> get_cli_settings();

// Merges `patch` into the file (merge_json_values), writes it back and answers the merged value.
tl::expected<base::Json, std::string> set_cli_settings(const base::Json& patch);

}  // namespace orvik::devtools
