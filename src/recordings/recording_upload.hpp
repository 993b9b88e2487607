#pragma once
// The upload of one recording to the appliance: the resumable transfer in checked chunks, with
// the single multipart upload as its fallback when the appliance has no resumable endpoints.
// The local file is only read; every failure is one text for the user.
#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/async/clock.hpp"
#include "recordings/recording_upload_protocol.hpp"

namespace orvik::recordings {

using namespace std::chrono_literals;

// Set by cancel_recording_upload, read by the running upload.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// Takes one progress record as JSON text; what it cannot deliver it drops.
using ProgressSink = std::function<void(std::string json_text)>;

// The waits and limits of an upload, injectable so that tests run them on a manual clock.
struct RecordingUploadTimings {
  base::async::Clock* clock = nullptr;  // null: the system clock

  // Resumable transfer.
  base::async::Clock::Duration watch_period = 200ms;  // the cancel flag's check during requests
  base::async::Clock::Duration retry_period = 200ms;  // retry waits are 10 or 20 of these
  std::chrono::milliseconds transfer_connect_timeout = 15s;
  std::chrono::milliseconds transfer_request_timeout = 120s;

  // Single multipart upload.
  base::async::Clock::Duration multipart_tick = 1s;
  base::async::Clock::Duration stall_limit = 120s;
  base::async::Clock::Duration multipart_retry_unit = 1s;  // the wait after attempt a is 2^a
  base::async::Clock::Duration confirmation_limit = 30s;
  std::chrono::milliseconds multipart_connect_timeout = 30s;

  base::async::Clock& the_clock() const;
};

// The arguments of one upload as the command hands them over.
struct RecordingUploadRequest {
  std::string file_path;
  std::string server_url;
  AuthHeaders auth_headers;
  std::string file_name;
  bool recording_upload = false;
};

// {"sentBytes":…,"totalBytes":…,"awaitingResponse":…}
struct RecordingUploadProgress {
  std::uint64_t sent_bytes = 0;
  std::uint64_t total_bytes = 0;
  bool awaiting_response = false;

  std::string to_json_text() const;
};

// The outcome of the resumable path: the stored file's url, not available (no resumable
// endpoints: fall back to the multipart upload), or a failure text.
struct ResumableOutcome {
  enum class Kind { Url, NotAvailable, Failed };
  Kind kind = Kind::Failed;
  std::string text;  // the url or the failure text
};

boost::asio::awaitable<ResumableOutcome> run_resumable_transfer(
    const RecordingUploadRequest& request, CancelFlag cancel, ProgressSink progress,
    const RecordingUploadTimings& timings);

// One resumable request, abandoned (closing its connection) once the cancel flag is seen set.
boost::asio::awaitable<TransferAnswer> send_cancellable_request(
    base::HttpClient client, base::HttpRequest request, CancelFlag cancel,
    const RecordingUploadTimings& timings);

// The whole upload: the url the appliance stored the file under, or one failure text.
boost::asio::awaitable<tl::expected<std::string, std::string>> run_audio_upload(
    RecordingUploadRequest request, CancelFlag cancel, ProgressSink progress,
    RecordingUploadTimings timings = {});

// A transport failure (no response) that deserves another attempt.
bool classify_io_failure(const base::HttpError& error);

std::string size_mismatch_error();

// The whole-request limit of a multipart upload: max(size / 20000, 600) seconds.
std::chrono::seconds multipart_request_timeout(std::uint64_t size);

}  // namespace orvik::recordings
