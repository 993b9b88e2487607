// Session files on disk: naming, saving, pruning, loading, listing and deleting.
#include "agent/hub/session_files.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <random>
#include <system_error>
#include <thread>

#include "../support/scoped_env.hpp"
#include "../support/stale_temporary.hpp"
#include "agent/common/project_key.hpp"
#include "base/fs.hpp"

namespace orvik::agent::hub {
namespace {

namespace fs = std::filesystem;
using common::PersistedSession;
using common::SessionMeta;

// Seconds in an hour. A double, so that ages such as -0.5 hours can be multiplied by it.
constexpr double kHour = 3600;

// A minimal session with one user message. The creation time is fixed and updated_at is empty
// unless given, so tests that depend on the order of updatedAt must pass it.
PersistedSession make_session(const std::string& id, const std::string& cwd,
                              const std::string& updated_at = "") {
  return {{id, cwd, "m", "2025-01-01T00:00:00.000Z", updated_at, std::nullopt},
          {{.role = common::ChatRole::User, .content = "hi"}},
          std::nullopt};
}

// Sets a file's modification time to now + offset seconds.
void set_age(const fs::path& file, double offset_seconds) {
  // A negative offset makes the file older, a positive one puts it in the future. The ASSERT below
  // leaves only this helper, not the test that called it.
  const double t = static_cast<double>(std::time(nullptr)) + offset_seconds;
  timespec times[2];
  // Access and modification time get the same whole second. Tests therefore keep their ages well
  // over a second apart.
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(std::floor(t));
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
}

// A folder that can't be opened gives an empty list, because the error_code overload returns the
// end iterator. Names are sorted since directory order is unspecified, and dot files are included,
// which lets tests notice leftover temporaries.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// Looks at the path itself, not at a link's target. The mask drops the file type bits, so the
// result can be compared with plain values such as 0600. If lstat fails, the zeroed struct gives
// 0.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Keeps the order of the input, so comparing the result checks the sorting as well as the content.
std::vector<std::string> ids(const std::vector<SessionMeta>& metas) {
  std::vector<std::string> out;
  for (const auto& m : metas) out.push_back(m.id);
  return out;
}

// Gives each test its own private base folder, with the pruning limits at their defaults. Helpers
// either go through save_session_file or place files directly, to build states that a save would
// not produce.
class SessionFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::make_private_temp_dir("orvik-sessions-");
    ASSERT_TRUE(dir.has_value()) << dir.error();
    base_ = *dir;
    // Limits set in the environment of whoever runs the tests would change how many files pruning
    // keeps.
    env_.unset("ORVIK_MAX_SESSIONS");
    env_.unset("ORVIK_RETENTION_DAYS");
  }
  void TearDown() override {
    // The error_code overload keeps a failed clean-up from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  // Index 0 is the layout that saves write to, whose folder name ends in a hash. Index 1 is the
  // older one without it, which is still read, pruned and deleted from.
  fs::path current_dir(const std::string& cwd) const { return session_dirs_for_cwd(base_, cwd)[0]; }
  fs::path older_dir(const std::string& cwd) const { return session_dirs_for_cwd(base_, cwd)[1]; }
  // Writes a session file as it is, into a folder of one's choice.
  fs::path write_raw(const fs::path& dir, const PersistedSession& s) {
    // Unlike a save, this keeps updated_at as given and prunes nothing. The folder need not match
    // the session's cwd, which lets tests put a session of one project into the folder of another.
    fs::create_directories(dir);
    const fs::path file = dir / (s.meta.id + ".json");
    EXPECT_TRUE(base::atomic_write(file, common::persisted_session_to_json(s)).has_value());
    return file;
  }
  // Takes the session by value, so the new updated_at stays in the copy. Tests that check the
  // stamp call save_session_file themselves.
  fs::path save(PersistedSession s, bool prune = false) {
    auto path = save_session_file(s, base_, prune);
    EXPECT_TRUE(path.has_value()) << path.error();
    return path ? *path : fs::path();
  }

  test_support::ScopedEnv env_;
  fs::path base_;
  // Used as text to derive folder names and to compare with a session's cwd. No test creates it on
  // disk.
  const std::string cwd_ = "/work/proj";
};

TEST(SessionIdTest, NewIdsHaveTheirFormAndPassTheRule) {
  // "dddd-dd-ddTdd-dd-dd-" then six of 0-9a-z.
  const auto has_form = [](const std::string& id) {
    // Each d stands for a digit, every other character for itself. The shape has 20 characters, so
    // a whole id has 26.
    const std::string shape = "dddd-dd-ddTdd-dd-dd-";
    if (id.size() != shape.size() + 6) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
      const char c = id[i];
      const bool digit = c >= '0' && c <= '9';
      // Past the shape only the tail rule applies. This branch must come first, because the next
      // one reads shape[i].
      if (i >= shape.size()) {
        if (!digit && !(c >= 'a' && c <= 'z')) return false;
      } else if (shape[i] == 'd' ? !digit : c != shape[i]) {
        return false;
      }
    }
    return true;
  };
  const std::string a = new_session_id(), b = new_session_id();
  EXPECT_TRUE(has_form(a)) << a;
  EXPECT_TRUE(is_valid_session_id(a));
  // Both ids are usually made within the same second, so the six-character tail has to tell them
  // apart.
  EXPECT_NE(a, b);
  // Ids become file names, so a slash or a dot, which could lead out of the folder, is refused.
  // Letters are ASCII only: the last entry is one accented letter in UTF-8 and fails.
  const std::pair<const char*, bool> rule[] = {{"2025-03-07T09-05-30-k3x9a0", true},
                                               {"A_b-9", true},
                                               {"", false},
                                               {"a/b", false},
                                               {"a.b", false},
                                               {"..", false},
                                               {"a b", false},
                                               {"\xc3\xa0", false}};
  for (const auto& [id, ok] : rule) EXPECT_EQ(is_valid_session_id(id), ok) << id;
}

