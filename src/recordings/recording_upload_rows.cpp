/*
 * Connects the two upload commands through a table of shared cancel flags. Starting an upload
 * enters its flag under an id, hands the same flag to the upload coroutine, and takes the entry
 * out when that coroutine's frame goes away. Cancelling runs as a separate command that finds the
 * flag by id and sets it; the upload has to notice it and end by itself. One mutex guards the
 * table, since the two commands may meet there.
 */
#include "recordings/recording_upload_rows.hpp"

#include <map>
#include <optional>
#include <utility>

#include "base/crypto.hpp"
#include "commands/command_rows.hpp"
#include "framework/channel.hpp"

namespace orvik::recordings {

namespace {

constexpr std::string_view kUnavailable = "Upload state unavailable";

using commands::Task;

// Removes the id when the upload ends in any way, its task abandoned included.
class Registration {
 public:
  Registration(ActiveRecordingUploads& registry, std::string id)
      : registry_(registry), id_(std::move(id)) {}
  ~Registration() { registry_.remove(id_); }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

 private:
  // Held by reference, so the registry has to outlive the upload's coroutine frame.
  ActiveRecordingUploads& registry_;
  std::string id_;
};

}  // namespace

ActiveRecordingUploads& ActiveRecordingUploads::shared() {
  static ActiveRecordingUploads registry;
  return registry;
}

tl::expected<void, std::string> ActiveRecordingUploads::add(const std::string& id,
                                                            CancelFlag flag) {
  std::lock_guard lock(mutex_);
  if (unusable_) return tl::unexpected(std::string(kUnavailable));
  // A duplicate is refused before the map is touched, so the running upload keeps its own flag.
  if (map_.contains(id)) return tl::unexpected(std::string("Invio già in corso"));
  try {
    map_.emplace(id, std::move(flag));
  } catch (...) {
    // Nothing here resets this: from now on add and cancel answer with kUnavailable, and remove
    // leaves the entries in place.
    unusable_ = true;
    throw;
  }
  return {};
}

void ActiveRecordingUploads::remove(const std::string& id) {
  std::lock_guard lock(mutex_);
  if (!unusable_) map_.erase(id);
}

tl::expected<void, std::string> ActiveRecordingUploads::cancel(const std::string& id) {
  std::lock_guard lock(mutex_);
  if (unusable_) return tl::unexpected(std::string(kUnavailable));
  // An unknown id counts as success, because the upload may have ended just before the cancel
  // came. The entry stays until the upload itself ends, so the same id is refused until then.
  if (auto it = map_.find(id); it != map_.end()) it->second->store(true);
  return {};
}

bool ActiveRecordingUploads::contains(const std::string& id) {
  std::lock_guard lock(mutex_);
  return map_.contains(id);
}

commands::RowSet recording_upload_rows(std::shared_ptr<const RecordingUploadService> service) {
  using namespace commands;
  RowSet rows;
  rows.push_back(async_command(
      "upload_session_audio",
      args(key<PathText>("filePath"), key<std::string>("serverUrl"),
           key<std::map<std::string, std::string>>("authHeaders"), key<std::string>("fileName"),
           opt<bool>("recordingUpload"), opt<std::string>("uploadId"), channel("onProgress")),
      [service](std::string file_path, std::string server_url, AuthHeaders auth_headers,
                std::string file_name, std::optional<bool> recording_upload,
                std::optional<std::string> upload_id,
                framework::Channel on_progress) -> Task<tl::expected<std::string, std::string>> {
        // A generated id is never told to the page, so such an upload cannot be cancelled.
        std::string id = upload_id ? std::move(*upload_id) : base::uuid_v4();
        auto flag = std::make_shared<std::atomic<bool>>(false);
        // The flag is copied here, not moved, as the upload needs the same one below.
        if (auto added = service->registry->add(id, flag); !added) {
          co_return tl::unexpected(std::move(added.error()));
        }
        // Made only after add succeeded: if "a" is running and a second "a" is refused, a guard
        // made earlier would remove the first upload's entry on return.
        Registration registration(*service->registry, id);
        RecordingUploadRequest request{std::move(file_path), std::move(server_url),
                                       std::move(auth_headers), std::move(file_name),
                                       recording_upload.value_or(false)};
        ProgressSink progress = [on_progress](std::string text) {
          (void)on_progress.send_text(std::move(text));  // a lost record stops nothing
        };
        // Awaited here rather than returned as a task, so that the registration lasts until the
        // upload has finished.
        co_return co_await run_audio_upload(std::move(request), std::move(flag),
                                            std::move(progress), service->timings);
      }));
  rows.push_back(sync_command(
      "cancel_recording_upload", args(key<std::string>("uploadId")),
      [service](std::string upload_id) { return service->registry->cancel(upload_id); }));
  return rows;
}

}  // namespace orvik::recordings
