// The main window's downloads and new-window requests, through the headless webview.
#include "shell/webview_policy.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "framework/app.hpp"
#include "framework/headless/test_client.hpp"
#include "support.hpp"

namespace orvik::shell {
namespace {

using base::Json;
using framework::headless::Harness;
using testing::CapturedLines;
using testing::TempDir;
using testing::write_text;

// Each test runs with its own HOME and XDG_CONFIG_HOME, so the downloads folder is decided by the
// fixture and not by the machine. The page client plays the part of the page's script and collects
// the finish events.
class WebviewPolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    downloads_ = home_.path() / "Fetched";
    std::filesystem::create_directories(downloads_);
    // The folder has a name that differs from the usual "Downloads", so a destination under it
    // proves that this file was read and $HOME expanded.
    write_text(config_.path() / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n");
    framework::WindowConfig main;
    main.label = "main";
    // The window must not come from the configuration: the setup hook below creates it, because
    // only there can the policy handlers be passed along.
    main.create = false;
    auto harness = Harness::start(
        framework::headless::test_context({main}), [main](framework::Builder& builder) {
          builder.setup([main](framework::AppHandle& app) -> tl::expected<void, std::string> {
            auto window = app.create_window(main, webview_policy_handlers());
            if (!window) return tl::unexpected(window.error());
            return {};
          });
        });
    ASSERT_TRUE(harness) << harness.error();
    harness_ = std::move(*harness);
    page_.emplace(harness_->client());
    // Listening starts before a test can request a download, so no finish event is missed.
    page_->listen(std::string(DOWNLOAD_FINISHED_EVENT));
  }
  void TearDown() override {
    // The client was made from the harness's own client, so it goes before the harness.
    page_.reset();
    harness_.reset();
  }

  framework::headless::HeadlessBackend& backend() { return harness_->backend(); }

  // Waits until `count` events have come since SetUp and returns them all, not only the new ones.
  // Callers therefore pass a running total, and look at back() or at an index for the latest.
  std::vector<Json> finished(std::size_t count) {
    EXPECT_TRUE(page_->wait_events(DOWNLOAD_FINISHED_EVENT, count));
    return page_->events(DOWNLOAD_FINISHED_EVENT);
  }