TEST_F(SessionFilesTest, FolderNamesOfBothLayouts) {
  const auto dirs = session_dirs_for_cwd(base_, "/home/ann/my_proj");
  ASSERT_EQ(dirs.size(), 2u);
  // Slashes and underscores both turn into dashes, so /home/ann/my_proj and /home/ann/my-proj
  // would share the older name. The hash at the end of the current name separates such folders.
  EXPECT_EQ(dirs[0], base_ / "sessions" / "-home-ann-my-proj-913973a9f66ef442");
  EXPECT_EQ(dirs[1], base_ / "sessions" / "-home-ann-my-proj");
  // Case-sensitive: folders differing only in case are different projects.
  EXPECT_NE(session_dirs_for_cwd(base_, "/home/Ann/my_proj")[0], dirs[0]);
  // The older name is the caller's text as given: cut to 120 characters, never hashed.
  EXPECT_EQ(session_dirs_for_cwd(base_, std::string(150, 'a'))[1],
            base_ / "sessions" / std::string(120, 'a'));
}

TEST_F(SessionFilesTest, SaveCreatesTheFoldersAndWritesThePrettyFile) {
  // The stamp "old" is a marker that the save has to replace.
  PersistedSession s = make_session("s1", cwd_, "old");
  auto path = save_session_file(s, base_, true);
  ASSERT_TRUE(path.has_value()) << path.error();
  EXPECT_EQ(*path, current_dir(cwd_) / "s1.json");
  // The length of a UTC time with milliseconds, as in 2025-01-01T00:00:00.000Z.
  EXPECT_EQ(s.meta.updated_at.size(), 24u);
  EXPECT_NE(s.meta.updated_at, "old");
  EXPECT_EQ(s.meta.updated_at.back(), 'Z');
  auto text = base::read_file(*path);
  ASSERT_TRUE(text.has_value());
  // The save writes the new stamp into s as well, so s serialized afterwards equals the file. Had
  // the stamp been set in only one of the two, this would fail.
  EXPECT_EQ(*text, common::persisted_session_to_json(s));
  EXPECT_EQ(names_in(current_dir(cwd_)), std::vector<std::string>{"s1.json"});  // no leftovers
}

