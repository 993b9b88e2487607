// The resumable path of a recording upload: hash the file, ask the appliance where its transfer
// stands, send the missing bytes in checked chunks, complete it. The server is the authority on
// the position: every attempt resumes from the offset its create answer gives.
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/async/channel.hpp"
#include "base/async/race.hpp"
#include "base/async/runtime.hpp"
#include "base/crypto.hpp"
#include "recordings/recording_upload.hpp"
#include "recordings/recording_upload_file.hpp"

namespace orvik::recordings {

namespace {

constexpr int kResumableAttempts = 3;
constexpr int kFirstRetryPeriods = 10;
// Chunks read ahead of the one being sent; with it, at most three chunks are in memory.
constexpr std::size_t kReadAhead = 2;

struct Chunk {
  base::SharedBytes bytes;
  std::string checksum;
};

// Chunk buffers, used again once the request that sent one lets go of it: a fresh 4 MiB buffer
// for every chunk cost a page fault for each of its pages, and a copy into it; a buffer used
// again is already mapped, and the file is read straight into it. No more are made than are in
// use at once (the chunk being sent and those read ahead).
class ChunkBuffers : public std::enable_shared_from_this<ChunkBuffers> {
 public:
  // A buffer of `length` bytes (of no particular content) that comes back here once dropped.
  std::shared_ptr<std::string> take(std::size_t length) {
    std::unique_ptr<std::string> buffer;
    {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        buffer = std::move(free_.back());
        free_.pop_back();
      }
    }
    if (!buffer) buffer = std::make_unique<std::string>();
    buffer->resize(length);
    return {buffer.release(), [weak = weak_from_this()](std::string* dropped) {
              std::unique_ptr<std::string> owned(dropped);
              if (auto self = weak.lock()) {
                std::lock_guard lock(self->mutex_);
                self->free_.push_back(std::move(owned));
              }
            }};
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<std::string>> free_;
};

struct Hashed {
  std::uint64_t size = 0;
  std::string digest;
};

// Pieces read for the hashing pass between two hand-overs from its reader to its hasher.
constexpr std::size_t kHashBatchPieces = 8;

// The hashing pass in one thread: read a piece, hash it.
tl::expected<Hashed, std::string> hash_file_in_turn(const UploadFile& file,
                                                    const CancelFlag& cancel, std::uint64_t size) {
  base::Sha256 hash;
  std::string buffer(UploadFile::kReadPiece, '\0');
  std::uint64_t position = 0;
  for (;;) {
    if (cancel->load()) return tl::unexpected(std::string(kCancelledText));
    auto got = file.read_at(position, buffer.data(), buffer.size());
    if (!got) return tl::unexpected(std::move(got.error()));
    if (*got == 0) break;
    hash.update(std::string_view(buffer.data(), *got));
    position += *got;
  }
  return Hashed{size, hash.finish_hex()};
}

// The hashing pass, on a blocking worker: a thread of its own reads the file, one batch of
// pieces ahead, while this one hashes the batch before, so that copying the file in and hashing
// it take the time of the longer of the two, not of both. The cancel flag is looked at before
// every read.
tl::expected<Hashed, std::string> hash_file(const UploadFile& file, const CancelFlag& cancel) {
  auto size = file.size();
  if (!size) return tl::unexpected(std::move(size.error()));
  struct Batch {
    std::string bytes;
    std::size_t used = 0;
  };
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Batch> full;  // read, not yet hashed
  std::vector<Batch> free(2);
  bool ended = false;  // the reader is done: end of file, a failed read or cancelled
  std::optional<std::string> failure;
  auto read_all = [&] {
    std::uint64_t position = 0;
    for (;;) {
      Batch batch;
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return !free.empty(); });
        batch = std::move(free.back());
        free.pop_back();
      }
      batch.bytes.resize(UploadFile::kReadPiece * kHashBatchPieces);
      batch.used = 0;
      bool last = false;
      std::optional<std::string> error;
      while (!last && batch.used < batch.bytes.size()) {
        if (cancel->load()) {
          error = std::string(kCancelledText);
          break;
        }
        const std::size_t want = std::min(UploadFile::kReadPiece, batch.bytes.size() - batch.used);
        auto got = file.read_at(position, batch.bytes.data() + batch.used, want);
        if (!got) {
          error = std::move(got.error());
          break;
        }
        last = *got == 0;
        batch.used += *got;
        position += *got;
      }
      std::lock_guard lock(mutex);
      full.push_back(std::move(batch));
      if (error || last) {
        failure = std::move(error);
        ended = true;
      }
      changed.notify_all();
      if (ended) return;
    }
  };
  std::thread reader;
  try {
    reader = std::thread(read_all);
  } catch (const std::system_error&) {
    return hash_file_in_turn(file, cancel, *size);  // no thread to spare: read and hash in turn
  }
  base::Sha256 hash;
  for (;;) {
    Batch batch;
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return !full.empty() || ended; });
      if (full.empty()) break;
      batch = std::move(full.front());
      full.pop_front();
    }
    hash.update(std::string_view(batch.bytes.data(), batch.used));
    std::lock_guard lock(mutex);
    free.push_back(std::move(batch));
    changed.notify_all();
  }
  reader.join();
  if (failure) return tl::unexpected(std::move(*failure));
  return Hashed{*size, hash.finish_hex()};
}

