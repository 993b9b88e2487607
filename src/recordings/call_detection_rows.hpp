#pragma once
// start_call_detection, stop_call_detection, probe_call_detection and call_detection_status.
#include <memory>

#include "commands/command_table.hpp"
#include "recordings/call_detection.hpp"

namespace orvik::recordings {

commands::RowSet call_detection_rows(std::shared_ptr<CallDetection> detection);

}  // namespace orvik::recordings
