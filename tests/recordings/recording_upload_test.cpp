// The recording upload worker against the upload peer: the resumable transfer with its retries,
// resumption and fallback, the single multipart upload with its stall watch, and cancellation.
#include "recordings/recording_upload.hpp"

#include <gtest/gtest.h>

#include <cctype>

#include "base/crypto.hpp"
#include "upload_test_support.hpp"

namespace orvik::recordings {
namespace {

using namespace std::chrono_literals;
using testing::DrivenClock;
using testing::json;
using testing::noise;
using testing::ProgressLog;
using testing::run_task;
using testing::TempDir;
using testing::test_timings;
using testing::UploadPeer;

constexpr std::string_view kTransfers = "/api/files/upload/recording/transfers";

std::string create_line() { return "POST " + std::string(kTransfers); }

// A test calls start() first, because request() reads the address from peer_, which is null until
// then. After that upload() runs the worker to its end, and the peer's records and the progress
// log tell what happened. The content is kept in content_ so that the expected key and digests can
// be computed apart from the worker.
class UploadTest : public ::testing::Test {
 protected:
  // Writes the recording and starts the peer.
  void start(std::size_t size, const json& rules = json::array(), std::uint64_t chunk_bytes = 0) {
    content_ = noise(size);
    base::testing::write_text(file_, content_);
    peer_ = std::make_unique<UploadPeer>(dir_, rules, chunk_bytes);
  }

  // The two slashes after the address make each test that uses this request also cover their
  // removal.
  RecordingUploadRequest request(bool recording = true) const {
    return {
        file_.string(), peer_->url("//"), {{"Authorization", "Bearer t"}}, "take.wav", recording};
  }

  // Drives the clock while the worker runs and stops it before returning, so the recorded sleeps
  // are complete when a test counts them. It may be called again on the same fixture, as the file
  // checks do.
  tl::expected<std::string, std::string> upload(bool recording = true,
                                                DrivenClock::Duration step = 200ms) {
    clock_.drive(step);
    auto result =
        run_task(run_audio_upload(request(recording), cancel_, progress_.sink(), timings_));
    clock_.stop();
    return result;
  }

  std::string chunk_line() const { return "PUT " + std::string(kTransfers) + "/" + key(); }
  std::string complete_line() const {
    return "POST " + std::string(kTransfers) + "/" + key() + "/complete";
  }
  // Derived from the name, size and digest of the whole content, the same three values the worker
  // has to use, so a wrong digest there shows up as a wrong address.
  std::string key() const {
    return transfer_key("take.wav", content_.size(), base::sha256_hex(content_));
  }
  std::vector<json> stored() const { return peer_->records("stored"); }

  TempDir dir_;
  std::filesystem::path file_ = dir_ / "take.wav";
  std::string content_;
  std::unique_ptr<UploadPeer> peer_;
  DrivenClock clock_;
  // Built from clock_, which must therefore be declared above it; file_ depends on dir_ in the
  // same way.
  RecordingUploadTimings timings_ = test_timings(clock_);
  CancelFlag cancel_ = std::make_shared<std::atomic<bool>>(false);
  ProgressLog progress_;
};

TEST_F(UploadTest, ResumableTransferSendsCheckedChunksAndCompletes) {
  // 2621440 bytes are two and a half chunks of 1048576, so the last chunk is a short one of
  // 524288. With the create and complete requests that makes five requests.
  start(2621440, json::array(), 1048576);
  auto url = upload();
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(*url, "/files/" + key());

  const auto requests = peer_->records();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(peer_->request_lines(),
            (std::vector<std::string>{create_line(), chunk_line(), chunk_line(), chunk_line(),
                                      complete_line()}));
  const json create = json::parse(requests[0]["body"].get<std::string>());
  EXPECT_EQ(create, (json{{"key", key()},
                          {"name", "take.wav"},
                          {"sha256", base::sha256_hex(content_)},
                          {"size", content_.size()}}));
  const std::pair<std::uint64_t, std::uint64_t> chunks[] = {
      {0, 1048576}, {1048576, 1048576}, {2097152, 524288}};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& r = requests[i + 1];
    const auto [offset, length] = chunks[i];
    EXPECT_EQ(r["headers"]["Upload-Offset"], std::to_string(offset));
    // The checksum covers the bytes of this chunk alone; the digest of the whole file goes into
    // the create body.
    EXPECT_EQ(r["headers"]["Upload-Checksum"],
              base::sha256_hex(std::string_view(content_).substr(offset, length)));
    EXPECT_EQ(r["headers"]["Content-Type"], "application/octet-stream");
    EXPECT_EQ(r["body_size"], length);
  }
  for (const auto& r : requests) EXPECT_EQ(r["headers"]["Authorization"], "Bearer t");
  ASSERT_EQ(stored().size(), 1u);
  EXPECT_EQ(stored()[0]["sha256"], base::sha256_hex(content_));