// Ends once the flag is seen set, looking at once and then every period.
boost::asio::awaitable<void> watch_cancel(CancelFlag cancel, base::async::Clock& clock,
                                          base::async::Clock::Duration period) {
  for (;;) {
    if (cancel->load()) co_return;
    co_await clock.sleep_for(period);
  }
}

TransferFailure cancelled_failure() { return {std::string(kCancelledText), false, false}; }

class ResumableTransfer {
 public:
  ResumableTransfer(const RecordingUploadRequest& request, CancelFlag cancel, ProgressSink progress,
                    const RecordingUploadTimings& timings)
      : request_(request),
        cancel_(std::move(cancel)),
        progress_(std::move(progress)),
        timings_(timings) {}

  boost::asio::awaitable<ResumableOutcome> run() {
    // Named: g++ 12 destroys a lambda made inside a co_await expression twice.
    auto open = [path = request_.file_path] { return UploadFile::open(path); };
    auto opened = co_await base::async::run_blocking(std::move(open));
    if (!opened) co_return failed(std::move(opened.error()));
    file_ = std::move(*opened);
    auto hash = [file = file_, cancel = cancel_] { return hash_file(*file, cancel); };
    auto hashed = co_await base::async::run_blocking(std::move(hash));
    if (!hashed) co_return failed(std::move(hashed.error()));
    size_ = hashed->size;
    digest_ = std::move(hashed->digest);
    key_ = transfer_key(request_.file_name, size_, digest_);
    create_body_ = create_transfer_body(key_, request_.file_name, digest_, size_);
    // A bulk client: the chunks travel on its own thread, and the attempts run there too, so
    // that a chunk's request and its answer never wait for a turn of the shared runtime.
    base::HttpClientConfig config;
    config.bulk = true;
    auto client = base::HttpClient::build(std::move(config));
    if (!client) co_return failed(std::move(client.error()));
    client_ = std::move(*client);
    auto attempts = run_attempts();
    co_return co_await boost::asio::co_spawn(client_.executor(), std::move(attempts),
                                             boost::asio::use_awaitable);
  }

