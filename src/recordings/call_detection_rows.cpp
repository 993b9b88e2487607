/*
 * Binds four commands to one CallDetection. Each handler holds its own shared_ptr copy, so the
 * detection object lives at least as long as the returned rows.
 */
#include "recordings/call_detection_rows.hpp"

#include "commands/command_rows.hpp"

namespace orvik::recordings {

commands::RowSet call_detection_rows(std::shared_ptr<CallDetection> detection) {
  using namespace commands;
  RowSet rows;
  rows.push_back(
      sync_command("start_call_detection", args(app()), [detection](framework::AppHandle app) {
        // The sink copies the app handle because the detection thread calls it after this command
        // has returned.
        detection->start([app](std::string_view event, const base::Json& payload) {
          (void)app.emit(event, payload);
        });
      }));
  rows.push_back(sync_command("stop_call_detection", args(), [detection]() { detection->stop(); }));
  rows.push_back(
      sync_command("probe_call_detection", args(), [detection]() { return detection->probe(); }));
  rows.push_back(sync_command("call_detection_status", args(),
                              [detection]() { return detection->snapshot(); }));
  return rows;
}

}  // namespace orvik::recordings