  std::vector<json> expected;
  // One report at the start and one after each chunk, then the total a second time. Since
  // awaitingResponse is set once all bytes are sent, both of the last two carry it.
  for (std::uint64_t sent : {0u, 1048576u, 2097152u, 2621440u, 2621440u}) {
    expected.push_back(
        {{"sentBytes", sent}, {"totalBytes", 2621440}, {"awaitingResponse", sent == 2621440}});
  }
  EXPECT_EQ(progress_.all(), expected);
}

TEST_F(UploadTest, ARetriedAttemptResumesWhereTheServerStands) {
  // The second chunk fails once; the next attempt's create answer says one chunk is held.
  start(3000,
        json::array({{{"method", "PUT"},
                      {"path_contains", "/transfers/"},
                      {"replies", json::array({{{"pass", true}}, {{"status", 503}}})}}}),
        1000);
  // Replies are used up in order: the first chunk passes and the second gets 503. The new create
  // answer reports 1000 bytes held, so the chunks at 1000 and 2000 follow, and the first chunk is
  // not sent again.
  auto url = upload();
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(peer_->request_lines(),
            (std::vector<std::string>{create_line(), chunk_line(), chunk_line(), create_line(),
                                      chunk_line(), chunk_line(), complete_line()}));
  // Record 4 is the first chunk after the second create request.
  EXPECT_EQ(peer_->records()[4]["headers"]["Upload-Offset"], "1000");
  // The wait between transfer attempts is slept in slices of 200 ms, so 2 s shows up as ten
  // sleeps.
  EXPECT_EQ(clock_.sleeps_of(200ms), 10u);  // one wait of 2 s
  EXPECT_EQ(stored()[0]["sha256"], base::sha256_hex(content_));
}

TEST_F(UploadTest, WithoutResumableEndpointsTheMultipartUploadTakesOver) {
  // Two retryable failures and then a 404: no create answer was ever read, so the appliance has
  // no resumable endpoints; the multipart upload starts at the recording address.
  start(5000,
        json::array({{{"path_suffix", "/transfers"},
                      {"replies",
                       json::array({{{"status", 503}}, {{"status", 503}}, {{"status", 404}}})}}}));
  auto url = upload();
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(peer_->request_lines(),
            (std::vector<std::string>{create_line(), create_line(), create_line(),
                                      "POST /api/files/upload/recording"}));
  // In slices of 200 ms these are 10 and 20 sleeps.
  EXPECT_EQ(clock_.sleeps_of(200ms), 30u);  // waits of 2 s and 4 s
  ASSERT_EQ(stored().size(), 1u);
  EXPECT_EQ(stored()[0]["sha256"], base::sha256_hex(content_));
  // The part's type is derived from the name take.wav, while the chunks of a transfer go out as
  // application/octet-stream.
  EXPECT_EQ(stored()[0]["content_type"], "audio/wav");
  EXPECT_NE(stored()[0]["disposition"].get<std::string>().find("filename=\"take.wav\""),
            std::string::npos);
}

TEST_F(UploadTest, A404FromTheRecordingAddressMovesToThePlainOneAtOnce) {
  // The 405 ends the transfer without a retry and leads to the multipart upload. Its first address
  // answers 404, a status that is otherwise retried, but here it selects the plain address
  // instead.
  start(100,
        json::array({{{"path_suffix", "/transfers"}, {"replies", json::array({{{"status", 405}}})}},
                     {{"path_suffix", "/upload/recording"},
                      {"replies", json::array({{{"status", 404}}})}}}));
  auto url = upload();
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(peer_->request_lines(),
            (std::vector<std::string>{create_line(), "POST /api/files/upload/recording",
                                      "POST /api/files/upload"}));
  // The multipart upload sleeps its first wait as one piece of 2 s, so no such sleep means that it
  // moved on without waiting.
  EXPECT_EQ(clock_.sleeps_of(2s), 0u);
}

TEST_F(UploadTest, ResumableFailuresEndTheUploadWithoutFallback) {
  struct Case {
    const char* what;
    json rules;
    std::string text;
    std::size_t requests;
  };
  std::string upper = base::sha256_hex(noise(3000));
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The wrong digest is final, hence one request. With offset_delta -1 the first chunk is answered
  // with 999 where 1000 is expected; that is retried, and three attempts of create and chunk make
  // six requests. In the last case the create passes, the chunk gets 500 and the second create
  // gets 405; as a create answer was read before, the 405 no longer means that the endpoints are
  // missing.
  const std::vector<Case> cases = {
      {"a digest the server wrote in capitals",
       json::array({{{"path_suffix", "/transfers"},
                     {"replies", json::array({{{"state", {{"sha256", upper}}}}})}}}),
       std::string(kIntegrityText), 1},
      {"every chunk answer one byte short",
       json::array({{{"method", "PUT"},
                     {"replies", json::array({{{"offset_delta", -1}},
                                              {{"offset_delta", -1}},
                                              {{"offset_delta", -1}}})}}}),
       std::string(kOffsetMovedText), 6},
      {"a 405 once a create answer was read",
       json::array({{{"method", "PUT"}, {"replies", json::array({{{"status", 500}}})}},
                    {{"path_suffix", "/transfers"},
                     {"replies", json::array({{{"pass", true}}, {{"status", 405}}})}}}),
       "Invio non riuscito (405 Method Not Allowed). La copia locale è conservata.", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    UploadPeer peer(dir, c.rules, 1000);
    // Each case has a peer and a clock of its own, so the request counts do not add up across
    // cases; the fixture's peer is not used here.
    peer_.reset();
    content_ = noise(3000);
    base::testing::write_text(file_, content_);
    RecordingUploadRequest req{file_.string(), peer.url(), {}, "take.wav", true};
    DrivenClock clock;
    clock.drive(200ms);
    // The progress sink may be null; the upload then runs without reports.
    auto result = run_task(run_audio_upload(req, cancel_, nullptr, test_timings(clock)));
    clock.stop();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.text);
    EXPECT_EQ(peer.records().size(), c.requests);
    // Nothing stored proves that no multipart upload stepped in after the failure.
    EXPECT_TRUE(peer.records("stored").empty());
  }
}

TEST_F(UploadTest, ACreateAnswerWithUrlFinishesAtOnce) {
  // The url in the first answer says that the server already has the whole recording, so neither a
  // chunk nor a complete request follows.
  start(100, json::array({{{"path_suffix", "/transfers"},
                           {"replies", json::array({{{"state", {{"url", "/done"}}}}})}}}));
  auto url = upload();
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(*url, "/done");
  EXPECT_EQ(peer_->records().size(), 1u);
  EXPECT_EQ(progress_.all().size(), 1u);
}

TEST_F(UploadTest, CancellingAbandonsTheRequestInFlight) {
  start(100, json::array({{{"path_suffix", "/transfers"},
                           {"replies", json::array({{{"silent", true}}})}}}));
  clock_.drive(170ms);
  // Spawned with a future instead of going through upload(), which would block this thread and
  // leave nobody to set the flag.
  auto running = boost::asio::co_spawn(base::async::Runtime::shared().make_strand(),
                                       run_audio_upload(request(), cancel_, nullptr, timings_),
                                       boost::asio::use_future);
  // The flag must be set only after the request has arrived, or the test would cover a
  // cancellation before the request instead of one in flight.
  ASSERT_TRUE(base::testing::eventually([&] { return peer_->records().size() == 1; }));
  cancel_->store(true);
  // The peer never answers, so this returns only because the worker gives up the request itself.
  auto result = running.get();
  clock_.stop();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kCancelledText);
  // The connection must be closed as well, not just abandoned. It is polled because the closing
  // may become visible a little after the result.
  EXPECT_TRUE(base::testing::eventually(
      [&] { return base::testing::client_connections_to(peer_->port()) == 0; }));
}

