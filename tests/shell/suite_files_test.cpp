// The suite's shared documents: kept byte for byte under ~/.zandrel/suite, written through a
// temporary of the process's own, refused or read as absent above the size limit (without
// reading a large file whole), and the refusal to end another application of the suite.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "../support/command_harness.hpp"
#include "commands/command_table.hpp"
#include "framework/headless/test_client.hpp"
#include "shell/suite_files.hpp"
#include "support.hpp"

namespace orvik::shell {
namespace {

using base::Json;
using testing::IsolatedUser;
using testing::read_text;
using testing::write_text;

// Calls the suite's file commands the way the frontend does. SetUp puts the rows of
// suite_file_rows into a command table and starts a headless harness on it, and call sends one
// command through a client and returns its ok flag and value. The tests also read and write the
// folder directly, to plant damaged files or to check what a command left. user_ is declared
// before harness_, so HOME already points to the temporary folder when the harness starts, and the
// folder is removed only after the harness has gone.
class SuiteFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto table = std::make_shared<orvik::commands::CommandTable>();
    table->add(suite_file_rows());
    auto started = test_support::start_command_harness(table);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use harness_
    // without checking it for null.
    ASSERT_TRUE(started) << started.error();
    harness_ = std::move(*started);
  }
  // Only builds the path. Tests that need the folder before the first write command have to create
  // it themselves.
  std::filesystem::path folder() const { return user_.home.path() / ".zandrel" / "suite"; }
  framework::headless::Answer call(const std::string& command, const Json& body = Json::object()) {
    return harness_->client().invoke(command, body);
  }

  IsolatedUser user_;
  std::unique_ptr<framework::headless::Harness> harness_;
};

