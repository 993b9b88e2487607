/*
 * Turns sessions into JSON files and back, and finds, ranks and removes those files. It keeps no
 * state in memory: every query reads the folders again, so files may come and go between two
 * calls. Pruning, listing and deleting for one working folder go through session_dirs_for_cwd,
 * which names the current folder and the older one, while loading by id and the recent list walk
 * all folders under sessions. Loading, the per-folder listing and deletion compare what a file
 * records with what was asked for; pruning goes by file name and modification time alone.
 */
#include "agent/hub/session_files.hpp"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <system_error>

#include <fmt/format.h>

#include "agent/common/project_key.hpp"
#include "agent/hub/session_list_scan.hpp"
#include "base/crypto.hpp"
#include "base/fixed_file.hpp"
#include "base/fs.hpp"
#include "base/proxy_env.hpp"
#include "base/text.hpp"

namespace orvik::agent::hub {

namespace fs = std::filesystem;
using common::PersistedSession;
using common::SessionMeta;

namespace {

// new_session_id indexes this with a value modulo 36, so its length must stay equal to that
// divisor.
constexpr std::string_view kIdAlphabet = "0123456789abcdefghijklmnopqrstuvwxyz";
// Modification times are handled in milliseconds, so a retention of 30 days becomes 2,592,000,000.
constexpr double kMillisPerDay = 24.0 * 60 * 60 * 1000;
// Session files hold whole conversations: only their owner may read them.
constexpr mode_t kSessionFileMode = 0600;

bool ends_with_json(std::string_view name) { return name.ends_with(".json"); }

// The names in a folder, in byte order so that ties resolve the same way on every file system;
// empty when the folder cannot be listed.
std::vector<std::string> list_names(const fs::path& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// The entry's own metadata (a symbolic link is not followed), with its modification time in
// milliseconds since the epoch.
std::optional<double> mtime_millis(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  // For example, 5 s and 250,000,000 ns give 5250.0.
  return static_cast<double>(st.st_mtim.tv_sec) * 1000.0 +
         static_cast<double>(st.st_mtim.tv_nsec) / 1e6;
}

// Removes the temporaries that saves killed mid-write left in `dir`: only those of a
// <session id>.json, only those whose process has gone.
void remove_stale_temporaries(const fs::path& dir) {
  static constexpr std::string_view kJson = ".json";
  base::remove_stale_temporaries_in(
      dir, {.unique = [](std::string_view target) {
        // "ab.json" is cut to "ab" and accepted; "a b.json" is refused because an id holds no
        // space.
        return target.ends_with(kJson) &&
               is_valid_session_id(target.substr(0, target.size() - kJson.size()));
      }});
}

// Tidying comes first so that the names returned no longer include the temporaries just removed.
std::vector<std::string> list_names_and_tidy(const fs::path& dir) {
  remove_stale_temporaries(dir);
  return list_names(dir);
}

// An unreadable file and a malformed one both give nothing, so callers treat them alike. The id
// inside is not compared with the file name here; load_session_file and delete_session_file do
// that themselves.
std::optional<PersistedSession> read_session(const fs::path& path) {
  auto text = base::read_fixed_file(path);
  if (!text) return std::nullopt;
  auto session = common::parse_persisted_session(*text);
  if (!session) return std::nullopt;
  return std::move(*session);
}

struct TimedFile {
  fs::path path;
  double mtime;
};

// Equal times keep the order in which the files were gathered: folder by folder, then by name in
// byte order.
void sort_newest_first(std::vector<TimedFile>& files) {
  std::stable_sort(files.begin(), files.end(),
                   [](const TimedFile& a, const TimedFile& b) { return a.mtime > b.mtime; });
}

// Puts the files of both layouts into one list, so the count limit applies to the working folder
// as a whole and not to each layout. A file's index after sorting is its rank by age. Contents are
// not parsed, so a malformed .json file takes up a rank and can be removed too.
void prune_project(const fs::path& base, std::string_view cwd, const fs::path& just_saved) {
  std::vector<TimedFile> files;
  for (const fs::path& dir : session_dirs_for_cwd(base, cwd)) {
    for (const std::string& name : list_names(dir)) {
      if (!ends_with_json(name)) continue;
      fs::path path = dir / name;
      auto mtime = mtime_millis(path);
      // A file that has vanished since the listing, or one dated before 1970, is neither counted
      // nor removed.
      if (!mtime || *mtime < 0) continue;
      files.push_back({std::move(path), *mtime});
    }
  }
  sort_newest_first(files);
  const double days = env_positive_number("ORVIK_RETENTION_DAYS", 30);
  const double max = env_positive_number("ORVIK_MAX_SESSIONS", 100);
  // A system clock set before 1970 counts as 0.
  const double now = static_cast<double>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count()));
  const double cutoff = now - days * kMillisPerDay;
  for (std::size_t i = 0; i < files.size(); ++i) {
    // Both paths are built from the same base, folder name and file name, so plain equality
    // recognises the new file. It still takes up a rank.
    if (files[i].path == just_saved) continue;
    // With a limit of 100, ranks 0 to 99 stay unless they are too old. The limit may be
    // fractional: 2.5 keeps ranks 0, 1 and 2, since 3 is the first to reach it.
    if (static_cast<double>(i) >= max || files[i].mtime < cutoff) {
      ::unlink(files[i].path.c_str());  // a failed removal is retried by the next save
    }
  }
}

}  // namespace