 private:
  // Up to three attempts, with their waits between.
  boost::asio::awaitable<ResumableOutcome> run_attempts() {
    TransferFailure last;
    bool created = false;
    for (int n = 0; n < kResumableAttempts; ++n) {
      auto attempt = co_await run_attempt(created);
      if (attempt.outcome) co_return std::move(*attempt.outcome);
      TransferFailure& failure = attempt.failure;
      if (!failure.retryable) co_return failed(std::move(failure.message));
      last = std::move(failure);
      if (n < 2) {
        const int periods = kFirstRetryPeriods << n;
        for (int p = 0; p < periods; ++p) {
          if (cancel_->load()) co_return failed(std::string(kCancelledText));
          co_await timings_.the_clock().sleep_for(timings_.retry_period);
        }
      }
    }
    co_return failed(std::move(last.message));
  }

  // An attempt ends with the upload's outcome or with the failure that ended it.
  struct Attempt {
    std::optional<ResumableOutcome> outcome;
    TransferFailure failure;
  };

  static ResumableOutcome failed(std::string text) {
    return {ResumableOutcome::Kind::Failed, std::move(text)};
  }
  static Attempt fail(TransferFailure failure) { return {std::nullopt, std::move(failure)}; }

  boost::asio::awaitable<TransferAnswer> send(base::HttpRequest request) {
    base::HttpRequest limited = std::move(request);
    limited.connect_timeout = timings_.transfer_connect_timeout;
    limited.total_timeout = timings_.transfer_request_timeout;
    co_return co_await send_cancellable_request(client_, std::move(limited), cancel_, timings_);
  }

  void report(const TransferState& state) {
    RecordingUploadProgress p{state.offset, state.size, state.offset == state.size};
    if (progress_) progress_(p.to_json_text());
  }

  boost::asio::awaitable<Attempt> run_attempt(bool& created) {
    auto answer = co_await send(
        create_transfer_request(request_.server_url, request_.auth_headers, create_body_));
    if (!answer) {
      if (answer.error().endpoint_missing && !created) {
        co_return Attempt{ResumableOutcome{ResumableOutcome::Kind::NotAvailable, {}}, {}};
      }
      co_return fail(std::move(answer.error()));
    }
    created = true;
    TransferState state = std::move(*answer);
    if (auto ok = accept_state(state, AnswerTo::Create, size_, digest_); !ok) {
      co_return fail(std::move(ok.error()));
    }
    for (;;) {
      report(state);
      if (state.url) {
        co_return Attempt{ResumableOutcome{ResumableOutcome::Kind::Url, *state.url}, {}};
      }
      if (state.offset == size_) {
        auto done = co_await send(
            complete_transfer_request(request_.server_url, request_.auth_headers, key_));
        if (!done) co_return fail(std::move(done.error()));
        if (auto ok = accept_state(*done, AnswerTo::Complete, size_, digest_); !ok) {
          co_return fail(std::move(ok.error()));
        }
        state = std::move(*done);
        continue;
      }
      const std::uint64_t start = state.offset;
      const std::uint64_t length = std::min(size_ - start, state.chunk_bytes);
      auto chunk = co_await take_chunk(start, length);
      if (!chunk) {
        co_return fail({"Lettura della copia locale non riuscita: " + chunk.error(), false, false});
      }
      read_ahead(start + length, state.chunk_bytes);
      auto moved =
          co_await send(chunk_request(request_.server_url, request_.auth_headers, key_, start,
                                      std::move(chunk->bytes), std::move(chunk->checksum)));
      if (!moved) co_return fail(std::move(moved.error()));
      if (auto ok = accept_state(*moved, AnswerTo::Chunk, size_, digest_, start + length); !ok) {
        co_return fail(std::move(ok.error()));
      }
      state = std::move(*moved);
    }
  }

  using ChunkRead = tl::expected<Chunk, std::string>;
  // A chunk being read and summed on a blocking worker.
  struct Ahead {
    std::uint64_t start = 0;
    std::uint64_t length = 0;
    base::async::OneshotReceiver<ChunkRead> chunk;
  };

