// The recording upload worker: the file check, the choice between the resumable transfer and
// the single multipart upload, and the multipart upload with its stall watch and retries.
#include "recordings/recording_upload.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>

#include "base/async/race.hpp"
#include "base/async/runtime.hpp"
#include "base/json_reader.hpp"
#include "base/log.hpp"
#include "recordings/recording_upload_file.hpp"

namespace orvik::recordings {

namespace {

// Upper bound on the passes of the loop in run. A stall, a retryable failure and the change of
// address after a 404 each use one up.
constexpr int kAttempts = 3;
// The tail run cuts off after a 404, which turns "/api/files/upload/recording" into the plain
// "/api/files/upload".
constexpr std::string_view kRecordingSuffix = "/recording";

// Phrases of a broken exchange in the client's error text, compared without ASCII case.
constexpr std::string_view kRetryPhrases[] = {
    "body write aborted", "early end",         "connection reset",
    "broken pipe",        "connection closed", "incomplete message",
};

// Whole seconds for the log, cut and not rounded: 2500 ms reads "2s".
std::string wait_text(base::async::Clock::Duration wait) {
  return fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(wait).count());
}

// Why a multipart attempt's watch ended it before the answer.
enum class WatchEnd { Cancelled, Stalled };

// Posts the whole file, up to kAttempts times. The request, sink and timings are held by
// reference: they are parameters of run_audio_upload, whose coroutine frame awaits run and so
// outlives it. size_ is measured once before the first attempt and serves as the part's length,
// the progress total and the value the server's answer is checked against.
class MultipartUpload {
 public:
  MultipartUpload(const RecordingUploadRequest& request, CancelFlag cancel, ProgressSink& progress,
                  const RecordingUploadTimings& timings, std::uint64_t listed_size)
      : request_(request),
        cancel_(std::move(cancel)),
        progress_(progress),
        timings_(timings),
        size_(listed_size) {}

  // Cancellation, a file that won't open, an error classify_io_failure rejects and a 4xx answer
  // end the loop at once. Stalls, retryable errors and other bad statuses leave their text in
  // `last`, which is returned when the attempts run out.
  boost::asio::awaitable<tl::expected<std::string, std::string>> run(std::string target) {
    base::log::tagged_out(
        fmt::format("📤 Uploading session audio: {} ({} bytes)", request_.file_name, size_));
    auto client = base::HttpClient::build(base::HttpClientConfig{});
    if (!client) co_return tl::unexpected("Failed to create HTTP client: " + client.error());
    client_ = std::move(*client);
    std::string last;
    for (int a = 1; a <= kAttempts; ++a) {
      // The flag isn't read during a retry wait, so a cancel set while sleeping takes effect here,
      // before another request goes out.
      if (cancel_->load()) co_return tl::unexpected(std::string(kCancelledText));
      // Named: g++ 12 destroys a lambda made inside a co_await expression twice.
      auto open = [path = request_.file_path] { return UploadFile::open(path); };
      // Checks before each attempt that the file still opens. The body itself is built from the
      // path in send_watched, not from this handle.
      auto opened = co_await base::async::run_blocking(std::move(open));
      if (!opened) co_return tl::unexpected("Failed to open audio file: " + opened.error());

      // A fresh counter for each attempt, as the file is sent from its start again; a kept one
      // would show the earlier attempt's bytes as progress.
      auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
      auto sent = co_await send_watched(target, counter);
      if (std::holds_alternative<WatchEnd>(sent)) {
        if (std::get<WatchEnd>(sent) == WatchEnd::Cancelled) {
          co_return tl::unexpected(std::string(kCancelledText));
        }
        last = fmt::format(
            "Upload stalled: no bytes accepted for {}s ({} of {} bytes sent)",
            std::chrono::duration_cast<std::chrono::seconds>(timings_.stall_limit).count(),
            counter->load(), size_);
        // No wait after the last attempt: the stall text goes straight back to the caller.
        if (a < kAttempts) {
          auto wait = retry_wait(a);
          base::log::tagged_out(
              fmt::format("⚠️  Session audio upload attempt {}/{} stalled, retrying in {}", a,
                          kAttempts, wait_text(wait)));
          co_await timings_.the_clock().sleep_for(wait);
        }
        continue;
      }
      // Not ended by the watch, so the variant holds the client's own result: a stream whose head
      // has arrived, or a transport error.
      auto& stream = std::get<0>(sent);
      if (!stream) {
        std::string text = "Upload request failed: " + stream.error().text();
        if (!classify_io_failure(stream.error())) co_return tl::unexpected(std::move(text));
        last = std::move(text);
        co_await retry_after(a, last);
        continue;
      }
      const int status = stream->status();
      // A 2xx leaves the loop whatever confirm finds, so a file the server has accepted isn't
      // posted again because its confirmation was late or unreadable.
      if (status >= 200 && status <= 299) co_return co_await confirm(*stream);
      // Wanted just for the message: a body that fails or comes late becomes an empty string, and
      // the status still decides what follows.
      auto body = co_await read_within(*stream);
      std::string text = fmt::format("Upload failed with status {}: {}", status_text(status),
                                     body.value_or(std::string()));
      // Must stand before the 4xx return. The next pass starts without a wait, and the shortened
      // target no longer ends in "/recording", so a second 404 is final.
      if (status == 404 && target.ends_with(kRecordingSuffix)) {
        target.resize(target.size() - kRecordingSuffix.size());
        continue;
      }
      if (status >= 400 && status <= 499) co_return tl::unexpected(std::move(text));
      // Statuses outside 2xx and 4xx get here, such as 503, and are tried again after a wait.
      last = std::move(text);
      co_await retry_after(a, last);
    }
    co_return tl::unexpected(std::move(last));
  }

