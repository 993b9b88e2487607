/*
 * Drives one upload session in a loop of passes. Each pass copies the record under the registry
 * lock, sends one batch with the lock free, then writes the outcome back under it. The batch's
 * place in the file list comes from next_file, which moves past a batch that was answered or that
 * failed, but stays put when the server finds the batch too large and a smaller one is to be
 * tried. A pause message, a final status or an empty batch ends the loop; the clean-up of accepted
 * files and the removal of the cancel channel follow.
 */
#include "recordings/batch_upload_run.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <set>
#include <utility>
#include <vector>

#include "base/async/runtime.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace orvik::recordings {

namespace {

constexpr std::uint64_t kDefaultBatchSize = 2;

// Blocks on the file system, so the run calls it through run_blocking. A file that cannot be
// examined counts as 0 bytes and stays in its batch.
std::uint64_t size_or_zero(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

// What one pass copies out of the record under the lock.
struct Pass {
  std::uint64_t file_count = 0;
  std::uint64_t first = 0;  // index of the batch's first file
  std::vector<UploadItem> items;
  std::string server_url;
  std::string collection;
  AuthHeaders auth_headers;
  std::uint64_t current_batch = 0;
  std::uint64_t uploaded = 0;
  std::uint64_t failed = 0;
  UploadSessionStatus status = UploadSessionStatus::Running;
};

// Reads the record without locking, so the caller must hold the registry lock. With 5 files, a
// batch size of 2 and next_file 4, the batch is [4, 5), one file. With next_file 5 it is empty,
// which the run takes as the end of the session.
Pass copy_pass(const UploadSessionState& s) {
  Pass p;
  p.file_count = s.files.size();
  std::uint64_t size = std::min<std::uint64_t>(s.max_files_per_batch, p.file_count);
  // A size of 0 would give an empty batch with files still waiting, and the run would take that
  // for completion. With no files at all, `end` is still held at 0 by the file count.
  if (size == 0) size = 1;
  p.first = s.next_file;
  const std::uint64_t end = std::min(p.file_count, p.first + size);
  for (std::uint64_t i = p.first; i < end; ++i) {
    UploadItem item;
    item.path = s.files[i];
    // Both side lists may be shorter than `files`; a file beyond their end gets a value made from
    // its path or its index.
    item.relative_path = i < s.relative_paths.size() ? s.relative_paths[i]
                                                     : upload_item_name(s.files[i], std::string());
    // The index is that of the whole session, not of the batch, so a file sent again in a smaller
    // batch keeps its id: the third file of session "s" is "s-2" each time.
    item.client_id = i < s.client_ids.size() ? s.client_ids[i] : fmt::format("{}-{}", s.id, i);
    item.name = upload_item_name(item.path, item.relative_path);
    p.items.push_back(std::move(item));
  }
  p.server_url = s.server_url;
  p.collection = s.collection;
  p.auth_headers = s.auth_headers;
  p.current_batch = s.current_batch;
  p.uploaded = s.uploaded_count;
  p.failed = s.failed_count;
  p.status = s.status;
  return p;
}

// `whole` must not be 0. The run calls this only after it has found a file in the batch, so the
// total is at least 1. 3 of 4 gives 75.0.
double percent(std::uint64_t part, std::uint64_t whole) {
  return static_cast<double>(part) / static_cast<double>(whole) * 100.0;
}

}  // namespace

std::uint64_t max_files_per_batch(std::optional<std::string_view> value) {
  if (!value) return kDefaultBatchSize;
  std::string_view digits = *value;
  // One sign is dropped: "+8" gives 8, while "++8" still has a "+" left, fails the digit check and
  // gives the default.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return kDefaultBatchSize;
  }
  std::uint64_t n = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // A number too large for 64 bits is reported as an error and not wrapped, so
  // 18446744073709551616 gives the default; so do "0" and "000", which parse but would allow no
  // file in a batch.
  if (error != std::errc() || end != digits.data() + digits.size() || n == 0) {
    return kDefaultBatchSize;
  }
  return n;
}

// "a/b.wav" gives "b.wav". An empty relative path, or one that ends in a slash such as "a/",
// leaves no last part, and the name then comes from `path`.
std::string upload_item_name(const std::string& path, const std::string& relative_path) {
  const auto slash = relative_path.rfind('/');
  std::string name = slash == std::string::npos ? relative_path : relative_path.substr(slash + 1);
  if (!name.empty()) return name;
  // Trailing slashes go first, so "/x/y/" gives "y" and not an empty name.
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  const auto cut = p.rfind('/');
  std::string_view file = cut == std::string_view::npos ? p : p.substr(cut + 1);
  // These name a directory and not a file, so the result is empty.
  if (file == "/" || file == "." || file == "..") return {};
  return base::sanitize_utf8(file);
}

