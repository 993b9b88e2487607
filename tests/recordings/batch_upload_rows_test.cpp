// The batch upload as the page drives it: the six commands over the upload peer on loopback,
// with the events as the page receives them.
#include "recordings/batch_upload_rows.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "../support/command_harness.hpp"
#include "base/crypto.hpp"
#include "commands/command_table.hpp"
#include "framework/headless/test_client.hpp"
#include "upload_test_support.hpp"

namespace orvik::recordings {
namespace {

using namespace std::chrono_literals;
using base::Json;
using testing::ChildPeer;
using testing::TempDir;
namespace fs = std::filesystem;

// The upload peer with the batch endpoint's settings.
class BatchPeer {
 public:
  // Writes the settings to a script file, starts the peer on it and returns once the port is
  // known, so url() can be used straight away. The file names are fixed, so a directory serves one
  // peer.
  BatchPeer(const TempDir& dir, const Json& batch, const Json& rules = Json::array())
      : record_(dir / "batch-record.jsonl") {
    auto script = dir / "batch-script.json";
    base::testing::write_text(script, Json{{"rules", rules}, {"batch", batch}}.dump());
    child_ = std::make_unique<ChildPeer>(
        std::vector<std::string>{"/usr/bin/python3", orvik::test::peers_dir() + "/upload_server.py",
                                 "--script", script.string(), "--record", record_.string()});
    std::string line = child_->first_line();
    // The gtest ASSERT macros can't be used in a constructor, so an unexpected first line is
    // thrown.
    if (!line.starts_with("PORT ")) throw std::runtime_error("unexpected peer line: " + line);
    // "PORT " has five characters: "PORT 8123" leaves "8123".
    url_ = "http://127.0.0.1:" + line.substr(5);
  }
  const std::string& url() const { return url_; }
  // The batches the server answered (or is about to), in order.
  std::vector<Json> batches() const { return records("batch"); }
  // The batch requests whose bodies have arrived, held ones included.
  std::size_t requests() const { return records("request").size(); }

  // Reads the record file from the start on each call, so a test can poll it while the peer adds
  // lines. Lines without an "event" count as "" and match neither "batch" nor "request".
  std::vector<Json> records(std::string_view event) const {
    std::vector<Json> out;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      auto j = Json::parse(line);
      if (j.value("event", "") == event) out.push_back(std::move(j));
    }
    return out;
  }

