#pragma once
// The sessions of the batch upload: the process-wide registry of their records and the cancel
// channels of their runs, each behind a lock of its own that is never held together with the
// other's, nor across a wait, a request, an emitted event or a file deletion.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "recordings/batch_upload_records.hpp"
#include "recordings/recording_upload_protocol.hpp"

namespace orvik::recordings {

struct UploadSessionState {
  std::string id;
  std::string collection;
  std::string server_url;
  std::vector<std::string> files;
  std::vector<std::string> relative_paths;
  std::vector<std::string> client_ids;
  std::vector<SkippedUploadItem> failed_files;
  std::string created_at;
  AuthHeaders auth_headers;
  std::uint64_t current_batch = 0;
  std::uint64_t uploaded_count = 0;
  std::uint64_t failed_count = 0;
  std::uint64_t max_files_per_batch = 2;
  bool cleanup_after_upload = false;
  UploadSessionStatus status = UploadSessionStatus::Running;

  // The first file no batch has passed yet: a batch retried in smaller pieces starts here, so
  // files the server took are never sent again.
  std::uint64_t next_file = 0;
  // Per file: the server accepted it. Clean-up deletes only these.
  std::vector<bool> accepted;
  // A run drives the session now; resuming it then starts no second one.
  bool run_live = false;

  // The paths of the files the server accepted, in file order.
  std::vector<std::string> accepted_paths() const;
  bool active() const {
    return status == UploadSessionStatus::Running || status == UploadSessionStatus::Paused;
  }
};

// One session's cancel channel: room for one message that carries nothing. Shared by the
// channel map (the sending side) and the session's run (the receiving side).
class CancelSignal {
 public:
  void send();
  // Takes the message waiting, if any.
  bool take();

 private:
  std::mutex mutex_;
  bool pending_ = false;
};
using CancelReceiver = std::shared_ptr<CancelSignal>;

class UploadSessionRegistry {
 public:
  static UploadSessionRegistry& shared();

  void insert(UploadSessionState state);
  // Runs `f` on the record under the lock; false when there is none.
  bool with(const std::string& id, const std::function<void(UploadSessionState&)>& f);
  std::optional<UploadSessionState> remove(const std::string& id);
  std::vector<UploadSessionState> remove_all();
  std::vector<UploadSessionState> snapshot();

  void update_session_progress(const std::string& id, UploadSessionStatus status,
                               std::uint64_t uploaded, std::uint64_t failed,
                               std::uint64_t current_batch);
  void set_session_batch_size(const std::string& id, std::uint64_t size);
  void append_failed_files(const std::string& id, const std::vector<SkippedUploadItem>& items);

 private:
  std::mutex mutex_;
  std::map<std::string, UploadSessionState> map_;
};

class UploadCancelChannels {
 public:
  static UploadCancelChannels& shared();

  // A new channel for `id`, replacing the one it had; gives the receiving end.
  CancelReceiver open(const std::string& id);
  // A second sending end of the channel of `id`, if it has one.
  std::shared_ptr<CancelSignal> sender(const std::string& id);
  std::vector<std::shared_ptr<CancelSignal>> senders();
  void remove(const std::string& id);
  // Removes the entry of `id` only while it is still `channel`: a run that ends leaves the new
  // channel of a resumed session alone.
  void remove_if_current(const std::string& id, const std::shared_ptr<CancelSignal>& channel);
  void clear();

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<CancelSignal>> map_;
};

// The two process-wide maps, or a pair of one's own in tests.
struct BatchUploadSessions {
  UploadSessionRegistry* registry = &UploadSessionRegistry::shared();
  UploadCancelChannels* channels = &UploadCancelChannels::shared();
};

// Deletes each path, skipping the ones that cannot be deleted. Blocking.
void delete_files(const std::vector<std::string>& paths);

// Stops every run, deletes the accepted files of the sessions marked for clean-up whose runs have
// ended (never those of a running or paused session) and empties both maps. Does not wait for
// the runs.
void clear_batch_upload_sessions(const BatchUploadSessions& sessions);

}  // namespace orvik::recordings