TEST_F(SessionFilesTest, SaveFailureLeavesTheSessionUnchanged) {
  // A regular file where the folder must go makes the save fail whatever the user's rights,
  // whereas a read-only folder would not stop root.
  ASSERT_TRUE(base::atomic_write(base_ / "sessions", "a file, not a folder").has_value());
  PersistedSession s = make_session("s1", cwd_, "old");
  EXPECT_FALSE(save_session_file(s, base_, false).has_value());
  // The stamp in memory moves only when the file was written, so a failed save does not leave the
  // session claiming a time that is not on disk.
  EXPECT_EQ(s.meta.updated_at, "old");
  // This id fails the id rule, so the save reports an error and does not build a path from it.
  PersistedSession bad = make_session("../escape", cwd_);
  EXPECT_FALSE(save_session_file(bad, base_, false).has_value());
}

// One pruning setup: the two limits, the files already there and the number left after one more
// save.
struct PruneCase {
  const char* name;
  const char* max_sessions;  // nullptr: unset
  const char* retention_days;
  // Negative, and listed from newest to oldest. The check for removed files relies on that order.
  std::vector<double> ages_in_hours;  // of the other files, in the current folder
  // Includes the file just saved.
  std::size_t remaining;              // files of the working folder after the save
};

TEST_F(SessionFilesTest, PruningByCountAndAge) {
  // Files are ranked newest first from position 0, and those at or past the count limit go. With
  // 2.5, positions 0, 1 and 2 stay, which is the saved file and two of the four others. A limit of
  // -4 is raised to 1, while 0 or text falls back to the default, which is large enough here to
  // keep all. An age limit of 0.5 is raised to one day, so the file of 12 hours stays and the one
  // of 36 goes.
  const PruneCase cases[] = {
      {"count 2.5 keeps three", "2.5", nullptr, {-1, -2, -3, -4}, 3},
      {"count -4 keeps only the saved file", "-4", nullptr, {-1, -2}, 1},
      {"count 0 is the default", "0", nullptr, {-1, -2, -3}, 4},
      {"count that is not a number is the default", "many", nullptr, {-1, -2}, 3},
      {"age: older than 30 days goes", nullptr, nullptr, {-1, -31 * 24}, 2},
      {"age 0.5 acts as one day", nullptr, "0.5", {-12, -36}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Files of the previous case would otherwise count towards this one's limit.
    fs::remove_all(base_ / "sessions");
    // A null limit is actively unset, or the value of an earlier case would still apply.
    c.max_sessions ? env_.set("ORVIK_MAX_SESSIONS", c.max_sessions)
                   : env_.unset("ORVIK_MAX_SESSIONS");
    c.retention_days ? env_.set("ORVIK_RETENTION_DAYS", c.retention_days)
                     : env_.unset("ORVIK_RETENTION_DAYS");
    for (std::size_t i = 0; i < c.ages_in_hours.size(); ++i) {
      const fs::path f = write_raw(current_dir(cwd_), make_session("o" + std::to_string(i), cwd_));
      set_age(f, c.ages_in_hours[i] * kHour);
    }
    const fs::path saved = save(make_session("new", cwd_), true);
    EXPECT_TRUE(fs::exists(saved));
    EXPECT_EQ(names_in(current_dir(cwd_)).size(), c.remaining);
    // The oldest files are the ones that went.
    for (std::size_t i = c.remaining - 1; i < c.ages_in_hours.size(); ++i) {
      // The saved file takes one of the remaining places, so the old files from index remaining -
      // 1 on must be gone. With 3 remaining out of 4 old files, o0 and o1 stay and o2 and o3 went.
      EXPECT_FALSE(fs::exists(current_dir(cwd_) / ("o" + std::to_string(i) + ".json"))) << i;
    }
  }
}

TEST_F(SessionFilesTest, PruningSparesTheSavedFileCoversBothLayoutsAndNoOtherProject) {
  // With room for one file, the file dated in the future takes the only place, and the saved one
  // survives solely because a save spares its own file.
  env_.set("ORVIK_MAX_SESSIONS", "1");
  const fs::path future = write_raw(current_dir(cwd_), make_session("future", cwd_));
  set_age(future, 10 * kHour);  // newer than the file about to be saved
  // Files of the older layout are ranked together with the current ones. This one comes third and
  // goes.
  const fs::path old_layout = write_raw(older_dir(cwd_), make_session("older", cwd_));
  set_age(old_layout, -kHour);
  const fs::path other = write_raw(current_dir("/elsewhere"), make_session("x", "/elsewhere"));
  set_age(other, -kHour);
  // At 100 days this is far past the default age limit of 30, so it would go if pruning looked at
  // files other than sessions.
  const fs::path tmp = current_dir(cwd_) / ".crashed.json.1.2.tmp";
  ASSERT_TRUE(base::atomic_write(tmp, "partial").has_value());
  set_age(tmp, -100 * 24 * kHour);

  const fs::path saved = save(make_session("new", cwd_), true);
  EXPECT_TRUE(fs::exists(future));  // position 0
  EXPECT_TRUE(fs::exists(saved));   // position 1, but never removed by its own save
  EXPECT_FALSE(fs::exists(old_layout));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::exists(tmp));  // not a session file: never pruned
}

