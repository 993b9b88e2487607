/*
 * Exercises file reading, atomic replacement, private files, the cleanup of leftover temporaries
 * and the XDG folder lookups against a real folder on disk. The fixture gives each test its own
 * temporary folder and puts the listed environment variables back afterwards. Most write tests end
 * by listing the folder, so a temporary left behind shows up as an extra name. The thread and kill
 * tests write texts that carry their own length, which lets a reader tell a whole file from a torn
 * one. The umask, the file size limit and the signal handler belong to the whole process, so a
 * test that changes one restores it itself.
 */
#include "base/fs.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../support/stale_temporary.hpp"

namespace orvik::base {
namespace {

namespace fs = std::filesystem;

// Looks at a link itself, not its target, and drops the file type bits, so the result compares
// directly with an octal mode.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The stream is a temporary that closes at the end of the statement, so the bytes are in the file
// before the caller's next line. This write is not atomic and truncates what was there.
void put(const fs::path& p, std::string_view bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// Sorted because directory iteration has no fixed order. Names with a leading dot are included,
// which matters since the unique temporaries start with one.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A text that tells when it is not whole: its length in its first eight digits, then one byte
// repeated. A mixture of two writes, or a cut one, fails is_whole.
std::string whole_text(std::size_t size, char fill) {
  // A size of 10 with 'a' gives "00000010|a". Callers must ask for at least 10: a size of 5 would
  // still give ten characters under a prefix saying 5, and is_whole would refuse it.
  std::string text = fmt::format("{:08}|", size);
  text.resize(std::max(size, text.size() + 1), fill);
  return text;
}

// The length check must come first, since text[9] is the fill byte that the rest is compared with.
bool is_whole(std::string_view text) {
  return text.size() >= 10 && text.substr(0, 9) == fmt::format("{:08}|", text.size()) &&
         text.find_first_not_of(text[9], 9) == std::string_view::npos;
}

using test_support::ended_pid;

class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An unset variable is saved as nullopt, apart from one set to an empty text, so TearDown can
    // unset it again. A test that changes another variable must add it to kVars.
    for (const char* name : kVars) {
      const char* v = std::getenv(name);
      saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    auto dir = make_private_temp_dir("orvik-fs-test-");
    ASSERT_TRUE(dir.has_value()) << dir.error();
    dir_ = *dir;
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    std::error_code ec;
    // Gives the owner full rights back first, because a folder without write permission cannot be
    // emptied.
    fs::permissions(dir_, fs::perms::owner_all, ec);
    fs::remove_all(dir_, ec);
  }
  static constexpr const char* kVars[] = {"HOME",           "XDG_CONFIG_HOME", "XDG_DATA_HOME",
                                          "XDG_CACHE_HOME", "XDG_STATE_HOME",  "TMPDIR"};
  std::map<std::string, std::optional<std::string>> saved_;
  fs::path dir_;
};

TEST_F(FsTest, AtomicWriteReplacesContentAndChoosesMode) {
  const fs::path file = dir_ / "settings.json";
  put(file, "old");
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);

  // With default options an existing file's mode carries over to the replacement, although the new
  // bytes come in a new file.
  ASSERT_TRUE(atomic_write(file, "new"));
  EXPECT_EQ(read_file(file).value(), "new");
  EXPECT_EQ(mode_of(file), 0640u);  // kept

  ASSERT_TRUE(atomic_write(file, "secret", {.mode = 0600}));
  EXPECT_EQ(mode_of(file), 0600u);
  ASSERT_TRUE(atomic_write(file, "wide", {.mode = 0604}));
  EXPECT_EQ(mode_of(file), 0604u);  // exact, whatever the umask

