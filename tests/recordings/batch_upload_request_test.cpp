// One batch request against the upload peer: the answers the server may give, the retries of a
// transport failure on a manual clock, and the events of every outcome.
#include "recordings/batch_upload_request.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "base/json.hpp"
#include "upload_test_support.hpp"

namespace orvik::recordings {
namespace {

using namespace std::chrono_literals;
using testing::DrivenClock;
using testing::json;
using testing::TempDir;
using testing::UploadPeer;

// Records the file events of a send. The lists sit behind shared pointers because a sink copies
// the pointers: it stays valid after the object is replaced, and assigning a new Events starts an
// empty record that an earlier sink can't write to.
struct Events {
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<json>> statuses = std::make_shared<std::vector<json>>();
  UploadEventSink sink() const {
    return [m = mutex, s = statuses](std::string_view event,
                                     const base::Json& payload) -> tl::expected<void, std::string> {
      std::lock_guard lock(*m);
      // A batch request may emit file status events only. Progress, errors and completion belong
      // to the run around it.
      EXPECT_EQ(event, kFileStatusEvent);
      // The payload is passed through its text because the tests use a JSON type of their own.
      s->push_back(json::parse(payload.dump()));
      return {};
    };
  }
  // "a.txt started", ...
  std::vector<std::string> lines() const {
    std::lock_guard lock(*mutex);
    std::vector<std::string> out;
    for (const auto& s : *statuses) {
      out.push_back(s["file_name"].get<std::string>() + " " + s["status"].get<std::string>());
    }
    return out;
  }
};

class BatchRequestPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"a.txt", "b.txt"}) {
      base::testing::write_text(dir_ / name, std::string("bytes of ") + name);
      // The last value is the file's size: "bytes of " has 9 characters and the name 5, which
      // makes 14. The client ids are "s-a.txt" and "s-b.txt".
      items_.push_back({(dir_ / name).string(), name, std::string("s-") + name, name, 14});
    }
    // The timings keep only a pointer to the clock, which is why the clock is a member that lasts
    // as long as they do.
    timings_.clock = &clock_;
    // Driving starts before the first send, so that the waits between attempts can end without a
    // test moving the clock by hand. TearDown stops it.
    clock_.drive(1s);
  }
  void TearDown() override { clock_.stop(); }

  // Runs one batch to its end and returns its outcome. items_ is passed as it stands, so a file
  // deleted before the call is missed only when the request is built.
  tl::expected<BatchUploadOutcome, BatchFailure> send(const std::string& url,
                                                      AuthHeaders headers = {}) {
    return testing::run_task(send_upload_batch("s", items_, url, "docs", events_.sink(), 1,
                                               std::move(headers), timings_));
  }
  static json status_reply(int status, std::string body) {
    // json::array is spelled out because nested braces holding pairs that start with a string
    // would be read as an object, not as a list of rules.
    return json::array({{{"path_suffix", "/api/upload/batch"},
                         {"replies", json::array({{{"status", status}, {"body", body}}})}}});
  }

  TempDir dir_;
  std::vector<UploadItem> items_;
  DrivenClock clock_;
  BatchUploadTimings timings_;
  Events events_;
};

// Each block has its own peer and record name. The event record isn't reset between them, so only
// the first block can compare it whole.
TEST_F(BatchRequestPeerTest, ServerAnswers) {
  {
    UploadPeer peer(dir_, status_reply(413, "too big"), 0, "p413");
    auto sent = send(peer.url());
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().text, "TOO_MANY_FILES: Server error 413 Payload Too Large: too big");
    EXPECT_TRUE(is_too_many_files_error(sent.error()));
    // No "error" follows the starts: a batch refused for its size is due to be sent again in
    // smaller parts, so its files haven't failed yet.
    EXPECT_EQ(events_.lines(), (std::vector<std::string>{"a.txt started", "b.txt started"}));
  }
  {
    UploadPeer peer(dir_,
                    status_reply(500, R"({"status":"error","rejected_files":[)"
                                      R"({"filename":"a.txt"},{"filename":"b.txt"}]})"),
                    0, "p500ok");
    auto sent = send(peer.url());
    // The body decides before the status code does: a 500 with a readable answer is an outcome
    // with two rejected files, not a failed request.
    ASSERT_TRUE(sent) << sent.error().text;
    EXPECT_EQ(sent->accepted_count, 0u);
    EXPECT_EQ(sent->rejected_uploads.size(), 2u);
  }
  {
    UploadPeer peer(dir_, status_reply(500, "boom"), 0, "p500");
    auto sent = send(peer.url());
    ASSERT_FALSE(sent);
    // Without a readable answer the status and the body make up the error text.
    EXPECT_EQ(sent.error().text, "Server error 500 Internal Server Error: boom");
    EXPECT_FALSE(is_too_many_files_error(sent.error()));
  }
  {
    UploadPeer peer(dir_, status_reply(200, "not json"), 0, "p200");
    auto sent = send(peer.url());
    ASSERT_FALSE(sent);
    // A 200 that can't be read is a failure as well. The parser's own reason stands between the
    // parentheses and is left open.
    EXPECT_TRUE(sent.error().text.starts_with("Invalid successful upload response ("));
    EXPECT_TRUE(sent.error().text.ends_with("): not json"));
  }
  // With no rules the peer gives its normal answer and takes both files.
  UploadPeer peer(dir_, json::array(), 0, "plain");
  auto sent = send(peer.url(), {{"X-Token", "t"}});
  ASSERT_TRUE(sent) << sent.error().text;
  EXPECT_EQ(sent->accepted_client_ids, (std::vector<std::string>{"s-a.txt", "s-b.txt"}));
  ASSERT_EQ(peer.records().size(), 1u);
  EXPECT_EQ(peer.records()[0]["headers"]["X-Token"], "t");
}