  static ChunkRead read_and_sum(const UploadFile& file, ChunkBuffers& buffers, std::uint64_t start,
                                std::uint64_t length) {
    base::Sha256 hash;
    auto buffer = buffers.take(length);
    auto read = file.read_into(start, length, buffer->data(),
                               [&hash](std::string_view piece) { hash.update(piece); });
    if (!read) return tl::unexpected(std::move(read.error()));
    return Chunk{std::move(buffer), hash.finish_hex()};
  }

  // A chunk's bytes and checksum, on a blocking worker.
  boost::asio::awaitable<ChunkRead> read_chunk(std::uint64_t start, std::uint64_t length) {
    auto read = [file = file_, buffers = buffers_, start, length] {
      return read_and_sum(*file, *buffers, start, length);
    };
    co_return co_await base::async::run_blocking(std::move(read));
  }

  // Starts reading the chunks that follow `from` (of `chunk_bytes` each) on blocking workers,
  // up to kReadAhead of them, while the current one travels: a loaded machine may take longer
  // to read and sum one chunk than the server takes to store one, and two workers keep the
  // connection busy. Used only when the server's answers ask for exactly those chunks.
  void read_ahead(std::uint64_t from, std::uint64_t chunk_bytes) {
    std::uint64_t next = ahead_.empty() ? from : ahead_.back().start + ahead_.back().length;
    while (ahead_.size() < kReadAhead && next < size_) {
      const std::uint64_t length = std::min(size_ - next, chunk_bytes);
      auto [sender, receiver] = base::async::oneshot<ChunkRead>();
      boost::asio::post(
          base::async::Runtime::shared().blocking_pool(),
          [file = file_, buffers = buffers_, next, length, sender = std::move(sender)]() mutable {
            sender.send(read_and_sum(*file, *buffers, next, length));
          });
      ahead_.push_back(Ahead{next, length, std::move(receiver)});
      next += length;
    }
  }

  // The chunk read ahead when it is the one asked for and was read whole; else read now, so
  // that a read error is the one of this chunk. Reads ahead of a chunk the server did not ask
  // for are dropped.
  boost::asio::awaitable<ChunkRead> take_chunk(std::uint64_t start, std::uint64_t length) {
    if (!ahead_.empty() && (ahead_.front().start != start || ahead_.front().length != length)) {
      ahead_.clear();
    }
    if (!ahead_.empty()) {
      auto receiver = std::move(ahead_.front().chunk);
      ahead_.pop_front();
      auto chunk = co_await receiver.recv();
      if (chunk && *chunk) co_return std::move(*chunk);
    }
    co_return co_await read_chunk(start, length);
  }

  const RecordingUploadRequest& request_;
  CancelFlag cancel_;
  ProgressSink progress_;
  const RecordingUploadTimings& timings_;
  std::shared_ptr<UploadFile> file_;
  std::shared_ptr<ChunkBuffers> buffers_ = std::make_shared<ChunkBuffers>();
  std::uint64_t size_ = 0;
  std::string digest_;
  std::string key_;
  std::string create_body_;
  base::HttpClient client_;
  std::deque<Ahead> ahead_;
};

}  // namespace

boost::asio::awaitable<TransferAnswer> send_cancellable_request(
    base::HttpClient client, base::HttpRequest request, CancelFlag cancel,
    const RecordingUploadTimings& timings) {
  auto sending = read_transfer_response(std::move(client), std::move(request));
  auto watching = watch_cancel(cancel, timings.the_clock(), timings.watch_period);
  std::optional<TransferAnswer> answer;
  const std::size_t first = co_await base::async::first_to_end(
      base::async::keep_result(std::move(sending), answer), std::move(watching));
  if (first == 1) co_return tl::unexpected(cancelled_failure());
  co_return std::move(*answer);
}

boost::asio::awaitable<ResumableOutcome> run_resumable_transfer(
    const RecordingUploadRequest& request, CancelFlag cancel, ProgressSink progress,
    const RecordingUploadTimings& timings) {
  ResumableTransfer transfer(request, std::move(cancel), std::move(progress), timings);
  co_return co_await transfer.run();
}

}  // namespace orvik::recordings