 private:
  fs::path record_;
  std::unique_ptr<ChildPeer> child_;
  std::string url_;
};

class BatchRowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = std::make_shared<BatchUploadService>();
    service_->sessions = {&registry_, &channels_};  // the process's: runs may outlive a test
    // The pauses between batches are cut to a few milliseconds. They still take place, so the loop
    // goes through the same steps as with longer ones.
    service_->timings.paused_wait = 5ms;
    service_->timings.after_batch = 1ms;
    service_->timings.after_reduction = 1ms;
    service_->timings.after_failure = 1ms;
    // Runs call this while the test thread may be reading the list, so both sides take the lock.
    // Title and body are joined to compare them as one string.
    service_->notify = [this](const framework::AppHandle&, const std::string& title,
                              const std::string& body) {
      std::lock_guard lock(mutex_);
      notifications_.push_back(title + " | " + body);
    };
    auto table = std::make_shared<commands::CommandTable>();
    table->add(batch_upload_rows(service_));
    auto harness = test_support::start_command_harness(table);
    ASSERT_TRUE(harness) << harness.error();
    harness_ = std::move(*harness);
    page_ = std::make_unique<framework::headless::TestClient>(harness_->client());
    // The page listens before any upload starts, otherwise the first "started" events of a quick
    // run could be missed and the exact counts would fail.
    for (auto e : {"upload-progress", "upload-file-status", "upload-error", "upload-completed"}) {
      page_->listen(e);
    }
  }
  void TearDown() override {
    // Runs still going end at their next look at the registry.
    clear_batch_upload_sessions(service_->sessions);
  }

  std::vector<std::string> make_files(std::initializer_list<const char*> names) {
    std::vector<std::string> out;
    for (const char* name : names) {
      out.push_back((dir_ / name).string());
      // Each file's content includes its name, so no two files have the same bytes.
      base::testing::write_text(out.back(), std::string("content of ") + name);
    }
    return out;
  }
  Json start_args(const BatchPeer& peer, const std::vector<std::string>& files,
                  bool cleanup = false) {
    // Clean-up is off unless a test asks for it, so files are deleted only where that is the point
    // of the test.
    return {{"files", files},
            {"serverUrl", peer.url()},
            {"collection", "docs"},
            {"authHeaders", {{"Authorization", "Bearer t"}}},
            {"cleanupAfterUpload", cleanup}};
  }
  // Looks the session up through the page's command and not in the registry, so the tests see the
  // fields as the page gets them. An unknown id gives null.
  Json session(const std::string& id) {
    for (const auto& s : page_->invoke("get_upload_sessions").value) {
      if (s["id"] == id) return s;
    }
    return nullptr;
  }
  bool ends_as(const std::string& id, const char* status) {
    return base::testing::eventually([&] {
      auto s = session(id);
      // The status alone isn't enough: pausing can change it while a batch is still in flight. The
      // cancel channel goes away only when the run has left, so after this the counts and files
      // are settled. The completion event may still be on its way, which is why tests wait for it
      // separately.
      return s.is_object() && s["status"] == status && channels_.sender(id) == nullptr;
    });
  }
  std::vector<std::string> notifications() {
    std::lock_guard lock(mutex_);
    return notifications_;
  }
  // The statuses of each file by client id, in the order the page heard them.
  std::map<std::string, std::vector<std::string>> file_statuses() {
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& s : page_->events("upload-file-status")) {
      // Grouping by client id drops the order between files but keeps it within each one, which is
      // the order that matters.
      out[s["client_id"].get<std::string>()].push_back(s["status"].get<std::string>());
    }
    return out;
  }
  // Every one of `count` files of session `id` heard exactly `statuses`.
  void expect_each_file(const std::string& id, std::size_t count,
                        const std::vector<std::string>& statuses) {
    std::map<std::string, std::vector<std::string>> expected;
    // Client ids are the session id, a dash and the position in the selection, so two files give
    // id-0 and id-1. Comparing whole maps also catches a missing file, an extra one or an event
    // sent twice.
    for (std::size_t i = 0; i < count; ++i) expected[id + "-" + std::to_string(i)] = statuses;
    EXPECT_EQ(file_statuses(), expected);
  }

  TempDir dir_;
  // The service is given these same objects, so the tests can look at a session's channel
  // directly.
  UploadSessionRegistry& registry_ = UploadSessionRegistry::shared();
  UploadCancelChannels& channels_ = UploadCancelChannels::shared();
  std::shared_ptr<BatchUploadService> service_;
  std::unique_ptr<framework::headless::Harness> harness_;
  std::unique_ptr<framework::headless::TestClient> page_;
  std::mutex mutex_;
  std::vector<std::string> notifications_;
};

