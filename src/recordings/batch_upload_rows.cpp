/*
 * Exposes batch uploads to the page as commands: start, list, pause, resume, cancel, and a check
 * for uploads still active. Starting a session expands the picked paths, stores an
 * UploadSessionState in the shared registry, opens a cancel channel under the same id and spawns a
 * background run, so the command answers before the upload ends. Later commands find the session
 * by that id: they change its registry entry and signal the run through its channel. The state's
 * run_live flag ties start and resume together, so that a session is driven by one run at a time.
 */
#include "recordings/batch_upload_rows.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "base/crypto.hpp"
#include "base/log.hpp"
#include "base/path_text.hpp"
#include "base/time.hpp"
#include "commands/command_rows.hpp"
#include "recordings/batch_upload_items.hpp"

namespace orvik::recordings {

namespace {

using commands::CommandResult;
using commands::OrderedJson;
using commands::Task;

// Builds what a run needs from the service and the calling window. The callbacks capture the app
// handle instead of the window reference, which may be gone while the background run still emits.
// When the service has no notifier, context.notify stays unset.
BatchUploadContext run_context(const std::shared_ptr<const BatchUploadService>& service,
                               const framework::Window& window) {
  BatchUploadContext context;
  context.sessions = service->sessions;
  context.timings = service->timings;
  context.events = [app = window.app()](std::string_view event, const base::Json& payload) {
    return app.emit(event, payload);
  };
  if (service->notify) {
    // Captures the shared service pointer as well, because the body calls service->notify long
    // after this function has returned.
    context.notify = [service, app = window.app()](const std::string& title,
                                                   const std::string& body) {
      service->notify(app, title, body);
    };
  }
  return context;
}

// Drives the first run of a session and logs how it ended. Parameters are taken by value because
// the spawned coroutine outlives the command that started it.
Task<void> spawn_upload_session(BatchUploadContext context, std::string id,
                                CancelReceiver receiver) {
  base::log::tagged_out("📦 Background task spawned for session: " + id);
  // Must be copied out before the context is moved into perform_upload; the counts are read
  // through it afterwards.
  auto registry = context.sessions.registry;
  auto running = perform_upload(std::move(context), id, std::move(receiver));
  auto result = co_await std::move(running);
  if (!result) {
    base::log::tagged_out(fmt::format("❌ Upload failed for session {}: {}", id, result.error()));
    co_return;
  }
  std::uint64_t uploaded = 0, failed = 0;
  registry->with(id, [&](UploadSessionState& s) {
    uploaded = s.uploaded_count;
    failed = s.failed_count;
  });
  // A run that returns without an error can still have failed files, so the counts choose the
  // message: 3 uploaded and 2 failed logs "completed with errors", 0 uploaded and 5 failed logs
  // "all 5 files failed".
  if (failed == 0) {
    base::log::tagged_out(fmt::format(
        "✅ Upload completed successfully for session: {} ({} files uploaded)", id, uploaded));
  } else if (uploaded > 0) {
    base::log::tagged_out(
        fmt::format("⚠️ Upload completed with errors for session {}: {} uploaded, {} failed",
                    id, uploaded, failed));
  } else {
    base::log::tagged_out(
        fmt::format("❌ Upload failed for session {}: all {} files failed", id, failed));
  }
}

// Same job for a run restarted by resume_upload. It logs only whether perform_upload returned an
// error, so the id can be moved in and no registry handle is kept.
Task<void> resume_upload_session(BatchUploadContext context, std::string id,
                                 CancelReceiver receiver) {
  auto running = perform_upload(std::move(context), std::move(id), std::move(receiver));
  auto result = co_await std::move(running);
  if (result) {
    base::log::tagged_out("Upload resumed and completed successfully");
  } else {
    base::log::tagged_out("Resumed upload failed: " + result.error());
  }
}

// The page's view of a session. The auth headers, the server URL and the full file list stay out
// of it; only the number of files is given.
OrderedJson session_json(const UploadSessionState& s) {
  OrderedJson failed = OrderedJson::array();
  for (const auto& item : s.failed_files) {
    failed.push_back({{"name", item.name}, {"path", item.path}, {"reason", item.reason}});
  }
  OrderedJson out = OrderedJson::object();
  out["id"] = s.id;
  out["collection"] = s.collection;
  out["file_count"] = s.files.size();
  out["current_batch"] = s.current_batch;
  out["uploaded_count"] = s.uploaded_count;
  out["failed_count"] = s.failed_count;
  out["failed_files"] = std::move(failed);
  out["status"] = to_string(s.status);
  out["created_at"] = s.created_at;
  out["max_files_per_batch"] = s.max_files_per_batch;
  return out;
}

}  // namespace

// An unset variable becomes nullopt, while one set to an empty text is passed on as an empty view,
// leaving max_files_per_batch to tell the two apart.
std::uint64_t batch_size_from_environment() {
  const char* value = std::getenv("UPLOAD_MAX_FILES_PER_BATCH");
  return max_files_per_batch(value ? std::optional<std::string_view>(value) : std::nullopt);
}

// The handlers are coroutine lambdas: their captures live in the closure, not in the coroutine
// frame, so a closure must outlive the calls made through it.
commands::RowSet batch_upload_rows(std::shared_ptr<const BatchUploadService> service) {
  using namespace commands;
  RowSet rows;
  rows.push_back(async_command(
      "batch_upload_files",
      args(calling_window(), key<std::vector<std::string>>("files"), key<std::string>("serverUrl"),
           key<std::string>("collection"), key<std::map<std::string, std::string>>("authHeaders"),
           opt<bool>("cleanupAfterUpload")),
      [service](framework::Window window, std::vector<std::string> files, std::string server_url,
                std::string collection, AuthHeaders auth_headers,
                std::optional<bool> cleanup) -> Task<CommandResult> {
        // The first path that fails the check rejects the whole command, before any session
        // exists.
        for (const auto& file : files) {
          if (auto ok = base::check_path_text(file, "files"); !ok) {
            co_return tl::unexpected(std::move(ok.error()));
          }
        }
        tl::expected<std::vector<ExpandedUploadFile>, std::string> expanded;
        // Expansion runs through run_blocking to keep file system work off the coroutine. A thrown
        // exception gets the "Failed to prepare" prefix; an error returned by expand_upload_items
        // is passed on unchanged below.
        try {
          auto expand = [files = std::move(files)] { return expand_upload_items(files); };
          expanded = co_await base::async::run_blocking(std::move(expand));
        } catch (const std::exception& e) {
          co_return tl::unexpected(std::string("Failed to prepare selected items: ") + e.what());
        }
        if (!expanded) co_return tl::unexpected(std::move(expanded.error()));

        UploadSessionState state;
        state.id = base::uuid_v4();
        state.collection = std::move(collection);
        state.server_url = std::move(server_url);
        // files, relative_paths, client_ids and accepted are parallel: index i means the same file
        // in each, so they must grow together. Three files in session S get the client ids S-0,
        // S-1 and S-2.
        for (std::size_t i = 0; i < expanded->size(); ++i) {
          state.files.push_back(std::move((*expanded)[i].path));
          state.relative_paths.push_back(std::move((*expanded)[i].relative_path));
          state.client_ids.push_back(fmt::format("{}-{}", state.id, i));
        }
        state.accepted.assign(state.files.size(), false);
        state.created_at =
            base::format_rfc3339(std::chrono::system_clock::now(), base::kAutoFraction, false);
        state.auth_headers = std::move(auth_headers);
        state.max_files_per_batch = service->batch_size;
        state.cleanup_after_upload = cleanup.value_or(false);
        // Set before the state enters the registry, so a resume arriving early finds a live run
        // and does not start another.
        state.run_live = true;
        // The id and the count are copied here because the state is moved into the registry next.
        const std::string id = state.id;
        const std::uint64_t total = state.files.size();
        service->sessions.registry->insert(std::move(state));
        auto receiver = service->sessions.channels->open(id);
        base::log::tagged_out("🚀 Starting background upload task for session: " + id);
        base::async::Runtime::shared().spawn(
            spawn_upload_session(run_context(service, window), id, std::move(receiver)));
        OrderedJson started = OrderedJson::object();
        started["session_id"] = id;
        started["total_files"] = total;
        co_return started;
      }));
  rows.push_back(async_command("get_upload_sessions", args(), [service]() -> Task<OrderedJson> {
    auto sessions = service->sessions.registry->snapshot();
    // Sorts the snapshot by timestamp text, descending; the registry itself is untouched.
    std::sort(sessions.begin(), sessions.end(),
              [](const UploadSessionState& a, const UploadSessionState& b) {
                return a.created_at > b.created_at;
              });
    OrderedJson out = OrderedJson::array();
    for (const auto& s : sessions) out.push_back(session_json(s));
    co_return out;
  }));
  rows.push_back(async_command("pause_upload", args(key<std::string>("sessionId")),
                               [service](std::string id) -> Task<tl::expected<void, std::string>> {
                                 auto& sessions = service->sessions;
                                 // The empty callback only tests that the session exists, so an
                                 // unknown id is refused before any signal is sent.
                                 if (!sessions.registry->with(id, [](UploadSessionState&) {})) {
                                   co_return tl::unexpected(std::string(kSessionNotFound));
                                 }
                                 if (auto sender = sessions.channels->sender(id)) sender->send();
                                 sessions.registry->with(id, [](UploadSessionState& s) {
                                   s.status = UploadSessionStatus::Paused;
                                 });
                                 co_return tl::expected<void, std::string>();
                               }));
  rows.push_back(async_command(
      "resume_upload", args(calling_window(), key<std::string>("sessionId")),
      [service](framework::Window window, std::string id) -> Task<tl::expected<void, std::string>> {
        auto& sessions = service->sessions;
        // A resume overrides a pause that the run has not seen yet.
        if (auto sender = sessions.channels->sender(id)) (void)sender->take();
        bool start_run = false;
        // Reads and sets run_live in the same callback. Of two resumes on an idle session, the
        // first sees false and starts a run, the second sees true and only sets the status.
        const bool found = sessions.registry->with(id, [&](UploadSessionState& s) {
          s.status = UploadSessionStatus::Running;
          start_run = !s.run_live;
          s.run_live = true;
        });
        if (!found) co_return tl::unexpected(std::string(kSessionNotFound));
        // A run that still drives the session goes on with it; a second one would send its
        // batches again.
        if (start_run) {
          // The new run gets a receiver from a newly opened channel.
          auto receiver = sessions.channels->open(id);
          base::async::Runtime::shared().spawn(
              resume_upload_session(run_context(service, window), id, std::move(receiver)));
        }
        co_return tl::expected<void, std::string>();
      }));
  rows.push_back(async_command("cancel_upload", args(key<std::string>("sessionId")),
                               [service](std::string id) -> Task<void> {
                                 auto& sessions = service->sessions;
                                 if (auto sender = sessions.channels->sender(id)) sender->send();
                                 // Removal hands back the state, which still supplies the accepted
                                 // paths for cleanup. Files not yet accepted are never deleted
                                 // here, and without the cleanup flag nothing is. An unknown id is
                                 // not an error.
                                 auto removed = sessions.registry->remove(id);
                                 if (removed && removed->cleanup_after_upload) {
                                   auto doomed = removed->accepted_paths();
                                   auto deleting = [paths = std::move(doomed)] {
                                     delete_files(paths);
                                   };
                                   co_await base::async::run_blocking(std::move(deleting));
                                 }
                                 sessions.channels->remove(id);
                               }));
  rows.push_back(async_command("is_safe_to_leave", args(), [service]() -> Task<bool> {
    auto sessions = service->sessions.registry->snapshot();
    // With no sessions at all, none_of yields true.
    co_return std::none_of(sessions.begin(), sessions.end(),
                           [](const UploadSessionState& s) { return s.active(); });
  }));
  return rows;
}

}  // namespace orvik::recordings
