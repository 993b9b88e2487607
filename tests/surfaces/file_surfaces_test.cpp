// Temporary files, the picker's listings and dropped-file collection, through their rows.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "command_harness.hpp"
#include "commands/command_table.hpp"
#include "framework/scope.hpp"
#include "surfaces/file_lists.hpp"
#include "surfaces/surfaces_rows.hpp"
#include "surfaces/temp_files.hpp"

namespace orvik::surfaces {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A private directory for one test, removed with all it holds when the object goes. Removal takes
// the links themselves and not their targets. A copy would remove the same root a second time, so
// keep it a plain local.
struct Tree {
  fs::path root;
  Tree() { root = base::make_private_temp_dir("orvik-surfaces-").value(); }
  ~Tree() { fs::remove_all(root); }
  // Missing parent folders are made on the way: file("A/sub/y.txt") also gives A and A/sub. The
  // stream is a temporary that closes at the end of its statement, so the bytes are in the file
  // when the path is returned.
  fs::path file(const std::string& rel, const std::string& bytes = "") {
    fs::path p = root / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  fs::path dir(const std::string& rel) {
    fs::create_directories(root / rel);
    return root / rel;
  }
};

std::string read(const fs::path& p) { return base::read_file(p).value(); }

class Rows : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests use harness_ without
  // checking it.
  void SetUp() override {
    auto table = std::make_shared<commands::CommandTable>();
    table->add(command_rows(nullptr));
    auto harness = test_support::start_command_harness(table);
    ASSERT_TRUE(harness) << harness.error();
    harness_ = std::move(*harness);
  }
  // On failure the answer's value holds the error text, which is why the tests compare value with
  // messages.
  framework::headless::Answer call(const std::string& command, const json& body) {
    return harness_->client().invoke(command, body);
  }
  std::unique_ptr<framework::headless::Harness> harness_;
};

TEST_F(Rows, TempFilesLiveInOurFolderOnly) {
  auto made =
      call("create_temp_file", {{"fileName", "C:\\docs\\report.pdf"}, {"content", {1, 2, 3}}});
  ASSERT_TRUE(made.ok) << made.value;
  const fs::path path = made.value.get<std::string>();
  // The name is our prefix, 36 characters, an underscore and the last part of the name asked for;
  // "report.pdf" gives the 10 in the length below. A backslash is an ordinary character in a POSIX
  // file name, so the row itself has to cut at it.
  EXPECT_TRUE(path.filename().string().starts_with(kTempFilePrefix));
  EXPECT_TRUE(path.filename().string().ends_with("_report.pdf"));
  EXPECT_EQ(path.filename().string().size(), kTempFilePrefix.size() + 36 + 1 + 10);
  EXPECT_EQ(read(path), std::string("\x01\x02\x03"));
  struct stat st {};
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  // The mask drops the file-type bits that st_mode also carries; what is left lets the owner alone
  // into the folder.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto other =
      call("create_temp_file", {{"fileName", "docs/report.pdf"}, {"content", json::array()}});
  // Both names end in report.pdf, so the paths differ in the 36 characters before it: two uploads
  // of one name do not overwrite each other.
  EXPECT_NE(other.value, made.value);
  EXPECT_EQ(read(other.value.get<std::string>()), "");
  auto unnamed = call("create_temp_file", {{"fileName", ""}, {"content", json::array()}});
  EXPECT_TRUE(unnamed.value.get<std::string>().ends_with("_upload.bin"));
  // Unlike create_temp_file, which falls back to upload.bin, this row leaves an empty name empty,
  // so the path ends at the underscore.
  auto empty = call("create_empty_temp_file", {{"fileName", ""}});
  ASSERT_TRUE(empty.ok);
  EXPECT_TRUE(empty.value.get<std::string>().ends_with("_"));

  // Appends land in order; a missing file of ours is created.
  const std::string e = empty.value.get<std::string>();
  for (const json& bytes : {json{65, 66}, json{67, 68}, json{69, 70}}) {
    EXPECT_TRUE(call("append_to_temp_file", {{"filePath", e}, {"content", bytes}}).ok);
  }
  EXPECT_EQ(read(e), "ABCDEF");
  const std::string fresh = (path.parent_path() / (std::string(kTempFilePrefix) + "new")).string();
  EXPECT_TRUE(call("append_to_temp_file", {{"filePath", fresh}, {"content", {1}}}).ok);
  EXPECT_EQ(read(fresh), "\x01");

  EXPECT_TRUE(call("cleanup_temp_file", {{"filePath", e}}).ok);
  // The first cleanup removed the file, so the second meets ENOENT and reports it instead of
  // counting a missing file as success.
  auto again = call("cleanup_temp_file", {{"filePath", e}});
  EXPECT_EQ(again.value, "Failed to cleanup temp file: No such file or directory (os error 2)");

  // Any other path is refused before anything is touched: elsewhere, without our prefix, or
  // leading out of the folder.
  Tree tree;
  const fs::path victim = tree.file("victim.txt", "keep");
  const std::string folder = path.parent_path().string();
  // The last path begins with the folder and our prefix and leaves the folder only through its
  // dots, so comparing beginnings is not enough to refuse it.
  for (const std::string& bad :
       {victim.string(), folder + "/victim.txt", folder + "/../" + victim.filename().string(),
        folder + "/" + std::string(kTempFilePrefix) + "x/../../victim.txt"}) {
    auto append = call("append_to_temp_file", {{"filePath", bad}, {"content", {1}}});
    // The exact message matters: a path that merely could not be opened would fail too, but with
    // another text.
    EXPECT_EQ(append.value,
              "Failed to open temp file: the path is not a temporary file of this program")
        << bad;
    auto cleanup = call("cleanup_temp_file", {{"filePath", bad}});
    EXPECT_FALSE(cleanup.ok) << bad;
  }
  EXPECT_EQ(read(victim), "keep");
  // A link of our name planted in the folder is not followed.
  const fs::path link = path.parent_path() / (std::string(kTempFilePrefix) + "link");
  fs::create_symlink(victim, link);
  // The link's path has the right folder and prefix, so it has to be refused for being a link.
  EXPECT_FALSE(call("append_to_temp_file", {{"filePath", link.string()}, {"content", {1}}}).ok);
  EXPECT_EQ(read(victim), "keep");
  // 256 does not fit in a byte; the call is refused instead of the value wrapping to 0.
  EXPECT_FALSE(call("create_temp_file", {{"fileName", "x"}, {"content", {256}}}).ok);
  // A name holding NUL would name another file than the one answered.
  EXPECT_FALSE(
      call("create_temp_file", {{"fileName", std::string("a\0b", 3)}, {"content", {1}}}).ok);
  EXPECT_FALSE(call("create_empty_temp_file", {{"fileName", std::string("a\0b", 3)}}).ok);
}

// The folder goes with its process: removed at the end, adopted again by the same process after
// it restarted itself, and the folders of this user's runs that have ended are removed as it
// starts; a living process's folder and folders of other names stay.
TEST(TempFolder, GoesWithItsProcessAndClearsWhatEndedRunsLeft) {
  Tree tree;
  // A child that exits at once gives the id of an ended process. _exit skips the exit handlers and
  // buffered output inherited from the parent. The wait below collects the child, because an
  // uncollected one still holds its id in the process table.
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ASSERT_GT(ended, 0);
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
  // Builds a folder as a run with this pid would leave it. The mode is set explicitly because
  // creation obeys the umask, and the file inside means that removal has to cope with a folder
  // that is not empty.
  auto folder = [&](pid_t pid, const char* rest) {
    fs::path dir = tree.dir("orvik-files-" + std::to_string(pid) + "-" + rest);
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
    std::ofstream(dir / (std::string(kTempFilePrefix) + "kept")) << "x";
    return dir;
  };
  const fs::path of_ended = folder(ended, "aaaaaa");
  const fs::path of_living = folder(::getppid(), "bbbbbb");
  // A process that replaces itself through exec keeps its pid, so a folder under our own pid
  // counts as ours from before a restart.
  const fs::path before_restart = folder(::getpid(), "cccccc");
  // This name holds no pid, so there is no process whose end would allow its removal.
  const fs::path other = tree.dir("orvik-files-dddddd");
  {
    TempFiles files(tree.root);
    // Checked before folder() is called: constructing the object is enough to clear what the ended
    // run left.
    EXPECT_FALSE(fs::exists(of_ended));
    auto dir = files.folder();
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(*dir, before_restart);
    // A path the page got before the restart is still ours.
    EXPECT_TRUE(files.cleanup((before_restart / (std::string(kTempFilePrefix) + "kept")).string()));
    EXPECT_TRUE(fs::exists(of_living));
    EXPECT_TRUE(fs::exists(other));
  }
  EXPECT_FALSE(fs::exists(before_restart));
  {
    // The adopted folder is gone, so this object has to make a new one under the same pid.
    TempFiles files(tree.root);
    auto made = files.create("a.txt", "a");
    ASSERT_TRUE(made) << made.error();
    const fs::path dir = fs::path(*made).parent_path();
    EXPECT_TRUE(
        dir.filename().string().starts_with("orvik-files-" + std::to_string(::getpid()) + "-"))
        << dir;
    EXPECT_EQ(fs::status(dir).permissions(), fs::perms::owner_all);
    EXPECT_TRUE(fs::exists(*made));
  }
  EXPECT_TRUE(fs::exists(of_living));
  // Two entries remain, the living parent's folder and the one without a pid; the second object's
  // folder went with its block.
  EXPECT_EQ(std::distance(fs::directory_iterator(tree.root), fs::directory_iterator()), 2);
}

TEST_F(Rows, PickerListsDirectoriesFirstByLowerCaseName) {
  Tree tree;
  tree.file("b.txt", "bb");
  tree.file("A");
  tree.file("a.txt", "a");
  tree.file(".env");
  tree.dir("Z");
  fs::create_symlink(tree.root / "Z", tree.root / "zlink");
  fs::create_symlink(tree.root / "b.txt", tree.root / "blink");
  fs::create_symlink(tree.root / "gone", tree.root / "broken");
  // The slash at the end has to come back unchanged in "path", without being doubled in the
  // entries' paths or making the folder its own parent.
  auto listing = call("picker_list_directory", {{"path", tree.root.string() + "/"}});
  ASSERT_TRUE(listing.ok) << listing.value;
  std::vector<std::string> names;
  for (const auto& e : listing.value["entries"]) names.push_back(e["name"]);
  // Links are classed by their target: zlink sorts among the directories, blink among the files,
  // and broken, whose target does not exist, is left out. In lower case "A" is "a", which comes
  // before "a.txt".
  EXPECT_EQ(names,
            (std::vector<std::string>{"Z", "zlink", ".env", "A", "a.txt", "b.txt", "blink"}));
  const json& blink = listing.value["entries"][6];
  // Size 2 is the length of "bb" in b.txt, the link's target, while name and path stay the link's
  // own.
  EXPECT_EQ(blink, json({{"name", "blink"},
                         {"path", tree.root.string() + "/blink"},
                         {"is_dir", false},
                         {"size", 2},
                         {"hidden", false}}));
  EXPECT_EQ(listing.value["entries"][1]["size"], nullptr);
  EXPECT_EQ(listing.value["entries"][2]["hidden"], true);
  EXPECT_EQ(listing.value["parent"], tree.root.parent_path().string());
  EXPECT_EQ(listing.value["path"], tree.root.string() + "/");

  struct Case {
    std::string path;
    std::string error;
  };
  for (const Case& c :
       {Case{(tree.root / "a.txt").string(),
             (tree.root / "a.txt").string() + " is not a directory"},
        Case{(tree.root / "nope").string(), "Cannot access " + (tree.root / "nope").string() +
                                                ": No such file or directory (os error 2)"}}) {
    EXPECT_EQ(call("picker_list_directory", {{"path", c.path}}).value, c.error);
  }
  EXPECT_EQ(call("picker_list_directory", {{"path", "/"}}).value["parent"], nullptr);
  // Roots: the known folders that exist, then the volumes.
  auto roots = picker_roots({{tree.root / "Z", "home"},
                             {tree.root / "missing", "desktop"},
                             {std::nullopt, "documents"},
                             {tree.root / "a.txt", "downloads"}},
                            {tree.root});
  std::vector<std::string> kinds;
  for (const auto& r : roots) kinds.push_back(r.kind + ":" + r.name);
  // Three of the four known folders drop out: one is missing, one has no path and a.txt is a file.
  // Among the volumes "/" comes first, then the directories inside tree.root. Z appears in both
  // groups because they are not merged.
  EXPECT_EQ(kinds, (std::vector<std::string>{"home:Z", "drive:/", "drive:Z", "drive:zlink"}));
}

TEST_F(Rows, DroppedFilesComeBreadthFirstUnderTheLimits) {
  Tree tree;
  tree.file("A/x.txt", "xx");
  tree.file("A/sub/y.txt", "yyy");
  tree.file("b.txt", "b");
  fs::create_symlink(tree.root / "A", tree.root / "A/sub/back");
  auto collect = [&](const std::vector<std::string>& paths, std::uint64_t files,
                     std::uint64_t bytes, std::uint64_t entries) {
    return call(
        "collect_chat_drop_paths",
        {{"paths", paths}, {"maxFiles", files}, {"maxBytes", bytes}, {"maxEntries", entries}});
  };
  const std::string a = (tree.root / "A").string();
  const std::string b = (tree.root / "b.txt").string();
  auto ok = collect({a, b}, 10, 100, 100);
  ASSERT_TRUE(ok.ok) << ok.value;
  // b.txt comes before the contents of A although A was dropped first, and A/x.txt before the
  // deeper A/sub/y.txt. Relative paths start with the dropped item's own name. The link back to A
  // adds no second round of files.
  EXPECT_EQ(ok.value, json::parse(R"([{"path":")" + b + R"(","relativePath":"b.txt","size":1},
      {"path":")" + a + R"(/x.txt","relativePath":"A/x.txt","size":2},
      {"path":")" + a + R"(/sub/y.txt","relativePath":"A/sub/y.txt","size":3}])"))
      << ok.value;

  // A: x.txt, sub; sub: y.txt, back — 2 dropped + 4 discovered.
  struct Case {
    std::vector<std::string> paths;
    std::uint64_t files, bytes, entries;
    std::string error;  // empty: succeeds
  };
  const std::string limit = "FILE_COLLECTION_LIMIT: ";
  // Limits are inclusive. The tree holds 3 files of 1 + 2 + 3 = 6 bytes, so a maximum of 6 bytes
  // passes while 5 bytes or 2 files fail. Repeats count: b.txt dropped three times is 3 entries
  // against a maximum of 2. A zero limit is refused even when nothing is dropped.
  const std::vector<Case> cases = {
      {{}, 0, 1, 1, limit + "invalid collection limits"},
      {{}, 1, 1, 1, ""},
      {{b, b, b}, 5, 5, 2, limit + "too many selected entries"},
      {{a, b}, 10, 100, 6, ""},
      {{a, b}, 10, 100, 5, limit + "too many discovered entries"},
      {{a, b}, 2, 100, 100, limit + "attachment folder too large"},
      {{a, b}, 10, 6, 100, ""},
      {{a, b}, 10, 5, 100, limit + "attachment folder too large"},
      {{(tree.root / "gone").string()},
       1,
       1,
       1,
       "Cannot access " + (tree.root / "gone").string() +
           ": No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto r = collect(c.paths, c.files, c.bytes, c.entries);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok) << r.value;
    } else {
      EXPECT_EQ(r.value, c.error) << c.files << " " << c.bytes << " " << c.entries;
    }
  }
  // A broken link inside a dropped folder fails the whole call.
  fs::create_symlink(tree.root / "nowhere", tree.root / "A/dead");
  // The picker leaves a broken link out, but here the page would get a folder with a file silently
  // missing. The limits are ample, so they cannot be the cause of the failure.
  EXPECT_TRUE(collect({a}, 10, 100, 100).value.get<std::string>().starts_with("Cannot access "));
}

}  // namespace
}  // namespace orvik::surfaces

