// open_embedded_file: raw bodies written into folders of their own and opened with the default
// application; names, sizes and types from the page are not trusted.
#include "shell/embedded_files.hpp"

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "commands/command_table.hpp"
#include "framework/app.hpp"
#include "framework/headless/test_client.hpp"
#include "framework/invocation.hpp"
#include "shell/commands.hpp"
#include "support.hpp"

namespace orvik::shell {
namespace {

namespace fs = std::filesystem;
using base::Json;
using framework::headless::Answer;
using framework::headless::Harness;
using testing::TempDir;

// Builds the Base64 name header, then works at two levels: direct calls check how names are
// cleaned and old folders pruned, and a headless application receives whole open_embedded_file
// requests. In those requests the bytes travel as the raw body and the name in X-File-Name. The
// fixture points the data folder at a temporary directory before the application starts, so that
// the files the command wrote can be listed and compared with the calls its fake opener recorded.
std::string name_header(std::string_view name) { return base::base64_encode(name); }

TEST(EmbeddedFileNameTest, CleansNamesAndAcceptsOnlyDocumentsAndImages) {
  struct Case {
    std::string header;
    std::string result;  // the clean name, or the error
  };
  // Only the last path component counts: dir.pdf/plain is judged as plain, which has no extension.
  // The stem is cut to 100 characters, not bytes: 99 x and two é become 99 x and one é, 101 bytes
  // in all.
  const Case cases[] = {
      {name_header("C:\\Users\\x\\report.PDF"), "report.pdf"},
      {name_header("/home/x/notes.txt"), "notes.txt"},
      {name_header("photo.HEIC "), "photo.heic"},
      {name_header(".pdf"), "file.pdf"},
      {name_header("...hidden.txt"), "hidden.txt"},
      {name_header("a:b?c.csv"), "abc.csv"},
      {name_header(" \"*<q>|\x01\x7f\xc2\x85 .png"), "q.png"},
      {name_header(std::string(150, 'x') + ".docx"), std::string(100, 'x') + ".docx"},
      {name_header(std::string(99, 'x') + "\xc3\xa9\xc3\xa9.odt"),
       std::string(99, 'x') + "\xc3\xa9.odt"},
      {name_header("README"), "invalid-name"},
      {name_header("archive.zip"), "unsupported-type"},
      {name_header("dir.pdf/plain"), "invalid-name"},
      {"YS5wZGY", "invalid-name"},                    // padding left out
      {"YS5wZGY= ", "invalid-name"},                  // not Base64 once the space counts
      {"YS5wZGY=\xc3\xa9", "invalid-name"},           // a byte outside 0x20..0x7E
      {name_header("\xff\xfe.pdf"), "invalid-name"},  // not UTF-8
  };
  for (const Case& c : cases) {
    auto name = embedded_file_name(&c.header);
    EXPECT_EQ(name ? *name : name.error(), c.result) << c.header;
  }
  // A null pointer stands for a request without the header, and gives the same code as an
  // unreadable one.
  EXPECT_EQ(embedded_file_name(nullptr).error(), "invalid-name");
}

TEST(EmbeddedFilePruneTest, RemovesFoldersWrittenMoreThanADayAgo) {
  TempDir folder;
  // One instant serves both for setting the ages and for pruning, so a slow run cannot move a
  // folder across the limit.
  const auto now = fs::file_time_type::clock::now();
  struct Case {
    const char* name;
    std::chrono::hours age;
    bool stays;
  };
  // The limit is tried from both sides: 25 hours goes, 23 stays. A time two hours ahead gives a
  // negative age and stays too.
  const Case cases[] = {{"old", std::chrono::hours(25), false},
                        {"recent", std::chrono::hours(23), true},
                        {"future", std::chrono::hours(-2), true}};
  for (const Case& c : cases) {
    // The file goes in first: creating it changes the folder's own modification time, which the
    // next line then sets back.
    testing::write_text(folder.path() / c.name / "f.pdf", "x");
    fs::last_write_time(folder.path() / c.name, now - c.age);
  }
  prune_embedded_files(folder.path(), now);
  for (const Case& c : cases) EXPECT_EQ(fs::exists(folder.path() / c.name), c.stays) << c.name;
  prune_embedded_files(folder.path() / "missing", now);  // nothing to list: nothing happens
}

class OpenEmbeddedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    framework::WindowConfig main;
    main.label = "main";
    // The handler below holds a copy of this pointer, so the table lives as long as the handler
    // does.
    auto table = std::make_shared<commands::CommandTable>();
    table->add(command_rows());
    auto harness = Harness::start(
        framework::headless::test_context({main}), [table](framework::Builder& builder) {
          builder.invoke_handler(
              [table](framework::Invocation& inv) { return table->dispatch(inv); });
        });
    // A fatal failure here makes GoogleTest skip the test body, which would otherwise use a null
    // harness.
    ASSERT_TRUE(harness) << harness.error();
    harness_ = std::move(*harness);
    files_ = data_.path() / harness_->app().config().identifier / EMBEDDED_FILES_FOLDER;
  }