// Spaces around the number are allowed, but the whole text must be a decimal number: "1e", "5 5"
// and "0x10" give the fallback of 42, as do an empty value and zero. Any other value below 1,
// negative ones included, becomes 1, and so does nan.
TEST(EnvPositiveNumberTest, Table) {
  test_support::ScopedEnv env;
  const std::pair<const char*, double> cases[] = {
      {"2.5", 2.5}, {" 7 ", 7}, {"0", 42},     {"-0", 42},  {"-4", 1},  {"many", 42},
      {"", 42},     {"0.5", 1}, {"1e3", 1000}, {"+3", 3},   {".5", 1},  {"3.", 3},
      {"0x10", 42}, {"1e", 42}, {"nan", 1},    {"5 5", 42}, {"1,5", 42}};
  for (const auto& [value, expected] : cases) {
    env.set("ORVIK_T_NUMBER", value);
    EXPECT_EQ(env_positive_number("ORVIK_T_NUMBER", 42), expected) << value;
  }
  // Infinity is taken as a number and returned as it is, instead of giving the fallback.
  env.set("ORVIK_T_NUMBER", "inf");
  EXPECT_TRUE(std::isinf(env_positive_number("ORVIK_T_NUMBER", 42)));
  env.unset("ORVIK_T_NUMBER");
  EXPECT_EQ(env_positive_number("ORVIK_T_NUMBER", 42), 42);
}