 private:
  using Sent = std::variant<tl::expected<base::HttpStream, base::HttpError>, WatchEnd>;

  // Doubles with the attempt: 2 units after the first and 4 after the second, so 2 s and 4 s with
  // the default unit.
  base::async::Clock::Duration retry_wait(int attempt) const {
    return timings_.multipart_retry_unit * (1 << attempt);
  }

  // Returns without sleeping after the last attempt, so the final failure isn't held back by a
  // wait that no request follows.
  boost::asio::awaitable<void> retry_after(int attempt, const std::string& failure) {
    if (attempt >= kAttempts) co_return;
    auto wait = retry_wait(attempt);
    base::log::tagged_out(
        fmt::format("⚠️  Session audio upload attempt {}/{} failed ({}), retrying in {}",
                    attempt, kAttempts, failure, wait_text(wait)));
    co_await timings_.the_clock().sleep_for(wait);
  }

  // The request until its answer's head, raced against the watch; the loser is dropped, which
  // closes an abandoned request's connection.
  boost::asio::awaitable<Sent> send_watched(const std::string& target,
                                            std::shared_ptr<std::atomic<std::uint64_t>> counter) {
    base::MultipartPart part = base::MultipartPart::from_file(
        "file", request_.file_path, std::string(upload_content_type(request_.file_name)));
    part.filename = request_.file_name;
    part.file_size = size_;
    // The counter watch polls. Were it not set on the part, the count would stay 0 and a request
    // longer than stall_limit would be taken for stalled.
    part.read_counter = counter;
    base::HttpRequest post("POST", target);
    for (const auto& [name, value] : request_.auth_headers) post.headers.push_back({name, value});
    post.body = base::Multipart{{std::move(part)}};
    post.connect_timeout = timings_.multipart_connect_timeout;
    post.total_timeout = multipart_request_timeout(size_);
    auto sending = client_.open(std::move(post));
    auto watching = watch(counter);
    std::optional<tl::expected<base::HttpStream, base::HttpError>> opened;
    std::optional<WatchEnd> ended;
    // Gives the index of the winner, 0 for the request and 1 for the watch. Only the winner's
    // optional may be dereferenced; the other can still be empty.
    const std::size_t first =
        co_await base::async::first_to_end(base::async::keep_result(std::move(sending), opened),
                                           base::async::keep_result(std::move(watching), ended));
    if (first == 1) co_return Sent(*ended);
    co_return Sent(std::move(*opened));
  }

  // Has no successful end: it returns on cancel or stall alone, and otherwise runs until the
  // request wins the race. The stall limit also covers the wait for the answer, since the count
  // stops changing once the last byte is counted; with the default, a head that takes 120 s from
  // then on ends the attempt.
  boost::asio::awaitable<WatchEnd> watch(std::shared_ptr<std::atomic<std::uint64_t>> counter) {
    auto& clock = timings_.the_clock();
    std::uint64_t seen = 0;
    auto changed = clock.now();
    for (;;) {
      if (cancel_->load()) co_return WatchEnd::Cancelled;
      const std::uint64_t count = counter->load();
      if (count != seen) {
        seen = count;
        changed = clock.now();
      }
      // Sent on every tick, moved or not. awaitingResponse turns true once the count reaches the
      // listed size.
      RecordingUploadProgress p{count, size_, count >= size_};
      if (progress_) progress_(p.to_json_text());
      if (clock.now() - changed >= timings_.stall_limit) co_return WatchEnd::Stalled;
      // The tick bounds how late a cancel is noticed: about 1 s by default.
      co_await clock.sleep_for(timings_.multipart_tick);
    }
  }

  // The whole body within the confirmation limit; nothing when it fails or comes late.
  boost::asio::awaitable<std::optional<std::string>> read_within(base::HttpStream& stream) {
    auto reading = stream.read_to_end();
    // Two layers: the outer optional is empty when the limit passed, the inner result holds an
    // error when the read failed. Both become nullopt here, while confirm gives each its own text.
    auto body = co_await base::async::with_timeout(std::move(reading), timings_.the_clock(),
                                                   timings_.confirmation_limit);
    if (!body || !*body) co_return std::nullopt;
    co_return std::move(**body);
  }