// Follows one session from start to end: five files in batches of 2, 2 and 1, with c.txt refused
// in the second. What the peer received, the events, the stored counts, the notification and the
// files on disk must all tell the same story.
TEST_F(BatchRowsTest, ASessionGoesBatchByBatchAndCleansUpOnlyWhatTheServerTook) {
  BatchPeer peer(dir_, {{"reject", {"c.txt"}}});
  auto files = make_files({"a.txt", "b.md", "c.txt", "d.pdf", "e.txt"});
  auto started = page_->invoke("batch_upload_files", start_args(peer, files, true));
  ASSERT_TRUE(started.ok) << started.value.dump();
  const std::string id = started.value["session_id"];
  EXPECT_EQ(started.value["total_files"], 5);
  ASSERT_TRUE(ends_as(id, "Completed"));

  const auto batches = peer.batches();
  ASSERT_EQ(batches.size(), 3u);
  // Ids follow the order of the selection, so the first batch holds positions 0 and 1.
  EXPECT_EQ(batches[0]["client_ids"], Json({id + "-0", id + "-1"}));
  EXPECT_EQ(batches[0]["collection"], "docs");
  EXPECT_EQ(batches[0]["files"][1]["filename"], "b.md");
  EXPECT_EQ(batches[0]["files"][1]["content_type"], "text/markdown");
  EXPECT_EQ(batches[2]["relative_paths"], Json({"e.txt"}));

  const auto progress = page_->events("upload-progress");
  ASSERT_EQ(progress.size(), 3u);
  // 2 of 5 files have been handled, which gives 40.0 percent.
  EXPECT_EQ(progress[0], Json({{"uploaded", 2},
                               {"total", 5},
                               {"current_file", "Completed batch 1"},
                               {"batch_number", 1},
                               {"percentage", 40.0}}));
  // The rejected file counts as processed.
  EXPECT_EQ(progress[1]["uploaded"], 3);
  // After the second batch 3 files are uploaded and 1 is refused, so 4 of 5 are done: 80.0
  // percent, although "uploaded" alone would give 60.
  EXPECT_EQ(progress[1]["percentage"], 80.0);
  ASSERT_TRUE(page_->wait_events("upload-completed", 1));
  // The percentage reaches 100 with 4 of 5 uploaded because it counts the refused file too.
  EXPECT_EQ(page_->events("upload-completed")[0], Json({{"uploaded", 4},
                                                        {"total", 5},
                                                        {"current_file", "Upload completed"},
                                                        {"batch_number", 3},
                                                        {"percentage", 100.0}}));
  // A batch of two gives four events, so the second batch has positions 4 to 7: both starts at 4
  // and 5, then the outcomes in the same order at 6 and 7.
  auto statuses = page_->events("upload-file-status");
  ASSERT_EQ(statuses.size(), 10u);  // "started" and the outcome per file
  // Batch 2: both files start, then c.txt is refused and d.pdf taken.
  EXPECT_EQ(statuses[4]["file_name"], "c.txt");
  EXPECT_EQ(statuses[4]["status"], "started");
  EXPECT_EQ(statuses[6]["file_name"], "c.txt");
  EXPECT_EQ(statuses[6]["status"], "error");
  EXPECT_EQ(statuses[6]["message"], "File too large");
  EXPECT_EQ(statuses[7]["status"], "completed");

  auto s = session(id);
  EXPECT_EQ(s["uploaded_count"], 4);
  EXPECT_EQ(s["failed_count"], 1);
  // The reason stored with the session is the same text as in the file's event, and the path lets
  // the page offer the file again.
  EXPECT_EQ(s["failed_files"],
            Json::array({{{"name", "c.txt"}, {"path", files[2]}, {"reason", "File too large"}}}));
  EXPECT_EQ(notifications(),
            std::vector<std::string>{"Upload Completed with Errors | 4 files uploaded, 1 failed"});
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(fs::exists(files[i]), i == 2) << files[i];  // the refused file stays
  }
  // A session that has ended doesn't hold the page back, even with a failed file in its list.
  EXPECT_EQ(page_->invoke("is_safe_to_leave").value, true);
  // Cancelling a session that has ended takes it off the list. Its clean-up setting is on, yet the
  // refused file must survive this as well.
  EXPECT_EQ(page_->invoke("cancel_upload", {{"sessionId", id}}).value, nullptr);
  EXPECT_TRUE(fs::exists(files[2]));
  EXPECT_EQ(page_->invoke("get_upload_sessions").value, Json::array());
}

TEST_F(BatchRowsTest, ABatchTooLargeIsRetriedInHalvesWithoutSendingAcceptedFilesAgain) {
  // The peer takes one file per request and the session starts with four, so the size has to be
  // halved twice before anything gets through.
  BatchPeer peer(dir_, {{"max_files", 1}});
  service_->batch_size = 4;
  auto files = make_files({"a.txt", "b.txt", "c.txt", "d.txt", "e.txt"});
  auto started = page_->invoke("batch_upload_files", start_args(peer, files));
  ASSERT_TRUE(started.ok) << started.value.dump();
  const std::string id = started.value["session_id"];
  ASSERT_TRUE(ends_as(id, "Completed"));

  std::vector<Json> sent;
  for (const auto& b : peer.batches()) sent.push_back(b["client_ids"]);
  // Turns positions in the selection into the client ids of this session.
  auto ids = [&](std::initializer_list<int> n) {
    Json out = Json::array();
    for (int i : n) out.push_back(id + "-" + std::to_string(i));
    return out;
  };
  // 4 files refused, 2 refused, then one file at a time from the first not yet passed.
  EXPECT_EQ(sent, (std::vector<Json>{ids({0, 1, 2, 3}), ids({0, 1}), ids({0}), ids({1}), ids({2}),
                                     ids({3}), ids({4})}));
  auto s = session(id);
  EXPECT_EQ(s["uploaded_count"], 5);
  EXPECT_EQ(s["failed_count"], 0);
  // The reduced size is kept with the session, so c.txt, d.txt and e.txt go out alone without
  // another refusal.
  EXPECT_EQ(s["max_files_per_batch"], 1);
  const auto progress = page_->events("upload-progress");
  ASSERT_GE(progress.size(), 2u);
  // A refused batch keeps its number: both messages name batch 1, first with 2 files and then with
  // 1.
  EXPECT_EQ(progress[0]["current_file"], "Server rejected batch 1. Retrying with up to 2 files");
  EXPECT_EQ(progress[1]["current_file"], "Server rejected batch 1. Retrying with up to 1 files");
  // Refused attempts must not add to the count, or the repeated sends would carry it past the
  // total of 5.
  for (const auto& p : progress) EXPECT_LE(p["uploaded"].get<int>(), 5);
  EXPECT_EQ(notifications(),
            std::vector<std::string>{
                "Upload Completed Successfully | All 5 files uploaded successfully"});
  // Sent four times, a.txt still starts once.
  ASSERT_TRUE(page_->wait_events("upload-completed", 1));
  // A file's start is announced once for the session, whatever number of requests it takes part
  // in.
  expect_each_file(id, 5, {"started", "completed"});
}