TEST_F(SessionFilesTest, LoadFindsTheNewestCopyInAnyFolder) {
  // Ids that break the id rule give no session.
  for (const char* bad : {"a/b", "a.b", "", ".."}) {
    EXPECT_FALSE(load_session_file(bad, base_).has_value()) << bad;
  }
  // A missing sessions folder is an ordinary "not found" and must not throw.
  EXPECT_FALSE(load_session_file("none", base_).has_value());  // no sessions folder at all

  // A stale copy under the older layout and a newer one under the current layout, and the other
  // way round: the greater updatedAt wins either way.
  write_raw(older_dir(cwd_), make_session("a", cwd_, "2025-01-01T00:00:00.000Z"));
  // For "a" the newer copy is in the current layout, for "b" in the older one. A loader that
  // stopped at the first folder with a match would get one of the two wrong.
  write_raw(current_dir(cwd_), make_session("a", cwd_, "2025-02-01T00:00:00.000Z"));
  write_raw(older_dir(cwd_), make_session("b", cwd_, "2025-03-01T00:00:00.000Z"));
  write_raw(current_dir(cwd_), make_session("b", cwd_, "2025-02-01T00:00:00.000Z"));
  auto a = load_session_file("a", base_);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->meta.updated_at, "2025-02-01T00:00:00.000Z");
  auto b = load_session_file("b", base_);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->meta.updated_at, "2025-03-01T00:00:00.000Z");

  // The working folder is not compared; the id inside the file is.
  write_raw(current_dir("/other"), make_session("c", "/other"));
  // Loading takes only an id and no working folder, so it has to search the folders of all
  // projects.
  EXPECT_TRUE(load_session_file("c", base_).has_value());
  PersistedSession wrong = make_session("d", cwd_);
  // The file is called d.json but says it is "not-d". Such a file must not be returned as session
  // d.
  wrong.meta.id = "not-d";
  fs::create_directories(current_dir(cwd_));
  ASSERT_TRUE(
      base::atomic_write(current_dir(cwd_) / "d.json", common::persisted_session_to_json(wrong)));
  EXPECT_FALSE(load_session_file("d", base_).has_value());
}

TEST_F(SessionFilesTest, ListingMergesCopiesSortsAndSkipsWhatDoesNotLoad) {
  write_raw(current_dir(cwd_), make_session("a", cwd_, "2025-01-02T00:00:00.000Z"));
  // Same id in both layouts: one entry is listed, with the later updatedAt of January 5.
  write_raw(older_dir(cwd_), make_session("a", cwd_, "2025-01-05T00:00:00.000Z"));
  write_raw(current_dir(cwd_), make_session("b", cwd_, "2025-01-03T00:00:00.000Z"));
  // The extra "/./" names the same folder, so the session is listed. Its empty updatedAt puts it
  // last.
  write_raw(current_dir(cwd_), make_session("c", cwd_ + "/./", ""));
  // Its file name starts with a dot and doesn't match its id, yet it is listed: here the id comes
  // from the file's content. list_recent_sessions, by contrast, skips dot files.
  PersistedSession hidden = make_session("h", cwd_, "2025-01-01T00:00:00.000Z");
  fs::create_directories(current_dir(cwd_));
  ASSERT_TRUE(
      base::atomic_write(current_dir(cwd_) / ".x.json", common::persisted_session_to_json(hidden)));
  // Skipped: another working folder (also one differing only in case), a file whose messages do
  // not read although its meta does, and a file that is not .json.
  write_raw(current_dir(cwd_), make_session("o", "/work/other"));
  write_raw(current_dir(cwd_), make_session("p", "/work/Proj"));
  // The late date would put this session first if it were listed. Only the role in its message is
  // spoiled, which shows that listing reads the messages too and not just the meta.
  std::string broken = common::persisted_session_to_json(make_session("z", cwd_, "2025-09-09"));
  broken.replace(broken.find("\"user\""), 6, "\"User\"");
  ASSERT_TRUE(base::atomic_write(current_dir(cwd_) / "z.json", broken));
  ASSERT_TRUE(base::atomic_write(current_dir(cwd_) / "n.txt",
                                 common::persisted_session_to_json(make_session("n", cwd_))));

  const auto metas = list_sessions_for_cwd(cwd_, base_);
  // By updatedAt, newest first: January 5, 3 and 1, then the session without a date.
  EXPECT_EQ(ids(metas), (std::vector<std::string>{"a", "b", "h", "c"}));
  ASSERT_FALSE(metas.empty());
  EXPECT_EQ(metas[0].updated_at, "2025-01-05T00:00:00.000Z");
  EXPECT_TRUE(list_sessions_for_cwd("/nowhere", base_).empty());
}