  // The directories are declared before the environment variables, whose initialisers read their
  // paths. The reverse order of destruction drops the variables before the directories.
  TempDir home_;
  TempDir config_;
  testing::ScopedEnv home_env_{"HOME", home_.path().string()};
  testing::ScopedEnv config_env_{"XDG_CONFIG_HOME", config_.path().string()};
  std::filesystem::path downloads_;
  std::unique_ptr<Harness> harness_;
  std::optional<framework::headless::TestClient> page_;
};

TEST_F(WebviewPolicyTest, DownloadsGoToTheDownloadsFolderAndReportTheirEnd) {
  // An absolute proposal is taken as it is, even outside the downloads folder.
  const std::filesystem::path absolute = home_.path() / "chosen" / "a.pdf";
  struct Case {
    std::filesystem::path proposed;
    std::filesystem::path destination;
  };
  // A relative proposal lands in the downloads folder. An empty one and "sub/.." yield no usable
  // file name, so both become "download". The second is not numbered "download (1)", because the
  // first has ended by then and left no file: a name is held only while its download runs.
  const Case cases[] = {
      {absolute, absolute},
      {"report.csv", downloads_ / "report.csv"},
      {"", downloads_ / "download"},
      {"sub/..", downloads_ / "download"},
  };
  std::size_t ended = 0;
  for (const Case& c : cases) {
    auto started = backend().request_download("main", "https://files.example/x", c.proposed);
    EXPECT_TRUE(started.allowed) << c.proposed;
    EXPECT_EQ(started.destination, c.destination) << c.proposed;
    // With no path given by the webview, the reported one must come from what was remembered under
    // this id at the start.
    backend().finish_download("main", started.id, "https://files.example/x", std::nullopt, true);
    EXPECT_EQ(finished(++ended).back(),
              (Json{{"path", c.destination.string()}, {"success", true}}));
  }
  // The webview's own word on the written file wins; an end nobody started reports null.
  auto started = backend().request_download("main", "https://files.example/y", "y.txt");
  backend().finish_download("main", started.id, "https://files.example/y",
                            home_.path() / "elsewhere.txt", true);
  // The id 999 was not handed out by any request here, so there is no remembered destination to
  // report.
  backend().finish_download("main", 999, "https://files.example/never", std::nullopt, true);
  // The loop left `ended` at 4, so this waits for six events, and indexes 4 and 5 are the two ends
  // just sent.
  auto events = finished(ended + 2);
  EXPECT_EQ(events[ended],
            (Json{{"path", (home_.path() / "elsewhere.txt").string()}, {"success", true}}));
  EXPECT_EQ(events[ended + 1], (Json{{"path", nullptr}, {"success", true}}));
}

// A user without a Downloads folder yet gets one; a suggested name longer than a file name may
// be is cut at a character boundary and keeps its extension, with room left for " (n)".
TEST_F(WebviewPolicyTest, DownloadsMakeTheirFolderAndNamesTheFileSystemTakes) {
  // SetUp made the folder, so it is removed here to let the first request create it.
  std::filesystem::remove_all(downloads_);
  const std::string e_acute = "\xc3\xa9";
  std::string accented;
  // Each of these characters takes two bytes, so the name is 300 bytes long but only 150
  // characters.
  for (int i = 0; i < 150; ++i) accented += e_acute;
  struct Case {
    std::string proposed;
    std::string name;
  };
  // Names are cut to 223 bytes. With ".csv" that leaves 219 for the stem. The accented stem gets
  // 218, since a 219th byte would be half a character. A leading dot does not start an extension,
  // so the "." name is cut at its end, and a tail of 61 bytes is too long to be kept as one: 200 +
  // 1 + 22 is again 223.
  const Case cases[] = {
      {std::string(300, 'a') + ".csv", std::string(219, 'a') + ".csv"},
      {accented + ".pdf", accented.substr(0, 218) + ".pdf"},
      {std::string(300, 'b'), std::string(223, 'b')},
      {"." + std::string(300, 'c'), "." + std::string(222, 'c')},
      {std::string(200, 'd') + "." + std::string(60, 'x'),
       std::string(200, 'd') + "." + std::string(22, 'x')},
  };
  for (const Case& c : cases) {
    auto started = backend().request_download("main", "https://files.example/x", c.proposed);
    EXPECT_TRUE(started.allowed);
    EXPECT_EQ(started.destination, downloads_ / c.name) << c.proposed;
  }
  EXPECT_TRUE(std::filesystem::is_directory(downloads_));
  // The same long name again: the number still fits.
  auto again = backend().request_download("main", "https://files.example/x", cases[0].proposed);
  // The first request has not ended, so its name is still held although no file exists. The number
  // goes before the extension: 219 + 4 + 4 makes 227 bytes.
  EXPECT_EQ(again.destination, downloads_ / (std::string(219, 'a') + " (1).csv"));
  // The usual limit for a file name on Linux counts bytes, not characters, as size() does.
  EXPECT_LE(again.destination.filename().string().size(), 255u);
}

TEST_F(WebviewPolicyTest, DownloadsNeverOverwriteAndPairEachEndWithItsOwnStart) {
  // The file on disk takes the plain name. The first download then holds "(1)" without having
  // written anything, so the second has to move on to "(2)".
  write_text(downloads_ / "report.csv", "an earlier report");
  const std::string url = "https://files.example/report.csv";
  auto first = backend().request_download("main", url, "report.csv");
  auto second = backend().request_download("main", url, "report.csv");
  EXPECT_EQ(first.destination, downloads_ / "report (1).csv");
  EXPECT_EQ(second.destination, downloads_ / "report (2).csv");
  // Both downloads share one address, so only the id can tell their ends apart.
  EXPECT_NE(first.id, second.id);
  // The second one ends first: each end reports its own file.
  backend().finish_download("main", second.id, url, std::nullopt, true);
  backend().finish_download("main", first.id, url, std::nullopt, true);
  auto events = finished(2);
  EXPECT_EQ(events[0]["path"], (downloads_ / "report (2).csv").string());
  EXPECT_EQ(events[1]["path"], (downloads_ / "report (1).csv").string());
  EXPECT_EQ(testing::read_text(downloads_ / "report.csv"), "an earlier report");
}

TEST_F(WebviewPolicyTest, AFailedDownloadIsLoggedWithoutItsSecretsAndReported) {
  CapturedLines captured;
  // The address carries a login, a query and a fragment at once: the log masks the first two and
  // keeps the fragment.
  const std::string url = "https://user:pw@files.example/export?token=s3cret#part";
  auto started = backend().request_download("main", url, "export.csv");
  // The end gives no path here either, so even a failed download reports the destination chosen at
  // its start.
  backend().finish_download("main", started.id, url, std::nullopt, false);
  EXPECT_EQ(finished(1).back(),
            (Json{{"path", (downloads_ / "export.csv").string()}, {"success", false}}));
  auto lines = captured.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[app_core][WARN] download of https://***@files.example/export?***#part "
                          "failed"),
            std::string::npos)
      << lines[0];
}

