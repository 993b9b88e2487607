/*
 * Holds what the upload commands and the runs share: session records and cancel signals, each in a
 * map keyed by session id behind its own mutex. Records are changed in place through a callback
 * under the lock, or leave as copies or moved values. Signals are handed out as shared pointers,
 * so a run keeps its own even after the map has dropped it. Clearing everything first signals the
 * runs, then takes the records, deletes files and drops the channels.
 */
#include "recordings/batch_upload_sessions.hpp"

#include <unistd.h>

#include <utility>

namespace orvik::recordings {

// The flags can be shorter than the file list, and are empty before the first answered batch;
// files beyond them count as not accepted. Files a, b, c with flags {true, false} give just a.
std::vector<std::string> UploadSessionState::accepted_paths() const {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < files.size() && i < accepted.size(); ++i) {
    if (accepted[i]) out.push_back(files[i]);
  }
  return out;
}

// Sending again before the message is taken changes nothing: one take() clears it.
void CancelSignal::send() {
  std::lock_guard lock(mutex_);
  pending_ = true;
}

bool CancelSignal::take() {
  std::lock_guard lock(mutex_);
  // Reads and clears under one lock, so two callers cannot both get the same message.
  return std::exchange(pending_, false);
}

UploadSessionRegistry& UploadSessionRegistry::shared() {
  static UploadSessionRegistry registry;
  return registry;
}

void UploadSessionRegistry::insert(UploadSessionState state) {
  std::lock_guard lock(mutex_);
  // The key needs its own copy, because `state` is moved from in the call below. A record already
  // stored under the id is replaced.
  std::string id = state.id;
  map_.insert_or_assign(std::move(id), std::move(state));
}

// The mutex is not recursive: `f` must not call the registry, and should be short, as all other
// sessions wait for it. An unknown id leaves `f` uncalled.
bool UploadSessionRegistry::with(const std::string& id,
                                 const std::function<void(UploadSessionState&)>& f) {
  std::lock_guard lock(mutex_);
  auto it = map_.find(id);
  if (it == map_.end()) return false;
  f(it->second);
  return true;
}

std::optional<UploadSessionState> UploadSessionRegistry::remove(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto node = map_.extract(id);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

std::vector<UploadSessionState> UploadSessionRegistry::remove_all() {
  std::map<std::string, UploadSessionState> taken;
  {
    std::lock_guard lock(mutex_);
    // The swap keeps the time under the lock short; the records are moved out after it is
    // released.
    taken.swap(map_);
  }
  std::vector<UploadSessionState> out;
  for (auto& [id, state] : taken) out.push_back(std::move(state));
  return out;
}

// Gives full copies, so later changes by a run do not show in them.
std::vector<UploadSessionState> UploadSessionRegistry::snapshot() {
  std::lock_guard lock(mutex_);
  std::vector<UploadSessionState> out;
  for (const auto& [id, state] : map_) out.push_back(state);
  return out;
}

// The four values change in one locked step, so a reader cannot see new counts with an old status.
// An unknown id is ignored.
void UploadSessionRegistry::update_session_progress(const std::string& id,
                                                    UploadSessionStatus status,
                                                    std::uint64_t uploaded, std::uint64_t failed,
                                                    std::uint64_t current_batch) {
  with(id, [&](UploadSessionState& s) {
    s.status = status;
    s.uploaded_count = uploaded;
    s.failed_count = failed;
    s.current_batch = current_batch;
  });
}

void UploadSessionRegistry::set_session_batch_size(const std::string& id, std::uint64_t size) {
  // 0 becomes 1, so that a batch can hold a file.
  with(id, [&](UploadSessionState& s) { s.max_files_per_batch = size == 0 ? 1 : size; });
}

void UploadSessionRegistry::append_failed_files(const std::string& id,
                                                const std::vector<SkippedUploadItem>& items) {
  with(id, [&](UploadSessionState& s) {
    s.failed_files.insert(s.failed_files.end(), items.begin(), items.end());
  });
}

UploadCancelChannels& UploadCancelChannels::shared() {
  static UploadCancelChannels channels;
  return channels;
}

// A signal that is replaced gets no message. A run still holding it goes on, but sender() no
// longer reaches that run.
CancelReceiver UploadCancelChannels::open(const std::string& id) {
  auto signal = std::make_shared<CancelSignal>();
  std::lock_guard lock(mutex_);
  map_.insert_or_assign(id, signal);
  return signal;
}

std::shared_ptr<CancelSignal> UploadCancelChannels::sender(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = map_.find(id);
  return it == map_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<CancelSignal>> UploadCancelChannels::senders() {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<CancelSignal>> out;
  for (const auto& [id, signal] : map_) out.push_back(signal);
  return out;
}

void UploadCancelChannels::remove(const std::string& id) {
  // Declared before the lock and therefore destroyed after it, so the signal's last reference is
  // not released under the mutex.
  std::shared_ptr<CancelSignal> dropped;  // released after the lock
  std::lock_guard lock(mutex_);
  if (auto node = map_.extract(id); !node.empty()) dropped = std::move(node.mapped());
}

void UploadCancelChannels::remove_if_current(const std::string& id,
                                             const std::shared_ptr<CancelSignal>& channel) {
  std::shared_ptr<CancelSignal> dropped;
  std::lock_guard lock(mutex_);
  auto it = map_.find(id);
  // Compares pointers, not contents: two signals for the same id are different channels.
  if (it == map_.end() || it->second != channel) return;
  dropped = std::move(it->second);
  map_.erase(it);
}

void UploadCancelChannels::clear() {
  std::map<std::string, std::shared_ptr<CancelSignal>> dropped;
  std::lock_guard lock(mutex_);
  dropped.swap(map_);
}

void delete_files(const std::vector<std::string>& paths) {
  for (const auto& path : paths) (void)::unlink(path.c_str());
}

void clear_batch_upload_sessions(const BatchUploadSessions& sessions) {
  // Must come before the channels are cleared, since the map is the way to reach the signals. A
  // run busy with a request finds its record gone at its next pass and ends there.
  for (const auto& signal : sessions.channels->senders()) signal->send();
  std::vector<std::string> doomed;
  for (const auto& state : sessions.registry->remove_all()) {
    if (state.cleanup_after_upload && !state.active()) {
      // Paths are only gathered here and deleted after the loop, when neither map's lock is held.
      auto paths = state.accepted_paths();
      doomed.insert(doomed.end(), paths.begin(), paths.end());
    }
  }
  delete_files(doomed);
  sessions.channels->clear();
}

}  // namespace orvik::recordings