  // Turns a 2xx answer into the stored file's url. The status alone isn't success: the body must
  // arrive in time, parse with a url and not contradict the size.
  boost::asio::awaitable<tl::expected<std::string, std::string>> confirm(base::HttpStream& stream) {
    auto reading = stream.read_to_end();
    auto body = co_await base::async::with_timeout(std::move(reading), timings_.the_clock(),
                                                   timings_.confirmation_limit);
    if (!body)
      co_return tl::unexpected(std::string("Conferma del server non ricevuta entro 30 secondi"));
    if (!*body)
      co_return tl::unexpected("Failed to parse upload response: " + body->error().text());
    auto answer = base::json::read_document<UploadResponse>(**body);
    if (!answer) co_return tl::unexpected("Failed to parse upload response: " + answer.error());
    // The size is optional in the answer, so one without it passes; 900 answered for a listed 1000
    // fails.
    if (answer->size && *answer->size != size_) co_return tl::unexpected(size_mismatch_error());
    base::log::tagged_out(fmt::format("✅ Session audio uploaded: {}", answer->url));
    co_return std::move(answer->url);
  }

  const RecordingUploadRequest& request_;
  CancelFlag cancel_;
  ProgressSink& progress_;
  const RecordingUploadTimings& timings_;
  std::uint64_t size_;
  base::HttpClient client_;
};

// Blocks, so run_audio_upload calls it on the blocking pool.
tl::expected<std::uint64_t, std::string> listed_size(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return tl::unexpected(os_error_text(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

base::async::Clock& RecordingUploadTimings::the_clock() const {
  return clock != nullptr ? *clock : base::async::system_clock();
}

// The doubled braces are fmt's escape for literal ones. Numbers and a boolean are the only values,
// so nothing needs JSON escaping.
std::string RecordingUploadProgress::to_json_text() const {
  return fmt::format(R"({{"sentBytes":{},"totalBytes":{},"awaitingResponse":{}}})", sent_bytes,
                     total_bytes, awaiting_response);
}

std::string size_mismatch_error() {
  return "Il server ha ricevuto una dimensione audio diversa. Copia locale conservata.";
}

// Allows one second per 20000 bytes with a floor of ten minutes: 60,000,000 bytes get 3000 s, and
// anything under 12,000,000 gets 600 s.
std::chrono::seconds multipart_request_timeout(std::uint64_t size) {
  return std::chrono::seconds(std::max<std::uint64_t>(size / 20000, 600));
}

// The error's kind is tried first; the phrases serve the kinds not named here. False makes
// MultipartUpload::run give up at once.
bool classify_io_failure(const base::HttpError& error) {
  using Kind = base::HttpErrorKind;
  if (error.kind == Kind::Timeout || error.os_error == ETIMEDOUT) return true;
  // Connection establishment, through a proxy and the TLS handshake included.
  if (error.kind == Kind::Connect || error.kind == Kind::Proxy || error.kind == Kind::Tls) {
    return true;
  }
  // The exchange broke off while the request or a body was on its way.
  if (error.kind == Kind::Transport) return true;
  // Lowers a copy, as the phrases are in lower case: "Connection reset by peer" then matches
  // "connection reset".
  std::string text = error.text();
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return std::any_of(
      std::begin(kRetryPhrases), std::end(kRetryPhrases),
      [&](std::string_view phrase) { return text.find(phrase) != std::string::npos; });
}

// Takes its parameters by value so that the coroutine frame owns them across every suspension; the
// transfer and MultipartUpload refer to them there.
boost::asio::awaitable<tl::expected<std::string, std::string>> run_audio_upload(
    RecordingUploadRequest request, CancelFlag cancel, ProgressSink progress,
    RecordingUploadTimings timings) {
  auto query = [path = request.file_path] { return listed_size(path); };  // named, see above
  auto size = co_await base::async::run_blocking(std::move(query));
  if (!size) co_return tl::unexpected("Audio file not found: " + size.error());
  // An empty file stops here, before a request of either path is made.
  if (*size == 0) co_return tl::unexpected(std::string("Audio temp file is empty"));
  std::string target = plain_upload_address(request.server_url);
  if (request.recording_upload) {
    auto resumable = co_await run_resumable_transfer(request, cancel, progress, timings);
    switch (resumable.kind) {
      case ResumableOutcome::Kind::Url:
        co_return std::move(resumable.text);
      case ResumableOutcome::Kind::Failed:
        co_return tl::unexpected(std::move(resumable.text));
      case ResumableOutcome::Kind::NotAvailable:
        // Only NotAvailable falls through to the multipart upload, at the recording address first;
        // run drops to the plain one if that answers 404. A failed transfer returns above and
        // isn't repeated as a multipart upload.
        target = recording_upload_address(request.server_url);
        break;
    }
  }
  MultipartUpload upload(request, std::move(cancel), progress, timings, *size);
  co_return co_await upload.run(std::move(target));
}

}  // namespace orvik::recordings