TEST_F(SessionFilesTest, DeleteRemovesEveryCopyOfTheWorkingFolder) {
  // An invalid id is an error, while a valid id with no file is a success holding false. Callers
  // can thus tell bad input from nothing to delete.
  auto bad = delete_session_file(cwd_, "", base_);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, SessionFileError::Kind::InvalidInput);
  EXPECT_EQ(bad.error().message, "invalid session id");
  auto missing = delete_session_file(cwd_, "missing", base_);
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(*missing);

  // A copy left in either layout would make a deleted session show up again in the next listing.
  const fs::path a1 = write_raw(current_dir(cwd_), make_session("a", cwd_));
  const fs::path a2 = write_raw(older_dir(cwd_), make_session("a", cwd_));
  auto removed = delete_session_file(cwd_, "a", base_);
  ASSERT_TRUE(removed.has_value());
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(fs::exists(a1));
  EXPECT_FALSE(fs::exists(a2));

  // Files of another working folder, and files that do not read, are kept.
  const fs::path foreign = write_raw(current_dir(cwd_), make_session("f", "/work/other"));
  ASSERT_TRUE(base::atomic_write(current_dir(cwd_) / "g.json", "{broken"));
  // Keeping a file counts as "nothing removed", not as an error.
  for (const char* id : {"f", "g"}) {
    auto r = delete_session_file(cwd_, id, base_);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(*r) << id;
  }
  EXPECT_TRUE(fs::exists(foreign));
  EXPECT_TRUE(fs::exists(current_dir(cwd_) / "g.json"));
}

