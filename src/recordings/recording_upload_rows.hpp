#pragma once
// The commands of the recording upload, upload_session_audio and cancel_recording_upload, and
// the process-wide registry of running uploads between them.
#include <tl/expected.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "commands/command_table.hpp"
#include "recordings/recording_upload.hpp"

namespace orvik::recordings {

// The cancel flags of the running recording uploads, by upload id. The lock is held for one
// lookup, insertion or removal, never across file or network work. A holder that ends
// abnormally leaves the registry unusable for good, as a poisoned lock would.
class ActiveRecordingUploads {
 public:
  static ActiveRecordingUploads& shared();

  // "Upload state unavailable" or "Invio già in corso" (the id is running).
  tl::expected<void, std::string> add(const std::string& id, CancelFlag flag);
  // Nothing when the registry is unusable.
  void remove(const std::string& id);
  // Sets the flag of `id` when it runs; "Upload state unavailable".
  tl::expected<void, std::string> cancel(const std::string& id);

  bool contains(const std::string& id);

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, CancelFlag> map_;
  bool unusable_ = false;
};

// What the rows run on: the registry and the upload's waits and limits.
struct RecordingUploadService {
  ActiveRecordingUploads* registry = &ActiveRecordingUploads::shared();
  RecordingUploadTimings timings;
};

// upload_session_audio and cancel_recording_upload, over the process's registry by default.
commands::RowSet recording_upload_rows(std::shared_ptr<const RecordingUploadService> service =
                                           std::make_shared<const RecordingUploadService>());

}  // namespace orvik::recordings