TEST_F(UploadTest, MultipartOnlyWhenNotARecordingUpload) {
  // The peer would accept a transfer, so the single POST shows that the flag in the request
  // decides the way.
  start(20000);
  auto url = upload(false);
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(peer_->request_lines(), (std::vector<std::string>{"POST /api/files/upload"}));
  EXPECT_EQ(peer_->records()[0]["headers"]["Authorization"], "Bearer t");
  EXPECT_EQ(stored()[0]["sha256"], base::sha256_hex(content_));
  const auto progress = progress_.all();
  ASSERT_FALSE(progress.empty());
  // The total is the size of the file, without the multipart framing around it.
  EXPECT_EQ(progress.front()["totalBytes"], 20000);
}

TEST_F(UploadTest, MultipartStatuses) {
  struct Case {
    json replies;
    std::string text;  // the start of the failure text; empty: success
    std::size_t requests;
    bool stall = false;    // the stall limit in force
    bool confirm = false;  // the confirmation limit in force
  };
  // 401 and 413 end at once, while 500 and 502 are retried up to three attempts and the last
  // status is reported. An answer that states 101 bytes for a file of 100, one that cannot be
  // parsed and a confirmation that never completes are not retried, though a stall is.
  const std::vector<Case> cases = {
      {json::array({{{"status", 401}, {"body", "no"}}}),
       "Upload failed with status 401 Unauthorized: no", 1},
      {json::array({{{"status", 413}}}), "Upload failed with status 413 Content Too Large: ", 1},
      {json::array({{{"status", 500}},
                    {{"status", 502}, {"body", "gw"}},
                    {{"status", 502}, {"body", "gw"}}}),
       "Upload failed with status 502 Bad Gateway: gw", 3},
      {json::array({{{"status", 500}}, {{"pass", true}}}), "", 2},
      {json::array({{{"state", {{"size", 101}}}}}), size_mismatch_error(), 1},
      {json::array({{{"status", 200}, {"body", "{}"}}}), "Failed to parse upload response: ", 1},
      {json::array({{{"silent", true}}, {{"silent", true}}, {{"silent", true}}}),
       "Upload stalled: no bytes accepted for 120s (", 3, true},
      {json::array({{{"hang_body", true}}}), "Conferma del server non ricevuta entro 30 secondi", 1,
       false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TempDir dir;
    UploadPeer peer(dir, json::array({{{"path_suffix", "/upload"}, {"replies", c.replies}}}));
    base::testing::write_text(file_, noise(100));
    RecordingUploadRequest req{file_.string(), peer.url(), {}, "take.wav", false};
    DrivenClock clock;
    RecordingUploadTimings timings = test_timings(clock);
    // The limits are set just for the cases that test them, since the driven clock runs ahead of
    // the real exchange and might trip them elsewhere.
    if (c.stall) timings.stall_limit = 120s;
    if (c.confirm) timings.confirmation_limit = 30s;
    clock.drive(1s);
    auto result = run_task(run_audio_upload(req, cancel_, nullptr, timings));
    clock.stop();
    // A stall may be seen before its request has reached the peer (the clock runs ahead of the
    // real exchange), so only the outcome and the two waits count there.
    if (!c.stall) {
      EXPECT_EQ(peer.records().size(), c.requests);
    }
    if (c.text.empty()) {
      EXPECT_TRUE(result) << result.error();
      // One failure and one success leave exactly one wait, the first of 2 s.
      EXPECT_EQ(clock.sleeps_of(2s), 1u);
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with(c.text)) << result.error();
    // Only the end of the text is compared, because the count of bytes sent before the stall is
    // not fixed.
    if (c.stall) {
      EXPECT_TRUE(result.error().ends_with(" of 100 bytes sent)")) << result.error();
    }
    // Three attempts have two waits between them, one of 2 s and one of 4 s; a case with a single
    // request must not wait at all.
    EXPECT_EQ(clock.sleeps_of(2s) + clock.sleeps_of(4s), c.requests == 3 ? 2u : 0u);
  }
}

TEST_F(UploadTest, FileChecksComeBeforeAnyRequest) {
  start(0);
  auto empty = upload();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "Audio temp file is empty");
  // The same fixture now runs without its file, which must give a different text from the empty
  // one.
  std::filesystem::remove(file_);
  auto missing = upload();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Audio file not found: ")) << missing.error();
  EXPECT_TRUE(peer_->records().empty());
}