  // Fixes the umask so that the expected mode does not depend on the shell running the tests: 0666
  // without 022 is 0644. Dropping keep_mode treats the existing 0604 file like a new one.
  const mode_t old_umask = ::umask(022);
  ASSERT_TRUE(atomic_write(file, "fresh", {.keep_mode = false}));
  ASSERT_TRUE(atomic_write(dir_ / "new.txt", ""));
  ::umask(old_umask);
  EXPECT_EQ(mode_of(file), 0644u);
  EXPECT_EQ(mode_of(dir_ / "new.txt"), 0644u);
  EXPECT_EQ(read_file(dir_ / "new.txt").value(), "");
  // Five writes leave just the two targets, so each temporary is gone.
  EXPECT_EQ(entries(dir_), (std::vector<std::string>{"new.txt", "settings.json"}));
}

TEST_F(FsTest, FailedAtomicWriteLeavesOldStateAndNoTemporary) {
  // The target is a folder: the rename fails after the data was written.
  const fs::path folder = dir_ / "target";
  fs::create_directory(folder);
  put(folder / "inside", "kept");
  auto r = atomic_write(folder, "data");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Is a directory (os error 21)");
  EXPECT_EQ(read_file(folder / "inside").value(), "kept");
  EXPECT_EQ(entries(dir_), (std::vector<std::string>{"target"}));

  // The folder does not exist.
  r = atomic_write(dir_ / "missing" / "file", "data");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");

  // The write itself fails part way (file size limit): the old file keeps its bytes.
  const fs::path file = dir_ / "state.json";
  put(file, "old");
  // Only the soft limit is lowered, so it can be raised again without privileges. Both the limit
  // and the handler are restored before the assertions, because a failed ASSERT returns at once
  // and would leave them in force for later tests.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  small.rlim_cur = 16;
  // The default action of SIGXFSZ ends the process; when it is ignored, the write returns EFBIG,
  // error 27.
  auto* old_handler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // 4096 bytes cannot fit under the 16-byte limit, so the failure comes while data is being
  // written and before any rename.
  r = atomic_write(file, std::string(4096, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "File too large (os error 27)");
  EXPECT_EQ(read_file(file).value(), "old");
  EXPECT_EQ(entries(dir_), (std::vector<std::string>{"state.json", "target"}));
}

TEST_F(FsTest, AtomicWriteJsonIsPretty) {
  ASSERT_TRUE(atomic_write_json(dir_ / "a.json", Json::parse(R"({"b": 1, "a": [true]})")));
  // Json sorts its keys, so "a" comes before "b" whatever the input order. The text has no newline
  // at its end.
  EXPECT_EQ(read_file(dir_ / "a.json").value(), "{\n  \"a\": [\n    true\n  ],\n  \"b\": 1\n}");
  OrderedJson ordered;
  ordered["z"] = 1;
  // OrderedJson keeps insertion order, and the byte 0xFF, which is not valid UTF-8, comes out as
  // U+FFFD (EF BF BD) and does not fail the write.
  ordered["y"] = "\xFF";
  ASSERT_TRUE(atomic_write_json(dir_ / "o.json", ordered));
  EXPECT_EQ(read_file(dir_ / "o.json").value(), "{\n  \"z\": 1,\n  \"y\": \"\xEF\xBF\xBD\"\n}");
}

TEST_F(FsTest, AtomicReplaceNamesTheStepThatFailed) {
  using Step = AtomicWriteError::Step;
  auto r = atomic_replace(dir_ / "missing" / "file", "data");
  ASSERT_FALSE(r);
  // The temporary goes into the target's own folder, so a missing folder already fails at
  // creation.
  EXPECT_EQ(r.error().step, Step::Create);
  EXPECT_EQ(r.error().error, ENOENT);

  fs::create_directory(dir_ / "target");
  r = atomic_replace(dir_ / "target", "data", {.temporary = "target.tmp"});
  ASSERT_FALSE(r);
  // Here the temporary was written and only putting it in place failed. The error still names its
  // path, though the file has been removed.
  EXPECT_EQ(r.error().step, Step::Commit);
  EXPECT_EQ(r.error().temporary, dir_ / "target.tmp");
  EXPECT_FALSE(fs::exists(dir_ / "target.tmp"));

  // Only created: an existing file stays.
  put(dir_ / "kept", "old");
  r = atomic_replace(dir_ / "kept", "new", {.replace = false});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().step, Step::Commit);
  EXPECT_EQ(r.error().error, EEXIST);
  EXPECT_EQ(read_file(dir_ / "kept").value(), "old");
  ASSERT_TRUE(atomic_replace(dir_ / "fresh", "new", {.replace = false}));

  // A fixed temporary: what a killed write left there is replaced, a link there is not followed,
  // and a folder there stands in the way.
  put(dir_ / "rec.json.tmp", "leftover");
  // A dangling link at the temporary's name: writing through it would create "elsewhere", which
  // the check below would find.
  fs::create_symlink(dir_ / "elsewhere", dir_ / "other.json.tmp");
  ASSERT_TRUE(atomic_replace(dir_ / "rec.json", "{}", {.temporary = "rec.json.tmp"}));
  ASSERT_TRUE(atomic_replace(dir_ / "other.json", "{}", {.temporary = "other.json.tmp"}));
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
  fs::create_directory(dir_ / "blocked.tmp");
  r = atomic_replace(dir_ / "blocked", "x", {.temporary = "blocked.tmp"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().step, Step::Create);
  EXPECT_EQ(r.error().error, EEXIST);
  // A temporary must be a plain name within the target's folder: an empty name, a parent reference
  // or a path with a slash gives EINVAL.
  for (const char* bad : {"", "..", "a/b"}) {
    EXPECT_EQ(atomic_replace(dir_ / "x", "x", {.temporary = bad}).error().error, EINVAL) << bad;
  }
  // "target" and "blocked.tmp" are the folders made above; no failed write added a name, and "x"
  // was never created.
  EXPECT_EQ(entries(dir_), (std::vector<std::string>{"blocked.tmp", "fresh", "kept", "other.json",
                                                     "rec.json", "target"}));
}

// Writers of one file in several threads, with a fixed temporary and with unique ones: each
// write succeeds, and a reader only ever sees a whole file.
TEST_F(FsTest, WritesOfOneFileTakeTurnsAndReadersSeeWholeFiles) {
  for (const bool fixed : {true, false}) {
    SCOPED_TRACE(fixed ? "fixed temporary" : "unique temporaries");
    const fs::path file = dir_ / (fixed ? "rec.json" : "state.json");
    AtomicWriteOptions options;
    if (fixed) options.temporary = "rec.json.tmp";
    // Written before the threads start, so a missing file can only be a fault and the reader may
    // count it as torn.
    ASSERT_TRUE(atomic_replace(file, whole_text(10, 'a'), options));
    // The counter writing falls to zero as writers finish and is what ends the reader's loop.
    std::atomic<int> failed = 0, torn = 0, reads = 0, writing = 3;
    std::vector<std::thread> writers;
    for (int w = 0; w < 3; ++w) {
      writers.emplace_back([&, w] {
        std::minstd_rand random(static_cast<unsigned>(w));
        for (int i = 0; i < 25; ++i) {
          // Sizes run from 10 to 60009 and each writer has its own letter, so bytes of two writes
          // in one file break either the length or the fill check.
          const auto text = whole_text(10 + random() % 60000, static_cast<char>('a' + w));
          if (!atomic_replace(file, text, options)) ++failed;
        }
        --writing;
      });
    }
    std::thread reader([&] {
      while (writing > 0) {
        auto text = read_file(file);
        ++reads;
        if (!text || !is_whole(*text)) ++torn;
      }
    });
    for (auto& t : writers) t.join();
    reader.join();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(torn, 0) << "of " << reads << " reads";
    // The second round also sees rec.json from the first, hence two names.
    EXPECT_EQ(entries(dir_).size(), fixed ? 1u : 2u);  // no temporary left
  }
}

TEST_F(FsTest, StaleTemporariesAreThoseOfEndedProcesses) {
  // A unique temporary is named after its target, the writer's process id and 16 hex digits. The
  // id decides whether a write could still be under way: process 1 is always running, so its file
  // stays.
  const std::string dead = std::to_string(ended_pid());
  const std::string self = std::to_string(::getpid());
  const struct {
    std::string name;
    bool removed;
  } cases[] = {
      {".settings.json." + dead + ".0123456789abcdef.tmp", true},
      {".settings.json." + self + ".0123456789abcdef.tmp", true},  // no write of ours is under way
      {".settings.json.1.0123456789abcdef.tmp", false},            // its process still runs
      {".other.json." + dead + ".0123456789abcdef.tmp", false},    // another file's
      {".settings.json." + dead + ".xyz.tmp", false},              // not the writer's form
      {"settings.json.tmp", true},                                 // the fixed one
      {"notes.tmp", false},
  };
  for (const auto& c : cases) put(dir_ / c.name, "partial");
  remove_stale_temporaries(dir_ / "settings.json", {.temporary = "settings.json.tmp"});
  for (const auto& c : cases) EXPECT_EQ(!fs::exists(dir_ / c.name), c.removed) << c.name;

  // A folder of files: whose are the caller's is its own rule; our own temporaries may be a
  // write of another thread and stay for their file's next write.
  const fs::path folder = dir_ / "sessions";
  fs::create_directory(folder);
  const std::vector<std::string> names = {
      ".a.json." + dead + ".0123456789abcdef.tmp", ".a.json." + self + ".0123456789abcdef.tmp",
      ".notes." + dead + ".0123456789abcdef.tmp", "b.json.tmp", "c.txt.tmp"};
  for (const auto& name : names) put(folder / name, "partial");
  // The first rule gets the target's name taken out of a unique temporary, the second the whole
  // name of a fixed one. So "b.json.tmp" goes, while ".notes." and "c.txt.tmp" stay because
  // neither rule claims them.
  remove_stale_temporaries_in(
      folder, {.unique = [](std::string_view target) { return target.ends_with(".json"); },
               .fixed = [](std::string_view name) { return name.ends_with(".json.tmp"); }});
  EXPECT_EQ(entries(folder), (std::vector<std::string>{names[1], names[2], "c.txt.tmp"}));
}

// A writer killed at any moment leaves the old or the new whole file, and the next load leaves
// no temporary.
TEST_F(FsTest, KilledWritersLeaveNoTemporaryAfterTheNextLoad) {
  // A fixed seed repeats the same sequence of delays, though where each kill strikes still depends
  // on scheduling.
  std::minstd_rand random(7);
  for (const bool fixed : {true, false}) {
    SCOPED_TRACE(fixed ? "fixed temporary" : "unique temporaries");
    const fs::path file = dir_ / "window-state.all.json";
    AtomicWriteOptions options;
    if (fixed) options.temporary = "window-state.all.json.tmp";
    int left_behind = 0;
    for (int kill = 0; kill < 20; ++kill) {
      // The size and letter follow i, so successive writes differ: i = 0 gives 100000 bytes filled
      // with 'a', i = 1 gives 100001 filled with 'b'. A mixture of two would fail is_whole.
      const pid_t child = test_support::start_writer([&, i = 0u]() mutable {
        (void)atomic_replace(file, whole_text(100000 + i % 7, static_cast<char>('a' + i % 26)),
                             options);
        ++i;
      });
      ASSERT_GT(child, 0);
      // Waits 0 to 4999 microseconds, so the kills land at different stages of a write.
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 5000));
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
      // Counted before the cleanup: a name other than the target's is a temporary the kill left.
      for (const auto& name : entries(dir_)) left_behind += name != file.filename() ? 1 : 0;
      remove_stale_temporaries(file, options);
      const auto left = entries(dir_);
      // After the cleanup only the target may remain. It can be absent too, when the first kills
      // came before any write was finished.
      ASSERT_LE(left.size(), 1u) << left.back();
      if (!left.empty()) {
        EXPECT_TRUE(is_whole(read_file(file).value()));
      }
    }
    EXPECT_GT(left_behind, 0);  // the kills did strike mid-write
    // The next round starts from an empty folder again.
    fs::remove(file);
  }
}

