#pragma once
// The text of one diagnostic record, for writers that send records elsewhere than the log's own
// streams (the log plugin's targets).
#include <string>
#include <string_view>

#include "base/log.hpp"

namespace orvik::base::log {

// "[%H:%M:%S][target][LEVEL] message", the time of day in local time.
std::string format_record(Level level, std::string_view target, std::string_view message);

}  // namespace orvik::base::log