namespace orvik::surfaces {
namespace {

// Files copied in the file manager: those that still exist come back in the clipboard's order,
// and each becomes readable through the file-system plugin by itself, a folder without its tree.
TEST_F(Rows, ClipboardFilePathsAreAnsweredAndGrantedOneByOne) {
  Tree tree;
  const fs::path file = tree.file("notes.txt", "n");
  const fs::path folder = tree.dir("photos");
  tree.file("photos/a.jpg", "a");
  // deleted.txt is not created in the tree, so it plays a file removed after it was copied.
  harness_->backend().clipboard_fake().set_file_list(
      std::vector<fs::path>{file, tree.root / "deleted.txt", folder});
  auto answer = call("read_clipboard_file_paths", json::object());
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value, json::array({file.string(), folder.string()}));
  // A reference to the app's own scope, so the checks below see the grants that the call has just
  // made.
  framework::FsScope& grants = harness_->app().fs_scope_grants();
  EXPECT_TRUE(grants.is_allowed(file));
  EXPECT_TRUE(grants.is_allowed(folder));
  // A recursive grant on the folder would let this file through.
  EXPECT_FALSE(grants.is_allowed(folder / "a.jpg"));
  EXPECT_FALSE(grants.is_allowed(tree.root / "other.txt"));

  // A clipboard without files, or one that cannot be read, holds nothing for the page.
  harness_->backend().clipboard_fake().set_file_list(tl::unexpected(std::string("busy")));
  // The read error is not passed on; the page gets an empty array.
  EXPECT_EQ(call("read_clipboard_file_paths", json::object()).value, json::array());
}

}  // namespace
}  // namespace orvik::surfaces
