#pragma once
// One batch of a batch-upload session sent to the server as one multipart POST: retried on
// transport failures, reported per file through "upload-file-status", and its answer checked
// against the files that were sent.
#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/clock.hpp"
#include "base/json_fwd.hpp"
#include "recordings/batch_upload_records.hpp"
#include "recordings/recording_upload_protocol.hpp"

namespace orvik::recordings {

using namespace std::chrono_literals;

// Delivers one event to the page; the failure text when it cannot.
using UploadEventSink =
    std::function<tl::expected<void, std::string>(std::string_view event, const base::Json&)>;

// The waits and limits of the batch upload, injectable so that tests run them on a manual clock.
struct BatchUploadTimings {
  base::async::Clock* clock = nullptr;           // null: the system clock
  base::async::Clock::Duration retry_unit = 1s;  // the wait after attempt a is 2^(a-1) of these
  base::async::Clock::Duration paused_wait = 500ms;
  base::async::Clock::Duration after_batch = 10ms;
  base::async::Clock::Duration after_reduction = 200ms;
  base::async::Clock::Duration after_failure = 40ms;
  std::chrono::milliseconds connect_timeout = 120s;
  std::chrono::milliseconds request_timeout = 1800s;

  base::async::Clock& the_clock() const;
};

struct BatchUploadOutcome {
  std::string summary;
  std::vector<std::string> accepted_client_ids;
  std::vector<SkippedUploadItem> rejected_uploads;
  std::uint64_t accepted_count = 0;
  std::uint64_t rejected_count = 0;
  bool fully_accepted = true;
};

// A failed batch: its text, and whether the server refused it as too large (status 413), which
// asks the run for smaller batches. `dropped`: the files that failed on their own before the
// request (their file could not be read, or the form cannot carry their name), with their own
// reasons.
struct BatchFailure {
  std::string text;
  bool too_many_files = false;
  std::vector<SkippedUploadItem> dropped;
};

// The sink with "upload-file-status" held to one "started" and at most one final status
// ("completed" or "error") per file (by client id), whatever repeats them: the attempts of a
// request build their form anew, a batch refused as too large is sent again in smaller pieces,
// and a failed batch is reported by the request and by the run. Other events pass unchanged.
UploadEventSink once_per_file(UploadEventSink inner);

// A file that fails on its own (its metadata or its opening, a name the form cannot carry) fails
// alone: it gets its "error" and is left out of the form, and the others are sent; it counts
// among the outcome's rejected files (or the failure's `dropped`). When every file failed so,
// nothing is sent and the outcome rejects them all.
boost::asio::awaitable<tl::expected<BatchUploadOutcome, BatchFailure>> send_upload_batch(
    std::string session_id, std::vector<UploadItem> items, std::string server_url,
    std::string collection, UploadEventSink events, std::uint64_t batch_number,
    AuthHeaders auth_headers, BatchUploadTimings timings);

tl::expected<BatchUploadOutcome, std::string> validate_batch_response(
    const ServerBatchUploadResponse& answer, const std::vector<UploadItem>& items);

void emit_batch_file_statuses(const UploadEventSink& events, const std::string& session_id,
                              const std::vector<UploadItem>& items,
                              const BatchUploadOutcome& outcome);

std::string_view guess_upload_mime(std::string_view file_name);

// A failure that asks for smaller batches: the server's 413, or a server's error answer that
// says "too many files". Names of files in a failure text (IMG_4130.jpg) never count.
bool is_too_many_files_error(const BatchFailure& failure);

std::string format_upload_summary(std::uint64_t uploaded, std::uint64_t rejected);
std::string server_rejected_message();

// "2s", "1.503s", "850.25ms": the largest unit with a non-zero integral part, every significant
// fractional digit.
std::string format_elapsed(std::chrono::nanoseconds elapsed);

}  // namespace orvik::recordings