TEST_F(BatchRequestPeerTest, TransportFailuresAreRetriedTwiceAndOthersNot) {
  int closed_port = 0;
  {
    UploadPeer gone(dir_, json::array(), 0, "gone");
    // The peer goes away at the end of this block, which leaves a port number that was free a
    // moment ago and has no listener.
    closed_port = gone.port();
  }
  auto sent = send("http://127.0.0.1:" + std::to_string(closed_port));
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().text.starts_with("Request failed after 3 attempts: "))
      << sent.error().text;
  // Three attempts have two waits between them, the second twice as long as the first.
  EXPECT_EQ(clock_.sleeps_of(1s), 1u);
  EXPECT_EQ(clock_.sleeps_of(2s), 1u);
  // Each file starts once and fails once, however many attempts the request made.
  EXPECT_EQ(events_.lines(), (std::vector<std::string>{"a.txt started", "b.txt started",
                                                       "a.txt error", "b.txt error"}));

  // Starts an empty record, so that the lines compared below come from the second request alone.
  events_ = Events();
  UploadPeer peer(dir_, json::array(), 0, "header");
  // A header name can't contain a space, so the request fails before it is sent. Another attempt
  // would end the same way, hence a single one, and the peer has no record of it.
  auto bad = send(peer.url(), {{"Bad Header", "x"}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text.starts_with("Request failed after 1 attempts: "))
      << bad.error().text;
  EXPECT_EQ(events_.lines(), (std::vector<std::string>{"a.txt started", "b.txt started",
                                                       "a.txt error", "b.txt error"}));
  EXPECT_TRUE(peer.records().empty());
}

// A file that cannot be read fails alone: it starts and fails, and the others are sent.
TEST_F(BatchRequestPeerTest, AFileThatCannotBeReadFailsAlone) {
  UploadPeer peer(dir_, json::array(), 0, "alone");
  // The item was built while the file existed and still gives a size of 14, so the loss shows only
  // when the batch is put together.
  std::filesystem::remove(items_[0].path);
  auto sent = send(peer.url());
  ASSERT_TRUE(sent) << sent.error().text;
  EXPECT_EQ(sent->accepted_client_ids, std::vector<std::string>{"s-b.txt"});
  ASSERT_EQ(sent->rejected_uploads.size(), 1u);
  EXPECT_TRUE(
      sent->rejected_uploads[0].reason.starts_with("Failed to read metadata for " + items_[0].path))
      << sent->rejected_uploads[0].reason;
  EXPECT_EQ(sent->rejected_count, 1u);
  EXPECT_FALSE(sent->fully_accepted);
  EXPECT_EQ(sent->summary, "1 files uploaded, 1 rejected");
  // Each file is announced and opened in turn, so a.txt has already failed when b.txt starts.
  EXPECT_EQ(events_.lines(), (std::vector<std::string>{"a.txt started", "a.txt error",
                                                       "b.txt started", "b.txt completed"}));
  // The second event is the error of a.txt. It reports 0 bytes, not the 14 noted in the item,
  // because the size couldn't be read.
  EXPECT_EQ((*events_.statuses)[1]["total_bytes"], 0);
  ASSERT_EQ(peer.records().size(), 1u);

  // With no file left, nothing is sent and the outcome refuses them all.
  events_ = Events();
  std::filesystem::remove(items_[1].path);
  auto none = send(peer.url());
  // Even with nothing to send, the result is an outcome and not a failure, so the caller handles
  // it like any answer that refuses files.
  ASSERT_TRUE(none) << none.error().text;
  EXPECT_EQ(none->accepted_count, 0u);
  EXPECT_EQ(none->rejected_count, 2u);
  EXPECT_EQ(none->summary, "0 files uploaded, 2 rejected");
  EXPECT_EQ(events_.lines(), (std::vector<std::string>{"a.txt started", "a.txt error",
                                                       "b.txt started", "b.txt error"}));
  // The one record is from the first send.
  EXPECT_EQ(peer.records().size(), 1u);
}

}  // namespace
}  // namespace orvik::recordings
