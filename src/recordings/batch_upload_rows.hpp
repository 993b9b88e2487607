#pragma once
// The commands of the batch upload of user files: batch_upload_files, get_upload_sessions,
// pause_upload, resume_upload, cancel_upload and is_safe_to_leave.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "commands/command_table.hpp"
#include "framework/fwd.hpp"
#include "recordings/batch_upload_run.hpp"

namespace orvik::recordings {

// Shows a desktop notification for the application.
using AppNotifier = std::function<void(const framework::AppHandle& app, const std::string& title,
                                       const std::string& body)>;

// The batch size UPLOAD_MAX_FILES_PER_BATCH gives, read now (once, when the rows are made).
std::uint64_t batch_size_from_environment();

struct BatchUploadService {
  BatchUploadSessions sessions;
  BatchUploadTimings timings;
  std::uint64_t batch_size = 2;  // of every new session
  AppNotifier notify;            // none: no notification
};

commands::RowSet batch_upload_rows(std::shared_ptr<const BatchUploadService> service);

}  // namespace orvik::recordings