// The hashing pass reads ahead of its hasher: cancelled before it starts, it ends with the
// cancellation and no request goes out.
TEST_F(UploadTest, CancelledBeforeTheHashingPassSendsNothing) {
  start(5 * 1048576 + 17);
  // The flag is set before the worker starts. The create body and the key both need the digest of
  // the whole file, so a cancelled hashing pass leaves nothing that could be sent.
  cancel_->store(true);
  auto url = upload();
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error(), kCancelledText);
  EXPECT_TRUE(peer_->records().empty());
}

TEST(UploadWorkerTest, ClassifyIoFailure) {
  using base::HttpErrorKind;
  struct Case {
    base::HttpError error;
    bool retry;
  };
  // The kind or the error number can decide alone, as ETIMEDOUT does under kind Other. Otherwise
  // the texts are searched without regard to case, including inner ones: "Connection RESET by
  // peer" matches as the second entry. A request that could not be built and an unknown text are
  // not retried.
  const Case cases[] = {
      {{HttpErrorKind::Timeout, {"timed out"}}, true},
      {{HttpErrorKind::Other, {"x"}, false, ETIMEDOUT}, true},
      {{HttpErrorKind::Connect, {"refused"}}, true},
      {{HttpErrorKind::Transport, {"error sending request"}}, true},
      {{HttpErrorKind::Other, {"outer", "Connection RESET by peer"}}, true},
      {{HttpErrorKind::Other, {"Incomplete Message"}}, true},
      {{HttpErrorKind::Request, {"error building request", "invalid header name"}}, false},
      {{HttpErrorKind::Other, {"no such thing"}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_io_failure(c.error), c.retry) << c.error.text();
}

// Both values fit 20000 bytes a second: 12000000 / 20000 = 600 and 13000000 / 20000 = 650. They do
// not show what a smaller file gets.
TEST(UploadWorkerTest, TheWholeRequestLimitGrowsWithTheFile) {
  EXPECT_EQ(multipart_request_timeout(12'000'000), 600s);
  EXPECT_EQ(multipart_request_timeout(13'000'000), 650s);
}

}  // namespace
}  // namespace orvik::recordings