TEST_F(SessionFilesTest, RecentSessionsFollowFileTimesAcrossProjects) {
  EXPECT_TRUE(list_recent_sessions(base_, 10).empty());  // no sessions folder
  // Sets updatedAt and the file time independently, so the test can make them disagree.
  const auto put = [&](const fs::path& dir, const PersistedSession& s, double age_hours) {
    set_age(write_raw(dir, s), age_hours * kHour);
  };
  // The two copies of x disagree: this one has the greater updatedAt but is 5 hours old, the next
  // has the smaller one and is 1 hour old. The file time decides, so /p2 wins.
  put(current_dir("/p1"), make_session("x", "/p1", "2025-12-01T00:00:00.000Z"), -5);
  put(current_dir("/p2"), make_session("x", "/p2", "2025-01-01T00:00:00.000Z"), -1);
  put(current_dir("/p1"), make_session("y", "/p1"), -2);
  put(current_dir("/p1"), make_session("e", ""), -0.5);  // no working folder: skipped
  put(current_dir("/p2"), make_session("q", "/p2"), -3);
  // A rename keeps the modification time, so only the name can be the reason it is missing.
  fs::rename(current_dir("/p2") / "q.json", current_dir("/p2") / ".q.json");  // hidden: skipped

  EXPECT_TRUE(list_recent_sessions(base_, 0).empty());
  const auto all = list_recent_sessions(base_, 10);
  EXPECT_EQ(ids(all), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(all[0].cwd, "/p2");  // the newer file, not the greater updatedAt
  // The newest file is e, half an hour old. It is skipped without using up the single place, so x
  // is still returned.
  EXPECT_EQ(ids(list_recent_sessions(base_, 1)), std::vector<std::string>{"x"});
}

// Session files hold whole conversations: the folders are 0700 and the files 0600. Files and
// folders from before, made with the default modes, still load and become private at the next
// save.
TEST_F(SessionFilesTest, SessionFoldersAndFilesArePrivate) {
  const fs::path dir = current_dir(cwd_);
  // Modes are set explicitly below, so the test does not depend on the umask or on what write_raw
  // creates.
  fs::create_directories(dir);
  ::chmod((base_ / "sessions").c_str(), 0755);
  ::chmod(dir.c_str(), 0755);
  const fs::path old = write_raw(dir, make_session("old", cwd_));
  ::chmod(old.c_str(), 0644);
  // Reading must work while the modes are still open; tightening them is left to the save.
  EXPECT_EQ(ids(list_sessions_for_cwd(cwd_, base_)), std::vector<std::string>{"old"});
  ASSERT_TRUE(load_session_file("old", base_).has_value());

  // Saves over the existing 0644 file with the same id. The old mode must not carry over to the
  // new content.
  const fs::path saved = save(make_session("old", cwd_));
  EXPECT_EQ(mode_of(saved), 0600u);
  EXPECT_EQ(mode_of(dir), 0700u);
  // The parent is tightened as well, since its listing alone reveals which projects were worked
  // on.
  EXPECT_EQ(mode_of(base_ / "sessions"), 0700u);

  // Not even the base folder exists here, so the save has to create the whole chain with private
  // modes from the start.
  const fs::path fresh_base = base_ / "fresh";
  PersistedSession s = make_session("s1", cwd_);
  auto path = save_session_file(s, fresh_base, false);
  ASSERT_TRUE(path.has_value()) << path.error();
  EXPECT_EQ(mode_of(*path), 0600u);
  EXPECT_EQ(mode_of(path->parent_path()), 0700u);
  EXPECT_EQ(mode_of(fresh_base / "sessions"), 0700u);
}

// Temporaries that killed saves left behind are removed at the next listing or save: only ours,
// and only those whose process has ended (another one's may be a save under way).
TEST_F(SessionFilesTest, StaleSaveTemporariesAreRemovedAtTheNextLookOrSave) {
  const fs::path dir = current_dir(cwd_);
  write_raw(dir, make_session("s1", cwd_));
  // The middle part of a temporary's name is the number of the process that wrote it. This one has
  // ended, the next is the test itself.
  const std::string dead = "." + std::to_string(test_support::ended_pid()) + ".";
  const std::string self = "." + std::to_string(::getpid()) + ".";
  struct Entry {
    std::string name;
    double age_seconds;
    bool removed;
  };
  // To be removed, a name must read as a dot, a valid session id, ".json", the number of an ended
  // process, 16 hex digits and ".tmp". Each entry marked false breaks one or more of these. All
  // are at least two minutes old, so being recent is not what spares them.
  const std::vector<Entry> entries = {
      {".s1.json" + dead + "0123456789abcdef.tmp", 120, true},
      {".other-id.json" + dead + "fedcba9876543210.tmp", 3600, true},
      {".s1.json.1.00000000000000ff.tmp", 3600, false},            // its process still runs
      {".s1.json" + self + "00000000000000ff.tmp", 3600, false},   // may be a save under way
      {".s1.txt" + dead + "0123456789abcdef.tmp", 3600, false},    // not a session's
      {".a.b.json" + dead + "0123456789abcdef.tmp", 3600, false},  // not a session id
      {".s1.json" + dead + "xyz.tmp", 3600, false},                // not atomic_write's form
      {".notes.tmp", 3600, false},
      {"notes.json.tmp", 3600, false},
  };
  // Has to run again before each operation under test, because the one before it already removed
  // the stale entries.
  const auto place = [&](const fs::path& folder) {
    fs::create_directories(folder);
    for (const auto& e : entries) {
      base::write_private_file(folder / e.name, "partial");
      set_age(folder / e.name, -e.age_seconds);
    }
  };
  // Walks the entries in table order, so the result can be compared with kept directly.
  const auto left = [&](const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : entries) {
      if (fs::exists(folder / e.name)) names.push_back(e.name);
    }
    return names;
  };
  std::vector<std::string> kept;
  for (const auto& e : entries) {
    if (!e.removed) kept.push_back(e.name);
  }

  // One listing must tidy both layouts, not only the folder that saves go to.
  place(dir);
  place(older_dir(cwd_));
  EXPECT_EQ(ids(list_sessions_for_cwd(cwd_, base_)), std::vector<std::string>{"s1"});
  EXPECT_EQ(left(dir), kept);
  EXPECT_EQ(left(older_dir(cwd_)), kept);

  place(dir);
  // Saving s2 also removes temporaries of s1 and other-id: the clean-up covers the folder, not
  // just the session being saved.
  save(make_session("s2", cwd_));
  EXPECT_EQ(left(dir), kept);

  place(dir);
  // s1 and the s2 saved just above. No temporary is counted as a session.
  EXPECT_EQ(list_recent_sessions(base_, 10).size(), 2u);
  EXPECT_EQ(left(dir), kept);

  // A folder that happens to have a temporary's name is no temporary.
  const fs::path folder = dir / (".s3.json" + dead + "0123456789abcdef.tmp");
  // std::filesystem::remove deletes an empty folder too, so a matching name is not enough: the
  // clean-up must also check that it is a file.
  fs::create_directory(folder);
  save(make_session("s2", cwd_));
  EXPECT_TRUE(fs::is_directory(folder));
}