// The accepted set has neither "/" nor ".", so an id cannot name a parent or another folder. The
// explicit ranges keep the test independent of the locale.
bool is_valid_session_id(std::string_view id) {
  // all_of is true for an empty range, so the empty id needs its own refusal.
  if (id.empty()) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

// The time part comes first, so ids in byte order are also in order of creation, to the second.
std::string new_session_id() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char stamp[32];
  // The time is written with "-" instead of ":", which is_valid_session_id would refuse.
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H-%M-%S", &utc);
  // The UUID's 128 bits as a number; each character takes the next byte's shift modulo 36.
  const std::string hex = base::uuid_v4_simple();
  // __extension__ keeps pedantic builds from warning about the non-standard 128-bit type.
  __extension__ using U128 = unsigned __int128;
  U128 r = 0;
  for (char c : hex) {
    // Expects lowercase hex digits: "7" gives 7 and "c" gives 12. Each digit shifts the number by
    // four bits, so 32 digits fill it exactly.
    r = (r << 4) | static_cast<unsigned>(c <= '9' ? c - '0' : c - 'a' + 10);
  }
  std::string id = fmt::format("{}-", stamp);
  // The shifted number is not masked to one byte, so the higher bits take part in the remainder as
  // well. If r were 300, the first character would be 300 % 36 = 12, "c", the second 1 % 36, "1",
  // and the other four "0".
  for (int i = 0; i < 6; ++i) id += kIdAlphabet[static_cast<std::size_t>((r >> (8 * i)) % 36)];
  return id;
}

std::vector<fs::path> session_dirs_for_cwd(const fs::path& base, std::string_view cwd) {
  const fs::path sessions = base / "sessions";
  std::vector<fs::path> dirs{sessions / common::project_session_dir_name(cwd)};
  fs::path older = sessions / common::sanitize_path_component(cwd);
  // When both names agree the folder is listed once; otherwise pruning would count each of its
  // files twice.
  if (older != dirs.front()) dirs.push_back(std::move(older));
  return dirs;
}

tl::expected<fs::path, std::string> save_session_file(PersistedSession& session,
                                                      const fs::path& base, bool prune) {
  // The id becomes a file name; one that could leave the folder is refused.
  if (!is_valid_session_id(session.meta.id)) return tl::unexpected(std::string(kInvalidSessionId));
  const fs::path sessions = base / "sessions";
  const fs::path dir = sessions / common::project_session_dir_name(session.meta.cwd);
  // The parent folder comes first, since the project folder is created inside it.
  for (const fs::path& folder : {sessions, dir}) {
    if (auto made = base::create_private_dir(folder); !made) {
      return tl::unexpected(fmt::format("{}: {}", folder.string(), made.error()));
    }
  }
  remove_stale_temporaries(dir);
  const fs::path target = dir / (session.meta.id + ".json");
  // Stamped before the record is turned into JSON, so that the file carries the same time as the
  // caller's record.
  session.meta.updated_at = base::utc_timestamp_millis();
  base::AtomicWriteOptions options;
  options.mode = kSessionFileMode;
  if (auto ok = base::atomic_write(target, common::persisted_session_to_json(session), options);
      !ok) {
    return tl::unexpected(std::move(ok.error()));
  }
  // Runs after the write, so the new file is already counted in the limit and a failed save
  // removes no older session.
  if (prune) prune_project(base, session.meta.cwd, target);
  return target;
}

std::optional<PersistedSession> load_session_file(std::string_view id, const fs::path& base) {
  if (!is_valid_session_id(id)) return std::nullopt;
  const fs::path sessions = base / "sessions";
  const std::string file_name = std::string(id) + ".json";
  std::optional<PersistedSession> best;
  // Every copy is looked at: a stale copy of another layout must not win over a newer one.
  for (const std::string& entry : list_names(sessions)) {
    // An entry that is not a folder, or that has no such file, simply fails to read and is passed
    // over.
    auto session = read_session(sessions / entry / file_name);
    // A file copied or renamed to this id still records its old id and is not taken for the
    // session.
    if (!session || session->meta.id != id) continue;
    // The times are compared as text, which follows time order as long as they share one
    // fixed-width format. On a tie the folder that comes first in byte order wins.
    if (!best || session->meta.updated_at > best->meta.updated_at) best = std::move(session);
  }
  return best;
}

