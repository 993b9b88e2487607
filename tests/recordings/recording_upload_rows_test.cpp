// upload_session_audio and cancel_recording_upload as the page calls them, and the registry of
// running uploads between them.
#include "recordings/recording_upload_rows.hpp"

#include <gtest/gtest.h>

#include "../support/command_harness.hpp"
#include "commands/command_table.hpp"
#include "framework/headless/test_client.hpp"
#include "upload_test_support.hpp"

namespace orvik::recordings {
namespace {

using namespace std::chrono_literals;
using base::Json;
using testing::DrivenClock;
using testing::json;
using testing::TempDir;
using testing::UploadPeer;

TEST(ActiveRecordingUploadsTest, OneUploadPerIdAndCancelSetsItsFlag) {
  ActiveRecordingUploads registry;
  // The test keeps its own pointer to the flag, as a running upload would, and so sees what cancel
  // does to it.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(registry.add("", flag));
  auto again = registry.add("", std::make_shared<std::atomic<bool>>(false));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Invio già in corso");
  // Cancelling an id that is not registered succeeds and leaves the other uploads alone, so a
  // cancel that arrives after the end is no error.
  EXPECT_TRUE(registry.cancel("other"));
  EXPECT_FALSE(flag->load());
  EXPECT_TRUE(registry.cancel(""));
  EXPECT_TRUE(registry.cancel(""));
  EXPECT_TRUE(flag->load());
  // Removing the entry is what frees the id for the next add.
  registry.remove("");
  EXPECT_TRUE(registry.add("", std::make_shared<std::atomic<bool>>(false)));
}

// Runs both commands through a real command table. The service gets the address of registry_ and
// timings made from clock_; harness_ is declared last and therefore destroyed first, while both
// still exist.
class UploadRowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::testing::write_text(file_, testing::noise(1000));
    auto service = std::make_shared<RecordingUploadService>();
    service->registry = &registry_;
    service->timings = testing::test_timings(clock_);
    auto table = std::make_shared<commands::CommandTable>();
    table->add(recording_upload_rows(service));
    auto harness = test_support::start_command_harness(table);
    ASSERT_TRUE(harness) << harness.error();
    harness_ = std::move(*harness);
    clock_.drive(200ms);
  }
  // TearDown runs before the members are destroyed, so the clock has stopped by the time the
  // harness goes.
  void TearDown() override { clock_.stop(); }

  // The arguments as the page sends them. The upload id is the same in each call, which is what
  // lets a second start collide with the first.
  Json start_args(const UploadPeer& peer, std::uint32_t channel, bool recording) const {
    return {{"filePath", file_.string()},
            {"serverUrl", peer.url()},
            {"authHeaders", Json::object()},
            {"fileName", "take.wav"},
            {"recordingUpload", recording},
            {"uploadId", ""},
            {"onProgress", framework::headless::TestClient::channel_argument(channel)}};
  }

  TempDir dir_;
  std::filesystem::path file_ = dir_ / "take.wav";
  ActiveRecordingUploads registry_;
  DrivenClock clock_;
  std::unique_ptr<framework::headless::Harness> harness_;
};

TEST_F(UploadRowsTest, ASecondStartOfARunningIdIsRefusedUntilItEnds) {
  // The silent reply keeps the first upload running for as long as the test needs. It applies to
  // /transfers alone, so the last upload, started with recordingUpload false, goes to another
  // address and gets an ordinary answer.
  UploadPeer peer(dir_, json::array({{{"path_suffix", "/transfers"},
                                      {"replies", json::array({{{"silent", true}}})}}}));
  auto page = harness_->client();
  const std::uint32_t channel = page.open_channel();
  auto first = page.start("upload_session_audio", start_args(peer, channel, true));
  // Once the peer has seen the request the first upload is certainly running; starting the second
  // one earlier would leave open which of them is refused.
  ASSERT_TRUE(base::testing::eventually([&] { return peer.records().size() == 1; }));
  auto second = page.invoke("upload_session_audio", start_args(peer, channel, true));
  EXPECT_FALSE(second.ok);
  EXPECT_EQ(second.value, "Invio già in corso");

  auto cancelled = page.invoke("cancel_recording_upload", {{"uploadId", ""}});
  EXPECT_TRUE(cancelled.ok);
  EXPECT_EQ(cancelled.value, nullptr);
  // The cancelled upload must have ended before the registry is looked at, because its id stays
  // taken until then.
  auto ended = first.wait();
  EXPECT_FALSE(ended.ok);
  EXPECT_EQ(ended.value, kCancelledText);
  EXPECT_FALSE(registry_.contains(""));

  // The id is free again at once; this upload goes through and reports its progress.
  auto again = page.invoke("upload_session_audio", start_args(peer, channel, false));
  ASSERT_TRUE(again.ok) << again.value.dump();
  EXPECT_TRUE(again.value.is_string());
  const auto messages = page.channel_messages(channel);
  ASSERT_FALSE(messages.empty());
  // The total is the 1000 bytes that SetUp wrote.
  EXPECT_EQ(messages.back()["totalBytes"], 1000);
}

TEST_F(UploadRowsTest, ArgumentsAreCheckedBeforeAnythingRuns) {
  auto page = harness_->client();
  const std::uint32_t channel = page.open_channel();
  UploadPeer peer(dir_);
  Json args = start_args(peer, channel, false);
  // Header values must be strings, so the number 3 is refused, and the error names both the
  // argument and the command.
  args["authHeaders"] = {{"X-Count", 3}};
  auto refused = page.invoke("upload_session_audio", args);
  EXPECT_FALSE(refused.ok);
  EXPECT_TRUE(refused.value.get<std::string>().starts_with(
      "invalid args `authHeaders` for command `upload_session_audio`"))
      << refused.value.dump();
  args["authHeaders"] = Json::object();
  // A null recordingUpload and an absent uploadId are both accepted, and the upload then runs as a
  // plain one.
  args["recordingUpload"] = nullptr;
  args.erase("uploadId");
  auto plain = page.invoke("upload_session_audio", args);
  ASSERT_TRUE(plain.ok) << plain.value.dump();
  // A single request line also proves that the refused call before it sent nothing.
  EXPECT_EQ(peer.request_lines(), (std::vector<std::string>{"POST /api/files/upload"}));
  // For cancelling, unlike for uploading, the uploadId is required.
  EXPECT_FALSE(page.invoke("cancel_recording_upload", Json::object()).ok);
}

}  // namespace
}  // namespace orvik::recordings
