#pragma once
// Checks a call's argument value against the small JSON-schema subset that tool parameters use,
// before the tool runs. Pure: one line naming every violation, or nothing.
#include <optional>
#include <string>
#include <vector>

#include "base/json_fwd.hpp"

namespace orvik::agent::engine {

// "arguments must be an object" for a non-object (with or without a schema); nothing without a
// schema; else the messages joined with "; ", or nothing when there are none.
std::optional<std::string> check_tool_arguments(const base::Json* schema,
                                                const base::Json& arguments);

// Appends the messages for `value` (named `path`) and everything below it that the schema
// reaches.
void validate_tool_arguments(const base::Json& schema, const base::Json& value,
                             const std::string& path, std::vector<std::string>& messages);

}  // namespace orvik::agent::engine