std::vector<SessionMeta> list_sessions_for_cwd(std::string_view cwd, const fs::path& base) {
  // Both sides of the later comparison are normalized, so different spellings of one path still
  // match.
  const std::string key = common::absolute_normalized_path(cwd);
  std::vector<SessionMeta> out;
  for (const fs::path& dir : session_dirs_for_cwd(base, cwd)) {
    for (const std::string& name : list_names_and_tidy(dir)) {
      if (!ends_with_json(name)) continue;
      auto meta = read_listed_meta(dir / name);
      // Being in the folder is not enough: the session must itself record this working folder.
      if (!meta || common::absolute_normalized_path(meta->cwd) != key) continue;
      // The same id can turn up in both layouts, for instance when an older file has since been
      // saved to the current folder.
      auto same = std::find_if(out.begin(), out.end(),
                               [&](const SessionMeta& m) { return m.id == meta->id; });
      if (same == out.end()) {
        out.push_back(std::move(*meta));
      } else if (meta->updated_at > same->updated_at) {
        *same = std::move(*meta);
      }
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const SessionMeta& a, const SessionMeta& b) {
    return a.updated_at > b.updated_at;
  });
  return out;
}

tl::expected<bool, SessionFileError> delete_session_file(std::string_view cwd, std::string_view id,
                                                         const fs::path& base) {
  if (!is_valid_session_id(id)) {
    return tl::unexpected(
        SessionFileError{SessionFileError::Kind::InvalidInput, std::string(kInvalidSessionId)});
  }
  const std::string key = common::absolute_normalized_path(cwd);
  bool removed = false;
  for (const fs::path& dir : session_dirs_for_cwd(base, cwd)) {
    const fs::path file = dir / (std::string(id) + ".json");
    struct stat st {};
    // An existing file is removed only if it reads as this very session; a malformed or foreign
    // one stays. If lstat fails, control falls through to unlink, whose error tells a missing file
    // from a real failure.
    if (::lstat(file.c_str(), &st) == 0) {
      auto session = read_session(file);
      if (!session || session->meta.id != id ||
          common::absolute_normalized_path(session->meta.cwd) != key) {
        continue;
      }
    }
    if (::unlink(file.c_str()) == 0) {
      removed = true;
    } else if (errno != ENOENT) {
      // This ends the loop at once, so a copy in the first folder may already be gone when the
      // error is returned.
      return tl::unexpected(
          SessionFileError{SessionFileError::Kind::Io, base::os_error_text(errno)});
    }
  }
  return removed;
}

// Ranks by file modification time, which needs no parsing, and reads contents only until the limit
// is filled. With a limit of 5 and 200 files, five are opened if the newest five are usable and
// have distinct ids.
std::vector<SessionMeta> list_recent_sessions(const fs::path& base, std::size_t limit) {
  std::vector<SessionMeta> out;
  if (limit == 0) return out;
  const fs::path sessions = base / "sessions";
  std::vector<TimedFile> files;
  for (const std::string& project : list_names(sessions)) {
    const fs::path dir = sessions / project;
    for (const std::string& name : list_names_and_tidy(dir)) {
      if (!ends_with_json(name) || name.front() == '.') continue;
      fs::path path = dir / name;
      if (auto mtime = mtime_millis(path)) files.push_back({std::move(path), *mtime});
    }
  }
  sort_newest_first(files);
  for (const TimedFile& file : files) {
    if (out.size() >= limit) break;
    auto meta = read_listed_meta(file.path);
    if (!meta || meta->id.empty() || meta->cwd.empty()) continue;
    // The files come newest first, so the copy already taken is the one with the later
    // modification time.
    if (std::any_of(out.begin(), out.end(),
                    [&](const SessionMeta& m) { return m.id == meta->id; })) {
      continue;
    }
    out.push_back(std::move(*meta));
  }
  return out;
}

double env_positive_number(const char* name, double fallback) {
  const auto raw = base::process_env_var(name);
  double value = fallback;
  if (raw && base::is_valid_utf8(*raw)) {
    auto parsed = base::parse_decimal(base::trim_text(*raw));
    // Zero counts as unset and leaves the default in place, while "0.5" is taken here and raised
    // to 1 below. Fractions above 1 are kept as they are.
    if (parsed && *parsed != 0) value = *parsed;
  }
  return value > 1 ? value : 1;  // NaN compares false and gives 1
}

}  // namespace orvik::agent::hub