TEST_F(WebviewPolicyTest, NewWindowsOpenPlainWebAddressesInTheBrowserOnly) {
  CapturedLines captured;
  struct Case {
    const char* url;
    const char* opened;  // what reaches the browser, or nothing
  };
  // Only http and https without a login reach the browser, and a user name alone is enough for a
  // refusal. The address is passed on in normalised form: scheme and host become lower case, while
  // the path keeps its case.
  const Case cases[] = {
      {"https://docs.example/guide?page=2", "https://docs.example/guide?page=2"},
      {"HTTP://Docs.Example/a", "http://docs.example/a"},
      {"https://user:pw@docs.example/", nullptr},
      {"https://user@docs.example/", nullptr},
      {"mailto:someone@example.com", nullptr},
      {"blob:app://localhost/1234", nullptr},
      {"file:///etc/passwd", nullptr},
      {"zandrel://open", nullptr},
  };
  std::vector<std::string> expected_calls;
  for (const Case& c : cases) {
    // The answer is false even for an address that is opened: the browser takes it, and the
    // webview gets no window of its own.
    EXPECT_FALSE(backend().request_new_window("main", c.url)) << c.url;
    if (c.opened) expected_calls.push_back(std::string("open_url ") + c.opened);
  }
  EXPECT_EQ(backend().opener_fake().calls(), expected_calls);
  auto lines = captured.lines();
  // The two addresses with a login give the same line, since the mask does not show whether there
  // was a password.
  const std::vector<std::string> refused = {
      "refused a new window for https://***@docs.example/: not a plain web address",
      "refused a new window for https://***@docs.example/: not a plain web address",
      "refused a new window for mailto:someone@example.com: not a plain web address",
      "refused a new window for blob:app://localhost/1234: not a plain web address",
      "refused a new window for file:///etc/passwd: not a plain web address",
      "refused a new window for zandrel://open: not a plain web address",
  };
  // Six lines for eight requests: the two opened addresses log nothing. The assertion also keeps
  // the index below in range.
  ASSERT_EQ(lines.size(), refused.size());
  for (std::size_t i = 0; i < refused.size(); ++i) {
    EXPECT_NE(lines[i].find("[app_core][WARN] " + refused[i]), std::string::npos) << lines[i];
  }
}

TEST(LoggableUrlTest, MasksCredentialsAndQueries) {
  struct Case {
    const char* url;
    const char* shown;
  };
  // The mask marks that a part was present, even when it is empty: "?" alone becomes "?***", and a
  // password without a user name still gives "***@". A data address keeps its media type up to the
  // first comma. Without a comma the mask is appended all the same, so "data:text/plain" ends in
  // ",***".
  const Case cases[] = {
      {"https://files.example/a.pdf", "https://files.example/a.pdf"},
      {"https://u:p@files.example/a.pdf", "https://***@files.example/a.pdf"},
      {"https://files.example/a?sig=abc&exp=1#top", "https://files.example/a?***#top"},
      {"http://:pw@10.0.0.2:8080/?", "http://***@10.0.0.2:8080/?***"},
      {"not a url", "(an address that does not parse)"},
      {"data:text/csv;charset=utf-8,name%2Csalary%0AAnna%2C5200",
       "data:text/csv;charset=utf-8,***"},
      {"data:,secret", "data:,***"},
      {"data:text/plain", "data:text/plain,***"},
  };
  for (const Case& c : cases) EXPECT_EQ(loggable_url(c.url), c.shown) << c.url;
}

}  // namespace
}  // namespace orvik::shell