TEST_F(SuiteFilesTest, DocumentsRoundTripByteForByteThroughAPrivateFolder) {
  // A document that does not exist is answered with null and is not an error.
  EXPECT_EQ(call("suite_session_read").value, Json());
  // White space, key order and escapes stay exactly as the frontend wrote them.
  const std::string payload = "{ \"user\":\"a\",\n \"z\": 1, \"a\": \"\\u00e9\u00e9\" }";
  auto written = call("suite_session_write", {{"payload", payload}});
  ASSERT_TRUE(written.ok) << written.value;
  EXPECT_EQ(written.value, Json());
  // The payload mixes an escaped é with a literal one and has its keys out of order, so parsing
  // and writing it out again would change the bytes. Reading gives the same text back as a JSON
  // string, not as an object.
  EXPECT_EQ(read_text(folder() / "session.json"), payload);
  EXPECT_EQ(call("suite_session_read").value, Json(payload));
  EXPECT_EQ(call("suite_appearance_read").value, Json());

  ASSERT_TRUE(call("suite_appearance_write", {{"payload", "{}"}}).ok);
  EXPECT_EQ(call("suite_appearance_read").value, Json("{}"));
  // Only the two documents remain: no temporary is left behind.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder())) {
    names.push_back(entry.path().filename().string());
  }
  // A directory iterator gives no particular order, so the names are sorted before they are
  // compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"appearance.json", "session.json"}));
  struct stat st {};
  ASSERT_EQ(::stat((folder() / "session.json").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: the document is for its owner
  // alone, and so is the folder, with 0700.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(SuiteFilesTest, WritesAreCheckedInOrder) {
  // The text around the filler takes 8 characters, 6 before it and 2 after, so the object is
  // exactly as long as the limit allows.
  const std::string limit_object = "{\"k\":\"" + std::string(SUITE_FILE_LIMIT - 8, 'x') + "\"}";
  ASSERT_EQ(limit_object.size(), SUITE_FILE_LIMIT);
  struct Case {
    std::string payload;
    std::optional<std::string> error;
  };
  // The limit itself is still accepted. One added space keeps the text a valid object but makes it
  // too large, so only the size can be the reason. Text after a complete object is refused as
  // invalid JSON.
  const Case cases[] = {
      {"[1,2]", "The suite's appearance.json must be a JSON object."},
      {"\"text\"", "The suite's appearance.json must be a JSON object."},
      {"null", "The suite's appearance.json must be a JSON object."},
      {"{", "Invalid suite appearance.json: "},
      {"{} x", "Invalid suite appearance.json: "},
      {limit_object + " ", "The suite's appearance.json is too large."},
      {limit_object, std::nullopt},
  };
  for (const Case& c : cases) {
    auto answer = call("suite_appearance_write", {{"payload", c.payload}});
    if (!c.error) {
      EXPECT_TRUE(answer.ok) << answer.value;
      continue;
    }
    ASSERT_FALSE(answer.ok) << c.payload.substr(0, 20);
    // Only the start is compared, because the messages for invalid JSON go on with details after
    // the colon.
    EXPECT_EQ(answer.value.get<std::string>().rfind(*c.error, 0), 0u) << answer.value;
  }
  // The accepted case comes last, so the file must hold exactly that object.
  EXPECT_EQ(read_text(folder() / "appearance.json"), limit_object);
}

TEST_F(SuiteFilesTest, ReadsAnswerAbsentDamagedAndOversizeFilesAsTheyShould) {
  // Reading does not check for a JSON object as writing does: any valid text comes back as it is.
  write_text(folder() / "session.json", "hello");
  EXPECT_EQ(call("suite_session_read").value, Json("hello"));

  // Above the limit the answer is null, as for a missing file, but the file itself is not deleted.
  write_text(folder() / "session.json", std::string(300000, ' '));
  EXPECT_EQ(call("suite_session_read").value, Json());
  EXPECT_TRUE(std::filesystem::exists(folder() / "session.json"));

  // The byte FF never occurs in valid UTF-8. Such a file is reported as an error and not as
  // absent, so the frontend can tell damage from a first start.
  write_text(folder() / "session.json", "{\"a\":\"\xff\"}");
  auto damaged = call("suite_session_read");
  ASSERT_FALSE(damaged.ok);
  EXPECT_EQ(damaged.value.get<std::string>().rfind("Cannot read the suite's session.json: ", 0),
            0u);

  std::filesystem::remove(folder() / "session.json");
  // A folder under the document's name exists but cannot be read as a file, so it too is an error
  // and not null.
  std::filesystem::create_directory(folder() / "session.json");
  auto directory = call("suite_session_read");
  ASSERT_FALSE(directory.ok);
  EXPECT_EQ(directory.value.get<std::string>().rfind("Cannot read the suite's session.json: ", 0),
            0u);
}

// A sparse file far larger than memory: reading it whole could never answer.
TEST_F(SuiteFilesTest, AHugeFileIsReadAsAbsentWithoutReadingItAll) {
  std::filesystem::create_directories(folder());
  const std::filesystem::path file = folder() / "appearance.json";
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // ftruncate sets the size without writing data, so 64 GiB take up almost no disk space. The
  // shift is done in off_t because 2^36 does not fit a 32-bit int.
  const bool sized = ::ftruncate(fd, off_t{64} << 30) == 0;
  ::close(fd);
  if (!sized) GTEST_SKIP() << "no sparse files of 64 GiB here";
  EXPECT_EQ(call("suite_appearance_read").value, Json());
}

TEST_F(SuiteFilesTest, AFailedMoveLeavesTheDocumentAndNoTemporary) {
  // A folder in the document's place cannot be replaced by a file.
  std::filesystem::create_directories(folder() / "session.json" / "inside");
  auto answer = call("suite_session_write", {{"payload", "{}"}});
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(answer.value.get<std::string>().rfind("Cannot save the suite's session.json: ", 0), 0u)
      << answer.value;
  EXPECT_TRUE(std::filesystem::is_directory(folder() / "session.json" / "inside"));
  // The command runs inside this test process, so its temporary carries this process's own number.
  EXPECT_FALSE(std::filesystem::exists(folder() / suite_temp_name("session.json", ::getpid())));
}

// What writes killed half-way left, by this suite application or another one, is gone once the
// document is read again; files of other names stay.
TEST_F(SuiteFilesTest, TemporariesOfKilledWritesAreGoneAtTheNextRead) {
  std::filesystem::create_directories(folder());
  const std::string left[] = {suite_temp_name("session.json", 4242), "session.1.tmp"};
  // None of these fits the pattern of the document's name, a number and tmp: the first belongs to
  // the other document, the second has a letter in place of the number, and the third has no
  // number at all.
  const std::string kept[] = {"appearance.4242.tmp", "session.x.tmp", "notes.tmp"};
  for (const auto& name : left) write_text(folder() / name, "{\"half");
  for (const auto& name : kept) write_text(folder() / name, "{}");
  // The half-written temporaries are removed and not taken for the document, which still reads as
  // absent.
  EXPECT_EQ(call("suite_session_read").value, Json());
  for (const auto& name : left) EXPECT_FALSE(std::filesystem::exists(folder() / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(std::filesystem::exists(folder() / name)) << name;
}

TEST(SuiteFileNamesTest, TheTemporaryIsNamedAfterTheDocumentAndTheProcess) {
  EXPECT_EQ(suite_temp_name("session.json", 4242), "session.4242.tmp");
  EXPECT_EQ(suite_temp_name("appearance.json", 7), "appearance.7.tmp");
  // Both endings are removed, not just the last one, before the process number is added.
  EXPECT_EQ(suite_temp_name("x.json.json", 1), "x.1.tmp");
}

TEST_F(SuiteFilesTest, NoOtherApplicationIsEverEnded) {
  // The test context's identifier is com.example.orvik-test.
  const std::pair<std::string, std::string> cases[] = {
      {"com.example.orvik-test.helper", "unsupported-os"},
      {"com.example.orvik-test", "not-same-suite"},
      {"org.other.app", "not-same-suite"},
  };
  for (const auto& [identifier, reason] : cases) {
    auto answer = call("suite_app_quit", {{"identifier", identifier}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, Json(reason)) << identifier;
  }
}

}  // namespace
}  // namespace orvik::shell