  Answer open(std::string bytes, std::string_view name) {
    return harness_->client().invoke_raw("open_embedded_file", std::move(bytes),
                                         {{"X-File-Name", name_header(name)}});
  }

  std::vector<fs::path> stored() const {
    std::vector<fs::path> out;
    std::error_code ec;
    // With the error code, a folder that does not exist yet lists as empty instead of throwing.
    for (const auto& entry : fs::recursive_directory_iterator(files_, ec)) {
      if (entry.is_regular_file()) out.push_back(entry.path());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // Declared in this order because the variable takes its value from the folder. On destruction
  // the application goes first, then the variable is restored, then the folder is removed.
  TempDir data_;
  testing::ScopedEnv data_env_{"XDG_DATA_HOME", data_.path().string()};
  std::unique_ptr<Harness> harness_;
  fs::path files_;
};

TEST_F(OpenEmbeddedFileTest, WritesEachFileIntoAFolderOfItsOwnAndOpensIt) {
  // Both names clean to report.pdf, so only separate folders keep the second file from replacing
  // the first.
  EXPECT_TRUE(open("%PDF-1.7 first", "C:\\Users\\x\\report.PDF").ok);
  EXPECT_TRUE(open("%PDF-1.7 second", "report.pdf").ok);
  auto files = stored();
  ASSERT_EQ(files.size(), 2u);
  std::vector<std::string> calls;
  for (const fs::path& file : files) {
    EXPECT_EQ(file.filename(), "report.pdf");
    const std::string folder = file.parent_path().filename().string();
    // 32 hexadecimal digits and 4 hyphens. The version digit opens the third group, at index 8 + 1
    // + 4 + 1 = 14.
    EXPECT_EQ(folder.size(), 36u);
    EXPECT_EQ(folder[14], '4') << folder;  // a version-4 UUID
    EXPECT_EQ(file.parent_path().parent_path(), files_);
    // The user's files are private, in private folders.
    EXPECT_EQ(fs::status(file.parent_path()).permissions(), fs::perms::owner_all);
  }
  EXPECT_EQ(fs::status(files_).permissions(), fs::perms::owner_all);
  EXPECT_NE(files[0].parent_path(), files[1].parent_path());
  auto opened = harness_->backend().opener_fake().calls();
  ASSERT_EQ(opened.size(), 2u);
  // The folder names are random, so the sorted paths need not follow the order of the two
  // requests; either path is accepted.
  for (const std::string& call : opened) {
    EXPECT_TRUE(call == "open_path " + files[0].string() ||
                call == "open_path " + files[1].string())
        << call;
  }
}

TEST_F(OpenEmbeddedFileTest, RefusesWhatItDoesNotTrust) {
  const std::string limit(EMBEDDED_FILE_MAX_BYTES, 'a');
  EXPECT_TRUE(open(limit, "big.txt").ok);
  // One byte more is too large, whatever the name.
  Answer answer = open(limit + "a", "README");
  // README alone would give invalid-name, so this answer shows that the size is checked before the
  // name.
  EXPECT_EQ(answer.value, "too-large");
  // The name is acceptable here; the refusal comes from a JSON body where raw bytes are required.
  answer = harness_->client().invoke("open_embedded_file", Json{{"bytes", "x"}},
                                     {{"X-File-Name", name_header("a.pdf")}});
  EXPECT_EQ(answer.value, "invalid-body");
  answer = harness_->client().invoke_raw("open_embedded_file", "x", {});
  EXPECT_EQ(answer.value, "invalid-name");
  EXPECT_EQ(open("x", "archive.zip").value, "unsupported-type");
  // Only big.txt is on disk: none of the refused requests left a file behind.
  EXPECT_EQ(stored().size(), 1u);
}

TEST_F(OpenEmbeddedFileTest, AFileWithoutAnApplicationStaysInItsFolder) {
  harness_->backend().opener_fake().fail_with("no application is registered for .odt files");
  Answer answer = open("odt bytes", "minutes.odt");
  EXPECT_FALSE(answer.ok);
  // The opener's own message reaches the page behind the prefix "failed: ".
  EXPECT_EQ(answer.value, "failed: no application is registered for .odt files");
  auto files = stored();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(testing::read_text(files[0]), "odt bytes");
}

}  // namespace
}  // namespace orvik::shell