TEST_F(FsTest, ReadFile) {
  // The length of 4 keeps the bytes after the embedded zero, and 0xFF shows that the content need
  // not be valid text.
  const std::string bytes("a\0b\xFF", 4);
  put(dir_ / "bin", bytes);
  EXPECT_EQ(read_file(dir_ / "bin").value(), bytes);
  EXPECT_EQ(read_file(dir_ / "nope").error(), "No such file or directory (os error 2)");
  EXPECT_EQ(read_file(dir_).error(), "Is a directory (os error 21)");
}

TEST_F(FsTest, PrivateFilesAndFolders) {
  // With no umask in force, mode 0600 can only come from write_private_file itself.
  const mode_t old_umask = ::umask(0);
  const fs::path secret = dir_ / "token";
  auto r = write_private_file(secret, "s3cret");
  ::umask(old_umask);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(mode_of(secret), 0600u);
  EXPECT_EQ(read_file(secret).value(), "s3cret");

  // The file must be created by this call: a second write is refused and leaves the first content
  // as it was.
  EXPECT_EQ(write_private_file(secret, "again").error(), "File exists (os error 17)");
  EXPECT_EQ(read_file(secret).value(), "s3cret");

  // A planted link, even a dangling one, is never followed.
  const fs::path link = dir_ / "link";
  fs::create_symlink(dir_ / "elsewhere", link);
  EXPECT_EQ(write_private_file(link, "x").error(), "File exists (os error 17)");
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));

  ::setenv("TMPDIR", dir_.c_str(), 1);
  auto a = make_private_temp_dir("orvik-x-");
  auto b = make_private_temp_dir("orvik-x-");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->parent_path(), dir_);
  EXPECT_EQ(a->filename().string().rfind("orvik-x-", 0), 0u);
  // Eight characters of prefix plus six that make the name unique.
  EXPECT_EQ(a->filename().string().size(), 14u);
  EXPECT_EQ(mode_of(*a), 0700u);
  ::setenv("TMPDIR", (dir_ / "missing").c_str(), 1);
  // A TMPDIR that does not exist is an error; the folder is neither created nor replaced by /tmp.
  EXPECT_EQ(make_private_temp_dir("p").error(), "No such file or directory (os error 2)");
}