boost::asio::awaitable<tl::expected<void, std::string>> perform_upload(BatchUploadContext context,
                                                                       std::string session_id,
                                                                       CancelReceiver receiver) {
  // The coroutine's parameters are taken by value and live in its frame, so this reference holds
  // across every co_await, even when the caller is long gone.
  const std::string& sid = session_id;
  auto& registry = *context.sessions.registry;
  auto& clock = context.timings.the_clock();
  // One "started" and at most one final status per file for the whole run: a batch sent again
  // in smaller pieces starts its files again, and a failed batch's files hear of it from the
  // request and from the run.
  const UploadEventSink events = once_per_file(context.events);
  // Without a sink an event counts as delivered, so the callers need no check of their own.
  auto emit = [&](std::string_view event, const base::Json& payload) {
    return events ? events(event, payload) : tl::expected<void, std::string>();
  };
  base::log::tagged_out(fmt::format("🎯 perform_upload started for session: {}", sid));
  bool ended = false;  // the session's status is final; the end steps follow
  for (;;) {
    Pass pass;
    bool paused_now = false;
    // The callback runs under the registry lock and must not call the registry again. The message
    // is looked for only while the status is Running; one that arrives during a pause stays
    // waiting until the session runs again.
    const bool found = registry.with(sid, [&](UploadSessionState& s) {
      pass = copy_pass(s);
      if (pass.status == UploadSessionStatus::Running && receiver->take()) {
        // The message and the status go together, so that a resume that comes in between sees
        // the run as ended and starts a new one.
        s.status = UploadSessionStatus::Paused;
        s.run_live = false;
        paused_now = true;
      }
      if (pass.status == UploadSessionStatus::Completed ||
          pass.status == UploadSessionStatus::Failed) {
        s.run_live = false;
      }
    });
    // The lock is free during sends and waits, so the record may have been removed since the last
    // pass.
    if (!found) co_return tl::unexpected(std::string(kSessionNotFound));
    // Must come before the checks of pass.status: that copy was made before Paused was written and
    // still says Running, so without this the run would go on to send a batch.
    if (paused_now) break;
    // Paused was set in the record without a message to this run. The run stays live and looks
    // again after each wait, so setting Running is enough to make it go on.
    if (pass.status == UploadSessionStatus::Paused) {
      co_await clock.sleep_for(context.timings.paused_wait);
      continue;
    }
    if (pass.status != UploadSessionStatus::Running) {
      ended = true;
      break;
    }
    const std::uint64_t total = pass.file_count;
    if (pass.items.empty()) {
      // Completion: every file has been passed.
      const auto final_status = pass.uploaded > 0 || pass.failed == 0
                                    ? UploadSessionStatus::Completed
                                    : UploadSessionStatus::Failed;
      registry.with(sid, [&](UploadSessionState& s) {
        s.status = final_status;
        s.uploaded_count = pass.uploaded;
        s.failed_count = pass.failed;
        s.current_batch = pass.current_batch;
        s.run_live = false;
      });
      (void)emit(kCompletedEvent,
                 to_json(BatchUploadProgress{pass.uploaded, total, "Upload completed",
                                             pass.current_batch, 100.0}));
      if (context.notify) {
        // The title follows the failures and not the final status, so a session with some files
        // uploaded and some failed gets the second text although it is Completed.
        if (pass.failed == 0) {
          context.notify("Upload Completed Successfully",
                         fmt::format("All {} files uploaded successfully", pass.uploaded));
        } else {
          context.notify("Upload Completed with Errors",
                         fmt::format("{} files uploaded, {} failed", pass.uploaded, pass.failed));
        }
      }
      base::log::tagged_out(fmt::format("✅ Upload session {} completed: {} uploaded, {} failed",
                                        sid, pass.uploaded, pass.failed));
      ended = true;
      break;
    }

    // Numbered from 1 for messages. current_batch moves only when a batch is passed, so a retry in
    // smaller pieces keeps the number of the batch that was refused.
    const std::uint64_t batch_number = pass.current_batch + 1;
    const std::uint64_t count = pass.items.size();
    for (auto& item : pass.items) {
      auto measure = [path = item.path] { return size_or_zero(path); };  // named: completion.hpp
      // Measured one file after another, and again on each retry, so a size is as fresh as the
      // attempt it belongs to.
      item.size = co_await base::async::run_blocking(std::move(measure));
    }
    auto sending = send_upload_batch(sid, pass.items, pass.server_url, pass.collection, events,
                                     batch_number, pass.auth_headers, context.timings);
    auto result = co_await std::move(sending);
    if (result) {
      const auto& outcome = *result;
      const std::uint64_t uploaded = pass.uploaded + outcome.accepted_count;
      const std::uint64_t failed = pass.failed + outcome.rejected_count;
      if (!outcome.rejected_uploads.empty()) {
        registry.append_failed_files(sid, outcome.rejected_uploads);
      }
      // Rejected files count as dealt with: with 10 files, 3 uploaded and 1 failed before, a batch
      // with 1 accepted and 1 rejected gives (4 + 2) / 10, or 60%.
      const double percentage = percent(uploaded + failed, total);
      base::log::tagged_out(fmt::format("🚀 Emitting progress: batch {}, {}/{} files ({}%)",
                                        batch_number, uploaded, total, percentage));
      auto emitted =
          emit(kProgressEvent, to_json(BatchUploadProgress{
                                   uploaded, total, fmt::format("Completed batch {}", batch_number),
                                   batch_number, percentage}));
      // A progress event that cannot be delivered is only logged; the upload itself goes on.
      if (emitted) {
        base::log::tagged_out("✅ Progress event emitted successfully");
      } else {
        base::log::tagged_out("❌ Failed to emit progress: " + emitted.error());
      }
      // Acceptance is matched by client id and not by position, so the order in which the ids were
      // reported does not matter.
      const std::set<std::string> accepted(outcome.accepted_client_ids.begin(),
                                           outcome.accepted_client_ids.end());
      registry.with(sid, [&](UploadSessionState& s) {
        s.status = UploadSessionStatus::Running;
        s.uploaded_count = uploaded;
        s.failed_count = failed;
        s.current_batch = pass.current_batch + 1;
        // Moves past rejected files too, so they are not sent again. `count` is the real length of
        // the batch, so a short last batch ends exactly at the file count.
        s.next_file = pass.first + count;
        // The flags may not exist yet at the first answered batch. Growing the list keeps earlier
        // flags and adds false ones, which makes the writes by absolute index below valid.
        s.accepted.resize(s.files.size(), false);
        for (std::uint64_t i = 0; i < count; ++i) {
          if (accepted.contains(pass.items[i].client_id)) s.accepted[pass.first + i] = true;
        }
      });
      co_await clock.sleep_for(context.timings.after_batch);
      continue;
    }
    const std::string& text = result.error().text;
    base::log::tagged_out(fmt::format("Batch {} failed: {}", batch_number, text));
    // A single file cannot be split, so its refusal falls through to the failure path below;
    // without the count check the same file would be retried for ever.
    if (is_too_many_files_error(result.error()) && count > 1) {
      // Halves the batch actually sent and not the configured size: a last batch of 5 goes to 2,
      // then to 1. The smaller size stays in the record for the batches that follow.
      const std::uint64_t smaller = count / 2;
      base::log::tagged_out(
          fmt::format("⚙️ Reducing batch size for session {} from {} to {} after 413 response",
                      sid, count, smaller));
      registry.set_session_batch_size(sid, smaller);
      (void)emit(kProgressEvent,
                 to_json(BatchUploadProgress{
                     pass.uploaded, total,
                     fmt::format("Server rejected batch {}. Retrying with up to {} files",
                                 batch_number, smaller),
                     batch_number, percent(pass.uploaded, total)}));
      co_await clock.sleep_for(context.timings.after_reduction);
      continue;
    }
    (void)emit(kErrorEvent, upload_error_json(batch_number, text, count));
    std::vector<SkippedUploadItem> failed_items;
    for (const auto& item : pass.items) {
      (void)emit(kFileStatusEvent, to_json(UploadFileStatus{sid, item.name, item.client_id,
                                                            item.size, "error", text}));
      // A file that failed on its own keeps its own reason.
      const auto& dropped = result.error().dropped;
      // Matched by path and name together; files without an entry of their own get the text of the
      // whole batch's error.
      auto own = std::find_if(dropped.begin(), dropped.end(), [&](const SkippedUploadItem& d) {
        return d.path == item.path && d.name == item.name;
      });
      failed_items.push_back(own != dropped.end() ? *own
                                                  : SkippedUploadItem{item.name, item.path, text});
    }
    registry.append_failed_files(sid, failed_items);
    (void)emit(kProgressEvent,
               to_json(BatchUploadProgress{pass.uploaded, total,
                                           fmt::format("Batch {} failed: {}", batch_number, text),
                                           batch_number, percent(pass.uploaded, total)}));
    registry.with(sid, [&](UploadSessionState& s) {
      s.status = UploadSessionStatus::Running;
      // The whole batch counts as failed and is passed, so the next pass starts with the files
      // after it. `accepted` is left alone, which keeps these files out of the clean-up.
      s.failed_count = pass.failed + count;
      s.current_batch = pass.current_batch + 1;
      s.next_file = pass.first + count;
    });
    co_await clock.sleep_for(context.timings.after_failure);
  }

  // End steps: only a session that ended deletes files, and only those the server accepted.
  std::vector<std::string> doomed;
  // A run stopped by a pause message leaves `ended` false and deletes nothing, since the session
  // may be resumed.
  if (ended) {
    registry.with(sid, [&](UploadSessionState& s) {
      // The status is read again because the record may have changed since the loop ended. Only
      // the paths are gathered under the lock; the deletion comes after it is released.
      if (s.cleanup_after_upload && !s.active()) doomed = s.accepted_paths();
    });
  }
  if (!doomed.empty()) {
    auto deleting = [paths = std::move(doomed)] { delete_files(paths); };
    co_await base::async::run_blocking(std::move(deleting));
  }
  context.sessions.channels->remove_if_current(sid, receiver);
  co_return tl::expected<void, std::string>();
}

}  // namespace orvik::recordings