TEST_F(BatchRowsTest, AFailureNamingA413FileIsAFailedBatchNotASmallerOne) {
  // The reply is a plain 500 whose text contains the digits 413 inside a file name. Only a real
  // refusal by size may make the batches smaller.
  BatchPeer peer(
      dir_, Json::object(),
      Json::array({{{"path_suffix", "/api/upload/batch"},
                    {"replies",
                     Json::array({{{"status", 500}, {"body", "cannot store IMG_4130.jpg"}}})}}}));
  auto files = make_files({"IMG_4130.jpg", "b.txt"});
  auto started = page_->invoke("batch_upload_files", start_args(peer, files, true));
  ASSERT_TRUE(started.ok) << started.value.dump();
  const std::string id = started.value["session_id"];
  ASSERT_TRUE(ends_as(id, "Failed"));
  // The server did answer, so this isn't a transport failure and the request isn't repeated,
  // neither whole nor in parts.
  EXPECT_EQ(peer.requests(), 1u);
  auto errors = page_->events("upload-error");
  ASSERT_EQ(errors.size(), 1u);
  // The server's text reaches the page whole, together with the number of files that the failed
  // batch held.
  EXPECT_EQ(errors[0], Json({{"batch", 1},
                             {"error",
                              "Server error 500 Internal Server Error: cannot store "
                              "IMG_4130.jpg"},
                             {"files_affected", 2}}));
  auto s = session(id);
  // The size stays at 2, which shows that the failure wasn't taken for a batch that was too large.
  EXPECT_EQ(s["max_files_per_batch"], 2);
  EXPECT_EQ(s["failed_count"], 2);
  // A failed batch still counts as passed, and with no files left the session ends as "Failed".
  EXPECT_EQ(s["current_batch"], 1);
  // One error per file, though the request and the run both report the batch.
  ASSERT_TRUE(page_->wait_events("upload-completed", 1));
  expect_each_file(id, 2, {"started", "error"});
  for (const auto& f : files) EXPECT_TRUE(fs::exists(f)) << f;  // never uploaded, never deleted
  EXPECT_EQ(notifications(),
            std::vector<std::string>{"Upload Completed with Errors | 0 files uploaded, 2 failed"});
}