TEST_F(FsTest, FoldersFollowTheEnvironment) {
  ::setenv("HOME", "/home/u", 1);
  for (const char* v :
       {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "TMPDIR"}) {
    ::unsetenv(v);
  }
  // With only HOME set, each folder falls back to its default. The paths are only computed, so
  // /home/u need not exist.
  EXPECT_EQ(home_dir(), "/home/u");
  EXPECT_EQ(config_home(), "/home/u/.config");
  EXPECT_EQ(data_home(), "/home/u/.local/share");
  EXPECT_EQ(cache_home(), "/home/u/.cache");
  EXPECT_EQ(state_home(), "/home/u/.local/state");
  EXPECT_EQ(temp_dir(), "/tmp");
  EXPECT_EQ(user_dir("DOCUMENTS"), "/home/u/Documents");
  EXPECT_EQ(user_dir("DOWNLOAD"), "/home/u/Downloads");

  ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
  ::setenv("XDG_DATA_HOME", "relative/data", 1);  // ignored: not absolute
  ::setenv("XDG_CACHE_HOME", "/c", 1);
  ::setenv("TMPDIR", "/t", 1);
  // The new values count at once, so the environment is read on each call and not cached. Pointing
  // config_home at the test's folder also lets the test place its own user-dirs.dirs there.
  EXPECT_EQ(config_home(), dir_);
  EXPECT_EQ(data_home(), "/home/u/.local/share");
  EXPECT_EQ(cache_home(), "/c");
  EXPECT_EQ(temp_dir(), "/t");

  // Covers the forms a value can take: $HOME is expanded, an absolute path is taken as it is, and
  // an escaped quote is unescaped. "$HOME/" means the home folder itself, without the trailing
  // slash. A relative value is ignored in favour of the default.
  put(dir_ / "user-dirs.dirs",
      "# written by xdg-user-dirs-update\n"
      "XDG_DOCUMENTS_DIR=\"$HOME/My Docs\"\n"
      "XDG_DOWNLOAD_DIR=\"/data/dl\"\n"
      "XDG_MUSIC_DIR=\"$HOME/\"\n"
      "XDG_PICTURES_DIR=relative\n"
      "XDG_VIDEOS_DIR=\"$HOME/a\\\"b\"\n");
  EXPECT_EQ(user_dir("DOCUMENTS"), "/home/u/My Docs");
  EXPECT_EQ(user_dir("DOWNLOAD"), "/data/dl");
  EXPECT_EQ(user_dir("MUSIC"), "/home/u");
  EXPECT_EQ(user_dir("PICTURES"), "/home/u/Pictures");
  EXPECT_EQ(user_dir("VIDEOS"), "/home/u/a\"b");
  // A known folder without an entry gets its default, while an unknown name gives an empty path.
  EXPECT_EQ(user_dir("DESKTOP"), "/home/u/Desktop");
  EXPECT_EQ(user_dir("NOSUCH"), fs::path());
}

TEST(OsErrorTextTest, MessageAndCode) {
  // Other tests in this folder compare against this exact form, the system's message followed by
  // the number.
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
}

}  // namespace
}  // namespace orvik::base