// A process killed in the middle of a save (its temporary is on disk) leaves the session file
// whole; what it leaves behind is gone after the next look.
TEST_F(SessionFilesTest, KillDuringSavesLeavesAWholeFileAndTheNextLookTidiesUp) {
  PersistedSession big = make_session("s1", cwd_);
  // A thousand messages of a thousand characters make a file of about 1 MB, so that a write lasts
  // long enough to be interrupted.
  const std::string line(1000, 'x');
  for (int i = 0; i < 1000; ++i) {
    big.messages.push_back({.role = common::ChatRole::Assistant, .content = line});
  }
  const std::size_t message_count = big.messages.size();
  const fs::path dir = current_dir(cwd_);
  // A whole file must exist before the first kill, or a round could find nothing to load.
  save(big);
  const auto temporaries = [&] {
    std::size_t n = 0;
    for (const auto& name : names_in(dir)) n += name.ends_with(".tmp") ? 1 : 0;
    return n;
  };
  // The fixed seed repeats the same delays, though the scheduler still decides where a kill lands.
  std::mt19937 rng(7);
  std::size_t killed_mid_write = 0;
  // Not every kill lands inside a write, so rounds go on until five did, or 60 have passed.
  for (int round = 0; round < 60 && killed_mid_write < 5; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child never leaves this loop, so it can't run on into the rest of the test. Only the
      // kill ends it.
      for (;;) (void)save_session_file(big, base_, false);
    }
    // Wait for the child's temporary to appear, then kill it somewhere in its write.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The deadline keeps the test from hanging if no temporary is ever seen.
    while (temporaries() == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // Waits 0 to 1999 microseconds, so kills fall at different points of the write, or after it.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
    // SIGKILL can't be caught, so the child has no chance to remove its temporary.
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    // Until it is waited for, a killed child remains as a zombie whose process number still
    // exists. Reaping it first lets the listing below find that the process has ended.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Must be counted before the listing, which removes the evidence.
    if (temporaries() > 0) ++killed_mid_write;
    auto loaded = load_session_file("s1", base_);
    ASSERT_TRUE(loaded.has_value()) << "round " << round;
    // All 1001 messages are there: the file is either the previous save or a finished new one,
    // never a part.
    EXPECT_EQ(loaded->messages.size(), message_count);
    EXPECT_EQ(ids(list_sessions_for_cwd(cwd_, base_)), std::vector<std::string>{"s1"});
    // The temporary is only moments old and gone all the same, so a dead owner is enough and no
    // minimum age applies.
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"s1.json"}) << "round " << round;
  }
  // Without a single kill during a write, the checks above would pass without having tested
  // anything.
  ASSERT_GT(killed_mid_write, 0u);
}

}  // namespace
}  // namespace orvik::agent::hub