// Names holding a line feed, a quote or a backslash go out as browsers send them ('"' and LF
// percent-encoded, the backslash as it is) and reach the server whole, with their batch.
TEST_F(BatchRowsTest, NamesWithALineFeedAQuoteOrABackslashAreSentEncoded) {
  BatchPeer peer(dir_, Json::object());
  // Four names share the first batch, so one that broke the request would take its neighbours down
  // with it. The fifth goes alone in the second.
  service_->batch_size = 4;
  const std::vector<std::string> names = {"plain.txt", "line\nfeed.txt", "say \"hi\".txt",
                                          "back\\slash.txt", "cr\rand%22.txt"};
  std::vector<std::string> files;
  for (const auto& name : names) {
    files.push_back((dir_ / name).string());
    base::testing::write_text(files.back(), "content of " + name);
  }
  auto started = page_->invoke("batch_upload_files", start_args(peer, files));
  ASSERT_TRUE(started.ok) << started.value.dump();
  const std::string id = started.value["session_id"];
  ASSERT_TRUE(ends_as(id, "Completed"));
  auto s = session(id);
  EXPECT_EQ(s["uploaded_count"], 5);
  EXPECT_EQ(s["failed_count"], 0);

  const auto batches = peer.batches();
  ASSERT_EQ(batches.size(), 2u);
  // The relative paths arrive with their line feed and quotes unchanged.
  EXPECT_EQ(batches[0]["relative_paths"], Json({names[0], names[1], names[2], names[3]}));
  std::vector<std::string> sent;
  for (const auto& b : batches) {
    // "filename_sent" is the name as it stood in the request, and "filename" is the one the peer
    // made of it. The checks below need both.
    for (const auto& f : b["files"]) sent.push_back(f["filename_sent"]);
  }
  // A "%22" of the name's own goes as it is: the encoding leaves "%" alone.
  EXPECT_EQ(sent, (std::vector<std::string>{"plain.txt", "line%0Afeed.txt", "say %22hi%22.txt",
                                            "back\\slash.txt", "cr%0Dand%22.txt"}));
  EXPECT_EQ(batches[0]["files"][1]["filename"], names[1]);
  EXPECT_EQ(batches[0]["files"][2]["filename"], names[2]);
  // The hash shows that the line feed in the name didn't shift the start or the end of the file's
  // content.
  EXPECT_EQ(batches[0]["files"][1]["sha256"], base::sha256_hex("content of " + names[1]));

  ASSERT_TRUE(page_->wait_events("upload-completed", 1));
  expect_each_file(id, names.size(), {"started", "completed"});
  for (const auto& status : page_->events("upload-file-status")) {
    const std::string cid = status["client_id"];
    // What follows the session id and its dash is the position in the selection: "3" leads to the
    // name with the backslash. The page gets the real name here, not the encoded one.
    EXPECT_EQ(status["file_name"], names[std::stoul(cid.substr(id.size() + 1))]);
  }
}

TEST_F(BatchRowsTest, PauseTakesEffectBetweenBatchesAndResumeNeverStartsASecondRun) {
  // The peer holds a reply back until its gate file exists, so the test decides when each of the
  // two batches ends.
  const fs::path gate1 = dir_ / "gate1", gate2 = dir_ / "gate2";
  BatchPeer peer(
      dir_, Json::object(),
      Json::array({{{"path_suffix", "/api/upload/batch"},
                    {"replies", Json::array({{{"hold_until_file", gate1.string()}},
                                             {{"hold_until_file", gate2.string()}}})}}}));
  auto files = make_files({"a.txt", "b.txt", "c.txt", "d.txt"});
  auto started = page_->invoke("batch_upload_files", start_args(peer, files, true));
  ASSERT_TRUE(started.ok) << started.value.dump();
  const std::string id = started.value["session_id"];
  // Waits until the first request has arrived. Pausing earlier could stop the run before it sent
  // anything.
  ASSERT_TRUE(base::testing::eventually([&] { return peer.requests() == 1; }));

  EXPECT_EQ(page_->invoke("pause_upload", {{"sessionId", id}}).value, nullptr);
  // The session is paused, but its batch is still in flight, so leaving now would cut the upload
  // off.
  EXPECT_EQ(page_->invoke("is_safe_to_leave").value, false);
  base::testing::write_text(gate1, "");
  // The batch in flight is finished and counted; then the run stops with the session paused.
  ASSERT_TRUE(ends_as(id, "Paused"));
  auto s = session(id);
  // Both files of the batch that was in flight are counted, so resuming won't send them again.
  EXPECT_EQ(s["uploaded_count"], 2);
  EXPECT_EQ(s["current_batch"], 1);
  // A pause isn't an end: the completion event is kept for the run that finishes the session.
  EXPECT_EQ(page_->events("upload-completed").size(), 0u);
  EXPECT_TRUE(fs::exists(files[0]));  // a paused session keeps its files

  EXPECT_EQ(page_->invoke("resume_upload", {{"sessionId", id}}).value, nullptr);
  // The second resume must meet a run that is busy, so the test waits until its request is held at
  // the peer.
  ASSERT_TRUE(base::testing::eventually([&] { return peer.requests() == 2; }));
  // The run in progress goes on; this resume starts nothing of its own.
  EXPECT_EQ(page_->invoke("resume_upload", {{"sessionId", id}}).value, nullptr);
  base::testing::write_text(gate2, "");
  ASSERT_TRUE(ends_as(id, "Completed"));
  ASSERT_TRUE(page_->wait_events("upload-completed", 1));
  // Two requests for four files: the first resume sent the rest, the second sent nothing.
  EXPECT_EQ(peer.requests(), 2u);
  ASSERT_EQ(peer.batches().size(), 2u);
  // The resumed run goes on at position 2, the first file not yet handled.
  EXPECT_EQ(peer.batches()[1]["client_ids"], Json({id + "-2", id + "-3"}));
  EXPECT_EQ(page_->events("upload-completed").size(), 1u);
  EXPECT_EQ(session(id)["uploaded_count"], 4);
  // Clean-up at the end covers the whole session, so the files sent before the pause are deleted
  // with the rest.
  for (const auto& f : files) EXPECT_FALSE(fs::exists(f)) << f;
}

