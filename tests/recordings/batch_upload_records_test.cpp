// The pure pieces of the batch upload: the server's answer read and checked against the files
// sent, the reason texts, the MIME table, the batch size setting, file names and the expansion of
// a selection.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "../base/http_test_support.hpp"
#include "recordings/batch_upload_items.hpp"
#include "recordings/batch_upload_records.hpp"
#include "recordings/batch_upload_request.hpp"
#include "recordings/batch_upload_run.hpp"
#include "recordings/batch_upload_sessions.hpp"
#include "recordings/upload_lifecycle.hpp"

namespace orvik::recordings {
namespace {

namespace fs = std::filesystem;
using base::testing::TempDir;

// Each body is either read or refused with an error that contains the given fragment. Values that
// were read are checked after the loop.
TEST(BatchResponseTest, ReadsTheShapesTheServerMaySendAndRefusesTheRest) {
  struct Case {
    const char* body;
    const char* error;  // nullptr: reads
  };
  // A repeated known field is an error, a repeated unknown one is ignored. Counts must be written
  // as non-negative whole numbers: 2.0 and 1e2 are refused for their notation although their
  // values are whole, and null isn't taken as zero. An array is read by position, and two elements
  // are enough where one is not. After the value only white space may follow.
  const Case cases[] = {
      {R"({"status":"success"})", nullptr},
      {R"({"status":"ok","message":null,"file_metadata":[{"client_id":"a","size":3},)"
       R"({"client_id":null}],"extra":{"deep":[1,{"x":2}]}})",
       nullptr},
      {R"({"status":"a","status":"b"})", "duplicate field `status`"},
      {R"({"message":"x"})", "missing field `status`"},
      {R"({"status":"s","x":1,"x":2})", nullptr},
      {R"({"status":"s","accepted_files":-1})", "u64"},
      {R"({"status":"s","accepted_files":3.5})", "u64"},
      {R"({"status":"s","accepted_files":2.0})", "u64"},
      {R"({"status":"s","accepted_files":1e2})", "u64"},
      {R"({"status":"s","accepted_files":null})", "u64"},
      {R"({"status":"s","accepted_files":"2"})", "u64"},
      {R"({"status":"s","rejected_files":null})", "a sequence"},
      {R"({"status":"s","rejected_files":[{"filename":"a"}]})", nullptr},
      {R"({"status":"s","rejected_files":[{"reason":"a"}]})", "missing field `filename`"},
      {R"(["success","done"])", nullptr},
      {R"(["success"])", "struct ServerBatchUploadResponse with 6 elements"},
      {R"({"status":"s"} x)", "trailing characters"},
      {"{\"status\":\"s\"} \n\r\t", nullptr},
      {"", "EOF"},
      {"   ", "EOF"},
      {"null", "struct ServerBatchUploadResponse"},
  };
  for (const auto& c : cases) {
    auto read = read_batch_response(c.body);
    if (c.error == nullptr) {
      EXPECT_TRUE(read) << c.body << ": " << read.error();
    } else {
      // error() may only be asked of a failed read, so a body that reads by mistake has to end the
      // test here.
      ASSERT_FALSE(read) << c.body;
      // Only the fragment is looked for, which leaves the wording around it, such as a position in
      // the text, free to change.
      EXPECT_NE(read.error().find(c.error), std::string::npos) << c.body << ": " << read.error();
    }
  }
  auto second = read_batch_response(
      R"({"status":"ok","message":null,"file_metadata":[{"client_id":"a"},{"client_id":null}]})");
  ASSERT_TRUE(second);
  // A null message reads as no message, the same as leaving the field out.
  EXPECT_FALSE(second->message);
  // The entry with a null client id stays in the list without an id, so the list keeps its length.
  ASSERT_EQ(second->file_metadata.size(), 2u);
  EXPECT_FALSE(second->file_metadata[1].client_id);
  auto array = read_batch_response(R"(["success","done"])");
  ASSERT_TRUE(array);
  // The second position is the message. Positions the array doesn't reach keep their defaults,
  // hence the zero count below.
  EXPECT_EQ(array->message, "done");
  EXPECT_EQ(array->accepted_files, 0u);
}

// The client ids s-0 and s-1 are what an answer must name to accept a file. A rejection may name
// the file instead, as "b.txt" does below, and the path is then taken over from the item.
std::vector<UploadItem> two_items() {
  return {{"/d/a.txt", "a.txt", "s-0", "a.txt", 3}, {"/d/b.txt", "b.txt", "s-1", "b.txt", 4}};
}

ServerBatchUploadResponse answer(const char* body) {
  auto read = read_batch_response(body);
  // ASSERT_TRUE returns without a value and so can't be used in a function that returns one.
  // Callers must pass bodies that the reader accepts.
  EXPECT_TRUE(read) << read.error();
  return *read;
}

TEST(BatchResponseTest, TheAnswerIsCheckedAgainstTheFilesSent) {
  struct Case {
    const char* body;
    const char* error;  // nullptr: passes
  };
  // The order of the checks shows where a body breaks two rules: 3 accepted of 2 sent is reported
  // before the unknown id "zz". A count without ids passes only if it covers all files, since 1 of
  // 2 doesn't tell which one. The id s-0 given twice counts once, so 2 accepted don't match. The
  // status is compared by case: "Success" isn't success, and with an accepted file it is a
  // contradiction. An empty message still replaces the default text.
  const Case cases[] = {
      {R"({"status":"success","accepted_files":2})", nullptr},
      {R"({"status":"success","accepted_files":1})",
       "Invalid upload response: 1 accepted files were reported without client IDs"},
      {R"({"status":"success","accepted_files":3,"file_metadata":[{"client_id":"zz"}]})",
       "Invalid upload response: server accepted 3 of 2 submitted files"},
      {R"({"status":"success","accepted_files":2,"file_metadata":[{"client_id":"s-0"},)"
       R"({"client_id":"s-0"}]})",
       "Invalid upload response: accepted_files is 2, but 1 accepted client IDs were returned"},
      {R"({"status":"success","accepted_files":1,"file_metadata":[{"client_id":"x"}]})",
       "Invalid upload response: server returned an unknown client ID"},
      {R"({"status":"Success"})", "Server rejected the upload"},
      {R"({"status":"Success","accepted_files":1})",
       "Server returned an inconsistent upload response"},
      {R"({"status":"Success","message":""})", ""},
  };
  for (const auto& c : cases) {
    auto checked = validate_batch_response(answer(c.body), two_items());
    if (c.error == nullptr) {
      ASSERT_TRUE(checked) << c.body << ": " << checked.error();
    } else {
      ASSERT_FALSE(checked) << c.body;
      EXPECT_EQ(checked.error(), c.error) << c.body;
    }
  }
  // With no ids in the answer, a count equal to the number of files sent stands for all of them,
  // and their ids are filled in from the items in order.
  auto all =
      validate_batch_response(answer(R"({"status":"success","accepted_files":2})"), two_items());
  EXPECT_EQ(all->summary, format_upload_summary(2, 0));
  EXPECT_TRUE(all->fully_accepted);
  EXPECT_EQ(all->accepted_client_ids, (std::vector<std::string>{"s-0", "s-1"}));

  // The rejection has no client id and is matched to its item by file name, which supplies the
  // path /d/b.txt. The unknown reason code becomes text by turning its underscore into a space.
  auto half = validate_batch_response(
      answer(R"({"status":"success","accepted_files":1,"file_metadata":[{"client_id":"s-0"}],)"
             R"("rejected_files":[{"filename":"b.txt","reason":"quota_exceeded"}]})"),
      two_items());
  ASSERT_TRUE(half);
  EXPECT_EQ(half->rejected_uploads,
            (std::vector<SkippedUploadItem>{{"b.txt", "/d/b.txt", "quota exceeded"}}));
  // One file accepted and one rejected is still a valid answer, so this flag is what tells a
  // partial success from a full one.
  EXPECT_FALSE(half->fully_accepted);
}

TEST(BatchResponseTest, RejectionReasons) {
  // The item can be found by the client id s-1 or by the name b.txt. The entries below use one or
  // the other.
  const UploadItem item{"/d/b.txt", "b.txt", "s-1", "b.txt", 0};
  struct Case {
    const char* body;
    const char* reason;
  };
  // Within an entry a non-empty message wins over the reason code. Codes such as file_too_large
  // have a text of their own, others only lose their underscores, and an empty code gives the
  // general text. A skipped file gets the message of the whole answer if there is one, even an
  // empty one, which is why the last case expects "".
  const Case cases[] = {
      {R"({"status":"x","rejected_files":[{"filename":"o","client_id":"s-1","message":"Duplicate file"}]})",
       "Duplicate file"},
      {R"({"status":"x","rejected_files":[{"filename":"o","client_id":"s-1","message":"","reason":"file_too_large"}]})",
       "File too large"},
      {R"({"status":"x","rejected_files":[{"filename":"b.txt","reason":"virus_detected"}]})",
       "virus detected"},
      {R"({"status":"x","rejected_files":[{"filename":"b.txt","reason":"unsupported_file_type"}]})",
       "Unsupported file type"},
      {R"({"status":"x","rejected_files":[{"filename":"b.txt","reason":""}]})",
       "The server rejected this file"},
      // An entry with a client id matches by the id only, not by the name.
      {R"({"status":"x","rejected_files":[{"filename":"b.txt","client_id":"s-9","reason":"r"}]})",
       "The server did not accept this file"},
      {R"({"status":"x","skipped_files":["b.txt"]})", "The server skipped this file"},
      {R"({"status":"x","skipped_files":["b.txt"],"message":""})", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(describe_rejection(answer(c.body), item), c.reason) << c.body;
}

TEST(BatchRequestTest, MimeTableAndTooManyFiles) {
  // The extension is what follows the last dot, in any letter case, so "archive.tar.gz" is looked
  // up as "gz". A name without a dot is looked up whole: "md" finds text/markdown, while "README"
  // finds nothing and gets the general type, as does the empty extension of "name.".
  const std::pair<const char*, const char*> mimes[] = {
      {"Report.PDF", "application/pdf"},
      {"archive.tar.gz", "application/octet-stream"},
      {"name.", "application/octet-stream"},
      {"README", "application/octet-stream"},
      {"md", "text/markdown"},
      {"a.DOCX", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"x.htm", "text/html"},
      {"p.jpeg", "image/jpeg"},
  };
  for (const auto& [name, mime] : mimes) EXPECT_EQ(guess_upload_mime(name), mime) << name;

  // Only the server's refusal asks for smaller batches, never a file's name in a failure text.
  EXPECT_TRUE(
      is_too_many_files_error({"TOO_MANY_FILES: Server error 413 Payload Too Large: x", true}));
  // "IMG_4130" contains the digits 413, so looking for the status number anywhere in the text
  // would take this local read failure for a refusal by size.
  EXPECT_FALSE(
      is_too_many_files_error({"Failed to read metadata for /d/IMG_4130.jpg: gone", false}));
}

TEST(BatchRunTest, BatchSizeSettingNamesAndElapsedTimes) {
  // A leading plus is allowed, but spaces, a minus, words and the empty string fall back to 2, as
  // does an unset value. Zero falls back too, since a batch of no files would make no progress.
  // The largest 64-bit value is taken as it stands, and one more overflows and gives 2 rather than
  // the maximum.
  const std::pair<std::optional<std::string_view>, std::uint64_t> sizes[] = {
      {"+3", 3},
      {"3", 3},
      {"0", 2},
      {"-3", 2},
      {" 3", 2},
      {"3 ", 2},
      {"abc", 2},
      {"", 2},
      {"18446744073709551616", 2},
      {"18446744073709551615", 18446744073709551615u},
      {std::nullopt, 2},
  };
  for (const auto& [value, size] : sizes) EXPECT_EQ(max_files_per_batch(value), size);

  // The name is the part of the relative path after its last slash. If nothing follows that slash,
  // as in "dir/", the name comes from the file's path. A backslash doesn't divide, so it stays in
  // the name.
  EXPECT_EQ(upload_item_name("/x/y.txt", "a/b/c.txt"), "c.txt");
  EXPECT_EQ(upload_item_name("/x/y.txt", "c.txt"), "c.txt");
  EXPECT_EQ(upload_item_name("/x/y.txt", "dir/"), "y.txt");
  EXPECT_EQ(upload_item_name("/x/y.txt", "a\\b.txt"), "a\\b.txt");

  using namespace std::chrono;
  // The value is given in the largest unit that leaves at least one whole unit, without trailing
  // zeros: 850250 microseconds are under a second and so become 850.25ms. Zero has no such unit
  // and is given in nanoseconds.
  EXPECT_EQ(format_elapsed(seconds(2)), "2s");
  EXPECT_EQ(format_elapsed(milliseconds(1503)), "1.503s");
  EXPECT_EQ(format_elapsed(microseconds(850250)), "850.25ms");
  EXPECT_EQ(format_elapsed(nanoseconds(0)), "0ns");
}

TEST(UploadItemsTest, FoldersAreWalkedInByteOrderAndLinksSkipped) {
  TempDir dir;
  const fs::path photos = dir / "photos";
  fs::create_directories(photos / "2024");
  fs::create_directories(dir / "empty");
  // These names tell byte order from the order of a dictionary: "." (0x2E), "2" (0x32), "A"
  // (0x41), "b" (0x62). The folder 2024 is sorted among the files beside it, so its content comes
  // before A.jpg.
  for (const auto& p : {photos / "b.jpg", photos / "A.jpg", photos / "2024" / "c.jpg",
                        photos / ".hidden", dir / "report.pdf"}) {
    base::testing::write_text(p, "x");
  }
  // One link to a file and one to a folder. If the second were followed, c.jpg would be listed
  // twice.
  fs::create_symlink(dir / "report.pdf", photos / "link.pdf");
  fs::create_directory_symlink(photos / "2024", photos / "linked-dir");

  // Selected items keep their order, and sorting applies only inside a folder, so report.pdf stays
  // first. The slash after "photos" must not empty the folder name at the start of the relative
  // paths. An empty folder adds nothing and is no error while other items give files.
  auto expanded = expand_upload_items(
      {(dir / "report.pdf").string(), (photos.string() + "/"), (dir / "empty").string()});
  ASSERT_TRUE(expanded) << expanded.error();
  const std::string p = photos.string() + "/";
  EXPECT_EQ(*expanded, (std::vector<ExpandedUploadFile>{
                           {(dir / "report.pdf").string(), "report.pdf"},
                           {p + ".hidden", "photos/.hidden"},
                           {p + "2024/c.jpg", "photos/2024/c.jpg"},
                           {p + "A.jpg", "photos/A.jpg"},
                           {p + "b.jpg", "photos/b.jpg"},
                       }));

  // A link is skipped even when it is selected itself, so together with the empty folder no file
  // is left, and that is an error.
  auto empty = expand_upload_items({(dir / "empty").string(), (photos / "link.pdf").string()});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "No files found in the selected items");
  auto missing = expand_upload_items({(dir / "nope").string()});
  ASSERT_FALSE(missing);
  // Only the start is compared, because the reason after the path is left open.
  EXPECT_TRUE(missing.error().starts_with("Failed to access " + (dir / "nope").string() + ": "));
}

TEST(UploadSessionsTest, RecordOperationsAndClearingDeleteOnlyAcceptedFilesOfEndedSessions) {
  TempDir dir;
  // These local objects stand in for the process-wide ones, which the last part of the test uses.
  UploadSessionRegistry registry;
  UploadCancelChannels channels;
  // Registers a session with three real files, so that a deletion shows on disk. Only "up" is
  // marked as accepted. The returned receiver is where a run would hear that it has been
  // cancelled.
  auto make = [&](std::string id, UploadSessionStatus status, bool cleanup) {
    UploadSessionState s;
    s.id = id;
    s.status = status;
    s.cleanup_after_upload = cleanup;
    for (std::string name : {"up", "failed", "pending"}) {
      s.files.push_back((dir / (id + "-" + name)).string());
      base::testing::write_text(s.files.back(), "x");
    }
    // Goes by position: accepted[i] tells whether the server took files[i], so both lists need the
    // same length and order.
    s.accepted = {true, false, false};
    registry.insert(s);
    return channels.open(id);
  };
  // Only this receiver is kept, to see the stop signal arrive. The others are dropped at once, and
  // clearing has to cope with sessions whose receiver is gone.
  auto running = make("running", UploadSessionStatus::Running, true);
  make("paused", UploadSessionStatus::Paused, true);
  make("done", UploadSessionStatus::Completed, true);
  make("failed", UploadSessionStatus::Failed, true);
  make("kept", UploadSessionStatus::Completed, false);

  registry.set_session_batch_size("done", 0);
  // Updates for an unknown id have no effect: they neither fail nor add a session, so the count
  // stays at five.
  registry.set_session_batch_size("nobody", 5);
  registry.update_session_progress("nobody", UploadSessionStatus::Paused, 1, 1, 1);
  registry.append_failed_files("nobody", {{"a", "b", "c"}});
  EXPECT_EQ(registry.snapshot().size(), 5u);
  // The size of 0 given above was raised to 1, the smallest batch that still moves a session
  // forward.
  registry.with("done", [](UploadSessionState& s) { EXPECT_EQ(s.max_files_per_batch, 1u); });

  clear_batch_upload_sessions({&registry, &channels});
  EXPECT_TRUE(running->take());  // the run was told to stop
  EXPECT_TRUE(registry.snapshot().empty());
  // The channel leaves the table although this test still holds its receiving end.
  EXPECT_EQ(channels.sender("running"), nullptr);
  for (std::string id : {"running", "paused", "done", "failed", "kept"}) {
    // A file is deleted only if its session has ended, asked for clean-up and had the file
    // accepted. "running" and "paused" haven't ended and "kept" didn't ask, so their uploaded
    // files stay.
    const bool ended_with_cleanup = id == "done" || id == "failed";
    EXPECT_EQ(fs::exists(dir / (id + "-up")), !ended_with_cleanup) << id;
    EXPECT_TRUE(fs::exists(dir / (id + "-failed"))) << id;
    EXPECT_TRUE(fs::exists(dir / (id + "-pending"))) << id;
  }

  // The exit sequence's step clears the process's own sessions.
  UploadSessionState own;
  own.id = "own";
  // clear_upload_sessions() takes no arguments and works on the shared registry and channels, so
  // the session has to be put there. The checks below also show that both are left empty for later
  // tests.
  UploadSessionRegistry::shared().insert(own);
  auto own_run = UploadCancelChannels::shared().open("own");
  clear_upload_sessions();
  EXPECT_TRUE(own_run->take());
  EXPECT_TRUE(UploadSessionRegistry::shared().snapshot().empty());
  EXPECT_EQ(UploadCancelChannels::shared().sender("own"), nullptr);
}

}  // namespace
}  // namespace orvik::recordings
