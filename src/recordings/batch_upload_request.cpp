// The batch request: the multipart form built from the files on disk, the attempts, and the
// check of the server's answer against what was sent.
#include "recordings/batch_upload_request.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "base/async/runtime.hpp"
#include "base/http.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "recordings/batch_upload_items.hpp"
#include "recordings/recording_upload.hpp"
#include "recordings/recording_upload_file.hpp"

namespace orvik::recordings {

namespace {

// Counts the first try too, so at most two retries follow it.
constexpr int kBatchAttempts = 3;

// The status as the batch's texts show it; the server's 413 goes by its older name there.
std::string shown_status(int status) {
  return status == 413 ? std::string("413 Payload Too Large") : status_text(status);
}

using base::ascii_lower;

// The pointer to member picks which text field is collected. The array keeps the order of `items`,
// so the arrays of client IDs and relative paths line up index by index.
std::string compact_array(const std::vector<UploadItem>& items, std::string UploadItem::*field) {
  base::Json array = base::Json::array();
  for (const auto& item : items) array.push_back(item.*field);
  return base::to_compact(array);
}

tl::expected<std::uint64_t, std::string> file_size(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return tl::unexpected(os_error_text(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

// Only a probe: the descriptor is closed at once. It lets a file without read permission fail
// alone, before the request is built, instead of failing the whole batch.
tl::expected<void, std::string> can_open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(os_error_text(errno));
  ::close(fd);
  return {};
}

// Sends file status events for one session. It keeps references, not copies, so the sink and the
// session ID must outlive it.
class BatchStatuses {
 public:
  BatchStatuses(const UploadEventSink& events, const std::string& session_id)
      : events_(events), session_id_(session_id) {}

  void emit(const UploadItem& item, std::uint64_t total_bytes, std::string status,
            std::optional<std::string> message) const {
    // An empty sink means nobody listens, and calling it would throw.
    if (!events_) return;
    // The sink's result is dropped on purpose: a listener that fails must not stop the upload.
    UploadFileStatus payload{session_id_, item.name,         item.client_id,
                             total_bytes, std::move(status), std::move(message)};
    (void)events_(kFileStatusEvent, to_json(payload));
  }
  void error_for_all(const std::vector<UploadItem>& items, const std::string& text) const {
    for (const auto& item : items) emit(item, item.size, "error", text);
  }

 private:
  const UploadEventSink& events_;
  const std::string& session_id_;
};

// The outcome of the files that were sent, with the files that failed on their own put back in
// item order among its rejected files.
BatchUploadOutcome with_dropped(BatchUploadOutcome outcome, const std::vector<UploadItem>& items,
                                const std::vector<std::optional<SkippedUploadItem>>& dropped) {
  const std::set<std::string> accepted(outcome.accepted_client_ids.begin(),
                                       outcome.accepted_client_ids.end());
  // Must be worked out before the counts change below. A summary equal to the locally formatted
  // one may be rewritten; any other text came from the server and is kept.
  const bool own_summary =
      outcome.summary == format_upload_summary(outcome.accepted_count, outcome.rejected_count);
  std::vector<SkippedUploadItem> rejected;
  // outcome.rejected_uploads is in the order of the sent items, so one cursor is enough to merge.
  // With items A, B, C, where B was dropped and C refused by the server, A adds nothing, B comes
  // from `dropped` and C takes the cursor's entry. `dropped` must have one slot per item.
  auto next = outcome.rejected_uploads.begin();
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (dropped[i]) {
      rejected.push_back(*dropped[i]);
    } else if (!accepted.contains(items[i].client_id) && next != outcome.rejected_uploads.end()) {
      rejected.push_back(*next++);
    }
  }
  outcome.rejected_uploads = std::move(rejected);
  outcome.rejected_count = outcome.rejected_uploads.size();
  outcome.fully_accepted = outcome.rejected_count == 0;
  // With 8 accepted, 1 refused and 1 dropped, "8 files uploaded, 1 rejected" becomes "8 files
  // uploaded, 2 rejected".
  if (own_summary) {
    outcome.summary = format_upload_summary(outcome.accepted_count, outcome.rejected_count);
  }
  return outcome;
}

std::vector<SkippedUploadItem> dropped_list(
    const std::vector<std::optional<SkippedUploadItem>>& dropped) {
  std::vector<SkippedUploadItem> out;
  for (const auto& d : dropped) {
    if (d) out.push_back(*d);
  }
  return out;
}

}  // namespace

// Wraps a sink so that each client ID gets at most one "started" and one final status. Any status
// other than "started" ends the file, and whatever comes for it afterwards is swallowed and
// reported as success. Other events, and payloads without both text fields, pass straight through.
UploadEventSink once_per_file(UploadEventSink inner) {
  // An empty sink is returned as it is, because a wrapper around it would no longer test as empty.
  if (!inner) return inner;
  struct Seen {
    std::mutex mutex;
    std::set<std::string> started;
    std::set<std::string> ended;
  };
  // The sets sit behind a shared_ptr so that copies of the returned sink share one memory of what
  // was sent; a mutex could not be copied anyway.
  return [inner = std::move(inner), seen = std::make_shared<Seen>()](
             std::string_view event, const base::Json& payload) -> tl::expected<void, std::string> {
    if (event == kFileStatusEvent && payload.is_object()) {
      const auto id = payload.find("client_id");
      const auto status = payload.find("status");
      if (id != payload.end() && id->is_string() && status != payload.end() &&
          status->is_string()) {
        const std::string& key = id->get_ref<const std::string&>();
        // The lock ends with this block, before inner() is called, so a slow listener doesn't hold
        // it and one that sends another event doesn't deadlock.
        std::lock_guard lock(seen->mutex);
        if (seen->ended.contains(key)) return {};
        if (*status == "started") {
          if (!seen->started.insert(key).second) return {};
        } else {
          seen->ended.insert(key);
        }
      }
    }
    return inner(event, payload);
  };
}

base::async::Clock& BatchUploadTimings::the_clock() const {
  return clock != nullptr ? *clock : base::async::system_clock();
}

// Picks the largest unit that fits and trims trailing zeros from the fraction: 1500000 ns gives
// "1.5ms".
std::string format_elapsed(std::chrono::nanoseconds elapsed) {
  struct Unit {
    std::int64_t ns;
    int digits;
    const char* suffix;
  };
  static constexpr Unit kUnits[] = {
      {1000000000, 9, "s"}, {1000000, 6, "ms"}, {1000, 3, "µs"}, {1, 0, "ns"}};
  // A negative span counts as zero, which falls through to the last unit and gives "0ns".
  const std::int64_t ns = std::max<std::int64_t>(elapsed.count(), 0);
  for (const auto& unit : kUnits) {
    if (ns < unit.ns && unit.ns != 1) continue;
    std::string text = std::to_string(ns / unit.ns);
    if (unit.digits > 0 && ns % unit.ns != 0) {
      // The remainder is padded to the unit's full width, or its leading zeros would be lost:
      // 1050000 ns leaves 50000, written "050000", which gives "1.05ms" and not "1.5ms".
      std::string fraction = fmt::format("{:0{}}", ns % unit.ns, unit.digits);
      while (fraction.ends_with('0')) fraction.pop_back();
      text += "." + fraction;
    }
    return text + unit.suffix;
  }
  return "0ns";
}

std::string_view guess_upload_mime(std::string_view file_name) {
  static constexpr std::pair<std::string_view, std::string_view> kTable[] = {
      {"md", "text/markdown"},
      {"pdf", "application/pdf"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"png", "image/png"},
      {"gif", "image/gif"},
      {"bmp", "image/bmp"},
      {"tif", "image/tiff"},
      {"tiff", "image/tiff"},
      {"doc", "application/msword"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"ppt", "application/vnd.ms-powerpoint"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"xls", "application/vnd.ms-excel"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"csv", "text/csv"},
      {"txt", "text/plain"},
      {"rtf", "application/rtf"},
      {"odt", "application/vnd.oasis.opendocument.text"},
      {"htm", "text/html"},
      {"html", "text/html"},
      {"xml", "application/xml"},
  };
  // Only the part after the last dot counts, in lower case, so "Report.PDF" is found as "pdf". A
  // name without a dot is looked up whole.
  const auto dot = file_name.rfind('.');
  const std::string extension =
      ascii_lower(dot == std::string_view::npos ? file_name : file_name.substr(dot + 1));
  for (const auto& [ext, mime] : kTable) {
    if (ext == extension) return mime;
  }
  return "application/octet-stream";
}

bool is_too_many_files_error(const BatchFailure& failure) { return failure.too_many_files; }

// with_dropped() recognises a locally made summary by comparing with this exact text, so local
// summaries must be made here.
std::string format_upload_summary(std::uint64_t uploaded, std::uint64_t rejected) {
  return fmt::format("{} files uploaded, {} rejected", uploaded, rejected);
}

std::string server_rejected_message() { return "Server rejected the upload"; }

// Checks the server's answer against the submitted items and sorts each item into accepted or
// rejected. An answer that contradicts itself or the submission is an error and gives no outcome;
// a consistent answer that refuses every file is still a successful result.
tl::expected<BatchUploadOutcome, std::string> validate_batch_response(
    const ServerBatchUploadResponse& answer, const std::vector<UploadItem>& items) {
  const std::uint64_t n = items.size();
  const std::uint64_t a = answer.accepted_files;
  if (a > n) {
    return tl::unexpected(
        fmt::format("Invalid upload response: server accepted {} of {} submitted files", a, n));
  }
  const bool successful = answer.status == "success";
  // A status other than "success" together with accepted files is a contradiction, so neither half
  // of the answer is used.
  if (!successful && a > 0) {
    return tl::unexpected(
        answer.message.value_or("Server returned an inconsistent upload response"));
  }
  // A failure without any per-file list concerns the batch as a whole. With such a list the code
  // goes on, so that each file gets its own reason.
  if (!successful && answer.rejected_files.empty() && answer.skipped_files.empty()) {
    return tl::unexpected(answer.message.value_or(server_rejected_message()));
  }
  std::set<std::string> submitted;
  for (const auto& item : items) submitted.insert(item.client_id);
  // A set counts repeated IDs once: accepted_files 3 with the IDs a, a, b gives 2 and fails the
  // comparison below.
  std::set<std::string> returned;
  for (const auto& entry : answer.file_metadata) {
    if (entry.client_id) returned.insert(*entry.client_id);
  }
  std::set<std::string> accepted;
  if (!returned.empty()) {
    if (returned.size() != a) {
      return tl::unexpected(fmt::format(
          "Invalid upload response: accepted_files is {}, but {} accepted client IDs were "
          "returned",
          a, returned.size()));
    }
    for (const auto& id : returned) {
      if (!submitted.contains(id)) {
        return tl::unexpected(
            std::string("Invalid upload response: server returned an unknown client ID"));
      }
    }
    accepted = std::move(returned);
  } else if (a == n) {
    // Without IDs, a count equal to the number submitted still leaves no doubt: every file was
    // accepted.
    accepted = submitted;
  } else if (a > 0) {
    // With 2 of 5 accepted and no IDs, nothing tells which 2, so the answer is refused rather than
    // guessed at.
    return tl::unexpected(fmt::format(
        "Invalid upload response: {} accepted files were reported without client IDs", a));
  }
  BatchUploadOutcome outcome;
  // Going through the items, not the answer, puts each item in exactly one of the two lists and in
  // item order, which with_dropped() relies on.
  for (const auto& item : items) {
    if (accepted.contains(item.client_id)) {
      outcome.accepted_client_ids.push_back(item.client_id);
    } else {
      outcome.rejected_uploads.push_back({item.name, item.path, describe_rejection(answer, item)});
    }
  }
  // Catches submitted items that share a client ID: one returned ID would then match two items
  // while accepted_files says 1.
  if (outcome.accepted_client_ids.size() != a) {
    return tl::unexpected(
        std::string("Invalid upload response: accepted file count does not match submitted files"));
  }
  outcome.accepted_count = a;
  outcome.rejected_count = outcome.rejected_uploads.size();
  outcome.fully_accepted = outcome.rejected_count == 0;
  outcome.summary =
      answer.message.value_or(format_upload_summary(a, outcome.rejected_uploads.size()));
  return outcome;
}

// Sends the final status of each item: "completed" for accepted ones, otherwise "error" with the
// reason found by the item's path.
void emit_batch_file_statuses(const UploadEventSink& events, const std::string& session_id,
                              const std::vector<UploadItem>& items,
                              const BatchUploadOutcome& outcome) {
  const std::set<std::string> accepted(outcome.accepted_client_ids.begin(),
                                       outcome.accepted_client_ids.end());
  BatchStatuses statuses(events, session_id);
  for (const auto& item : items) {
    if (accepted.contains(item.client_id)) {
      statuses.emit(item, item.size, "completed", std::nullopt);
      continue;
    }
    auto entry = std::find_if(outcome.rejected_uploads.begin(), outcome.rejected_uploads.end(),
                              [&](const SkippedUploadItem& r) { return r.path == item.path; });
    statuses.emit(item, item.size, "error",
                  entry != outcome.rejected_uploads.end()
                      ? entry->reason
                      : std::string("The server did not accept this file"));
  }
}

// Sends one batch in up to kBatchAttempts tries. Each try checks the files, builds the form and
// opens the request; only a failure to open it can lead to another try, while any response ends
// the loop. Files that fail locally are dropped and merged into the result instead of failing the
// batch. The parameters are taken by value because the coroutine's frame must own them across its
// suspensions.
boost::asio::awaitable<tl::expected<BatchUploadOutcome, BatchFailure>> send_upload_batch(
    std::string session_id, std::vector<UploadItem> items, std::string server_url,
    std::string collection, UploadEventSink events, std::uint64_t batch_number,
    AuthHeaders auth_headers, BatchUploadTimings timings) {
  using Result = tl::expected<BatchUploadOutcome, BatchFailure>;
  // Per item: the reason it failed on its own, once for all attempts.
  std::vector<std::optional<SkippedUploadItem>> dropped(items.size());
  // Captures `dropped` by reference, so each failure carries the files dropped up to that moment.
  auto fail = [&dropped](std::string text, bool too_many = false) {
    return Result(tl::unexpect, BatchFailure{std::move(text), too_many, dropped_list(dropped)});
  };
  base::HttpClientConfig config;
  config.max_idle_per_host = 10;
  config.idle_connection_timeout = std::chrono::seconds(90);
  config.bulk = true;
  auto client = base::HttpClient::build(std::move(config));
  if (!client) co_return fail("Failed to create HTTP client: " + client.error());
  const std::string address = server_url + "/api/upload/batch";
  base::log::tagged_out(fmt::format("📤 Uploading batch {} to: {}", batch_number, address));
  auto& clock = timings.the_clock();
  // Has to come before `statuses`, which refers to this variable, and outside the loop: every try
  // emits "started" again, and the wrapper lets only the first one through.
  events = once_per_file(std::move(events));
  const BatchStatuses statuses(events, session_id);
  // Marks a file as failed for good: later tries skip it because its slot is filled. The text is
  // moved last, after the log and the event have used it.
  const auto drop = [&](std::size_t i, std::uint64_t size, std::string text) {
    base::log::tagged_out("❌ " + text);
    statuses.emit(items[i], size, "error", text);
    dropped[i] = SkippedUploadItem{items[i].name, items[i].path, std::move(text)};
  };
  std::string last_error;
  std::vector<UploadItem> sending;  // the items of the form
  int attempt = 1;
  for (;; ++attempt) {
    // The form is built anew for each try because the previous one was moved into its request. The
    // files are checked again too, so one that vanished between tries is dropped then.
    const auto started = clock.now();
    base::Multipart form;
    sending.clear();
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (dropped[i]) continue;
      const UploadItem& item = items[i];
      auto stat_it = [path = item.path] { return file_size(path); };  // named: see completion.hpp
      // File-system calls can block, on a network mount for example, so they run through
      // run_blocking() and not directly in the coroutine.
      auto size = co_await base::async::run_blocking(std::move(stat_it));
      // Every file starts once, also one that fails at once.
      statuses.emit(item, size ? *size : 0, "started", std::nullopt);
      if (!size) {
        drop(i, 0, fmt::format("Failed to read metadata for {}: {}", item.path, size.error()));
        continue;
      }
      if (item.name.find('\0') != std::string::npos) {
        drop(i, *size, fmt::format("Cannot send {}: a form cannot carry its name", item.path));
        continue;
      }
      auto open_it = [path = item.path] { return can_open(path); };
      auto opened = co_await base::async::run_blocking(std::move(open_it));
      if (!opened) {
        drop(i, *size, fmt::format("Failed to open file {}: {}", item.path, opened.error()));
        continue;
      }
      auto part = base::MultipartPart::from_file("files", item.path,
                                                 std::string(guess_upload_mime(item.name)));
      part.filename = item.name;
      // The size is the one measured in this try, not item.size, which may be out of date by now.
      part.file_size = *size;
      form.parts.push_back(std::move(part));
      sending.push_back(item);
    }
    const std::size_t file_parts = sending.size();
    // If all files were dropped, the result is an outcome with every file rejected and no request
    // is made. Only a batch that was empty from the start is a failure.
    if (file_parts == 0) {
      // Nothing left to send: every file failed on its own.
      if (items.empty()) co_return fail("No files could be read");
      BatchUploadOutcome none;
      // The zero counts match the empty outcome, so with_dropped() sees its own kind of summary
      // and recounts it: three dropped files give "0 files uploaded, 3 rejected".
      none.summary = format_upload_summary(0, 0);
      co_return with_dropped(std::move(none), items, dropped);
    }
    // The three fields describe the files that are sent, in their order, before them.
    form.parts.insert(
        form.parts.begin(),
        {base::MultipartPart::text("collection", collection),
         base::MultipartPart::text("client_ids", compact_array(sending, &UploadItem::client_id)),
         base::MultipartPart::text("relative_paths",
                                   compact_array(sending, &UploadItem::relative_path))});
    base::log::tagged_out(fmt::format("⏱️ Batch {} form built in {} ({} files)", batch_number,
                                      format_elapsed(clock.now() - started), file_parts));

    base::HttpRequest request("POST", address);
    request.body = std::move(form);
    for (const auto& [name, value] : auth_headers) request.headers.push_back({name, value});
    request.connect_timeout = timings.connect_timeout;
    request.total_timeout = timings.request_timeout;
    const auto sent_at = clock.now();
    auto stream = co_await client->open(std::move(request));
    if (!stream) {
      const std::string error = stream.error().text();
      const std::string took = format_elapsed(clock.now() - sent_at);
      last_error = error;
      // Retries need both a try left and an error that classify_io_failure() picks out. The wait
      // doubles: one retry_unit after the first try, two after the second.
      if (attempt < kBatchAttempts && classify_io_failure(stream.error())) {
        const auto wait = timings.retry_unit * (1 << (attempt - 1));
        base::log::tagged_out(fmt::format(
            "⚠️ Batch {} upload attempt {} failed after {} ({}), retrying in {}s...",
            batch_number, attempt, took, error, 1 << (attempt - 1)));
        co_await clock.sleep_for(wait);
        continue;
      }
      base::log::tagged_out(fmt::format("❌ Batch {} upload attempt {} failed after {}: {}",
                                        batch_number, attempt, took, error));
      break;
    }
    const int status = stream->status();
    base::log::tagged_out(fmt::format("⏱️ Batch {} request finished in {} (status: {})",
                                      batch_number, format_elapsed(clock.now() - sent_at),
                                      shown_status(status)));
    auto raw = co_await stream->read_to_end();
    // A response has already begun here, so the server may have handled the batch; it is not sent
    // again.
    if (!raw) co_return fail("Failed to read upload response: " + raw.error().text());
    const std::string body = base::decode_body_text(*raw, stream->header("Content-Type"));

    // No error status is sent for the files here; the caller gets the failure with too_many_files
    // set, which is_too_many_files_error() reports.
    if (status == 413) {
      base::log::tagged_out(
          fmt::format("⚠️ Server rejected batch {} with 413: {}", batch_number, body));
      co_return fail(fmt::format("TOO_MANY_FILES: Server error {}: {}", shown_status(status), body),
                     true);
    }
    // Parsed before the status is judged, because an error response may also carry per-file
    // rejections.
    auto answer = read_batch_response(body);
    if (status < 200 || status > 299) {
      if (answer) {
        auto outcome = validate_batch_response(*answer, sending);
        // An error status is taken as a per-file result only if the answer refuses every file
        // sent. Anything else, such as a body that isn't JSON, becomes one server error for all of
        // them.
        if (outcome && outcome->accepted_count == 0 && outcome->rejected_count == sending.size()) {
          emit_batch_file_statuses(events, session_id, sending, *outcome);
          co_return with_dropped(std::move(*outcome), items, dropped);
        }
      }
      std::string text = fmt::format("Server error {}: {}", shown_status(status), body);
      base::log::tagged_out("❌ " + text);
      // Only the files of this request get the text; dropped ones already had their own error
      // event.
      statuses.error_for_all(sending, text);
      co_return fail(std::move(text),
                     ascii_lower(body).find("too many files") != std::string::npos);
    }
    if (!answer) {
      co_return fail(
          fmt::format("Invalid successful upload response ({}): {}", answer.error(), body));
    }
    // Compared with `sending`, not `items`: the server never saw the dropped files, so counting
    // them would make a full acceptance look partial.
    auto outcome = validate_batch_response(*answer, sending);
    if (!outcome) co_return fail(std::move(outcome.error()));
    emit_batch_file_statuses(events, session_id, sending, *outcome);
    // These counts cover the server's verdict only; dropped files join the outcome in
    // with_dropped() below.
    if (outcome->rejected_count == 0) {
      base::log::tagged_out(fmt::format("✅ Upload batch {} successful: {} files", batch_number,
                                        outcome->accepted_count));
    } else {
      base::log::tagged_out(
          fmt::format("⚠️ Upload batch {} completed with {} uploaded and {} rejected",
                      batch_number, outcome->accepted_count, outcome->rejected_count));
    }
    co_return with_dropped(std::move(*outcome), items, dropped);
  }
  // Reached only through the break above, which skips the loop's increment, so `attempt` is the
  // number of tries made: 1 after an error that isn't retried, 3 when all were used up.
  std::string text = fmt::format("Request failed after {} attempts: {}", attempt, last_error);
  base::log::tagged_out("❌ " + text);
  statuses.error_for_all(sending, text);
  co_return fail(std::move(text));
}

}  // namespace orvik::recordings