TEST_F(BatchRowsTest, CancelAndUnknownSessions) {
  const fs::path gate = dir_ / "gate";
  // Only the first request has a held reply. The sessions started later in this test use the same
  // peer and get its normal answers.
  BatchPeer peer(dir_, Json::object(),
                 Json::array({{{"path_suffix", "/api/upload/batch"},
                               {"replies", Json::array({{{"hold_until_file", gate.string()}}})}}}));
  auto files = make_files({"a.txt", "b.txt", "c.txt"});
  auto started = page_->invoke("batch_upload_files", start_args(peer, files, true));
  ASSERT_TRUE(started.ok);
  const std::string id = started.value["session_id"];
  // Makes sure the cancellation meets a batch that has been sent and not yet answered.
  ASSERT_TRUE(base::testing::eventually([&] { return peer.requests() == 1; }));
  // Cancelled while its first batch is in flight: nothing was accepted yet, so nothing goes.
  EXPECT_EQ(page_->invoke("cancel_upload", {{"sessionId", id}}).value, nullptr);
  base::testing::write_text(gate, "");
  // The batch in flight ends with its progress event; past it the run emits nothing more.
  ASSERT_TRUE(page_->wait_events("upload-progress", 1));
  // The answer that came after the cancellation must not bring the session back into the list.
  EXPECT_EQ(page_->invoke("get_upload_sessions").value, Json::array());
  // The run may need a moment to leave after its last event, so the end of its channel is waited
  // for before the files are checked.
  EXPECT_TRUE(base::testing::eventually([&] { return channels_.sender(id) == nullptr; }));
  // The server did take the first two files and clean-up was asked for, but the session was gone
  // by then, so nothing is deleted.
  for (const auto& f : files) EXPECT_TRUE(fs::exists(f)) << f;
  // The third file would have needed a second request, which wasn't made.
  EXPECT_EQ(peer.requests(), 1u);

  for (const char* command : {"pause_upload", "resume_upload"}) {
    // Pausing and resuming need a session to act on, so an unknown id is an error. Cancelling one
    // succeeds below, because the session is already absent, as the caller wants.
    auto answer = page_->invoke(command, {{"sessionId", "nobody"}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, "Session not found");
  }
  EXPECT_EQ(page_->invoke("cancel_upload", {{"sessionId", "nobody"}}).value, nullptr);
  fs::create_directory(dir_ / "empty");
  // The selection is expanded before a session is registered, so the failed start leaves nothing
  // behind in the list checked below.
  auto empty = page_->invoke("batch_upload_files", start_args(peer, {(dir_ / "empty").string()}));
  EXPECT_FALSE(empty.ok);
  EXPECT_EQ(empty.value, "No files found in the selected items");
  EXPECT_EQ(page_->invoke("get_upload_sessions").value, Json::array());
  EXPECT_EQ(page_->invoke("is_safe_to_leave").value, true);

  // Two sessions of one selection: two ids, the newest listed first, both kept once ended.
  auto first = page_->invoke("batch_upload_files", start_args(peer, {files[0]}));
  // Started without waiting for the first, so two sessions may be sending the same file at once.
  auto second = page_->invoke("batch_upload_files", start_args(peer, {files[0]}));
  ASSERT_TRUE(first.ok && second.ok);
  EXPECT_NE(first.value["session_id"], second.value["session_id"]);
  ASSERT_TRUE(ends_as(first.value["session_id"], "Completed"));
  ASSERT_TRUE(ends_as(second.value["session_id"], "Completed"));
  auto listed = page_->invoke("get_upload_sessions").value;
  ASSERT_EQ(listed.size(), 2u);
  // Both may start within one tick of the clock, so equal times are allowed. Comparing them as
  // text works because they share one format and one offset.
  EXPECT_GE(listed[0]["created_at"].get<std::string>(), listed[1]["created_at"].get<std::string>());
  EXPECT_TRUE(listed[0]["created_at"].get<std::string>().ends_with("+00:00"));
  EXPECT_TRUE(fs::exists(files[0]));  // neither asked for clean-up
}

}  // namespace
}  // namespace orvik::recordings
