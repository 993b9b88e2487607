/*
 * Lists files and folders for a picker, for dropped paths and for the clipboard, and turns the
 * results into JSON. Everything rests on `stat` that follows links, so a link counts as its
 * target. The picker skips entries it cannot query, whereas the drop collector gives up on the
 * first failure and returns no partial list. Paths stay as raw bytes while they are used for file
 * system calls and are made valid UTF-8 only for the picker entries and dropped files handed back.
 */
#include "surfaces/file_lists.hpp"

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <deque>
#include <limits>
#include <set>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "framework/services.hpp"
#include "unicode/unistr.h"

namespace orvik::surfaces {

namespace fs = std::filesystem;

namespace {

// stat, following links; the errno on failure.
tl::expected<struct stat, int> query(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return tl::unexpected(errno);
  return st;
}

// A failed query counts as no directory, so callers skip missing and unreachable paths alike.
bool is_directory(const std::string& path) {
  auto st = query(path);
  return st && S_ISDIR(st->st_mode);
}

std::string join(const std::string& dir, const std::string& name) {
  // Avoids a double slash for the root: "/" and "etc" give "/etc".
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// The entry names of an open listing, in listing order; "." and ".." left out.
class Listing {
 public:
  // `dir_` is declared before `error_`, so it is initialised first and `errno` is read right after
  // `opendir`. The value means something only when `ok()` is false, and `next()` may be called
  // only when it is true.
  explicit Listing(const std::string& path) : dir_(::opendir(path.c_str())), error_(errno) {}
  ~Listing() {
    if (dir_) ::closedir(dir_);
  }
  // The object owns the open handle; a copy would close it twice.
  Listing(const Listing&) = delete;
  Listing& operator=(const Listing&) = delete;
  bool ok() const { return dir_ != nullptr; }
  int error() const { return error_; }
  std::optional<std::string> next() {
    while (dirent* e = ::readdir(dir_)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") return name;
    }
    return std::nullopt;
  }

 private:
  DIR* dir_;
  int error_;
};

std::string lower(const std::string& name) {
  std::string out;
  icu::UnicodeString::fromUTF8(name).toLower().toUTF8String(out);
  return out;
}

// The text without its final component, or none (a root, or nothing left).
std::optional<std::string> parent_of(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // Trailing slashes are gone by now, so "/home/ann/" gives "/home", and "/" or "//" has no
  // parent.
  if (path == "/") return std::nullopt;
  const auto cut = path.find_last_of('/');
  if (cut == std::string::npos) return std::nullopt;
  std::string parent = path.substr(0, cut);
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  // For "/home" the cut is at 0 and leaves nothing, which stands for the root.
  if (parent.empty()) return std::string("/");
  return parent;
}

// The final component of a dropped path; "file" when it has none.
std::string final_name(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const auto cut = p.find_last_of('/');
  std::string last = cut == std::string::npos ? p : p.substr(cut + 1);
  // "/" leaves an empty last part, and "." or ".." would be misleading as the first part of a
  // relative path.
  if (last.empty() || last == "." || last == ".." || last == "/") return "file";
  return last;
}

// Prefix that tells a refusal by the limits from an access error in the returned text.
constexpr std::string_view kLimit = "FILE_COLLECTION_LIMIT: ";

}  // namespace

std::vector<fs::path> user_volume_parents() {
  std::vector<fs::path> out;
  const char* user = ::getenv("USER");
  // An empty name is left out too, since it would yield "/media/" itself and list every folder
  // there. The paths are not checked for existence here; `picker_roots` skips those it cannot
  // open.
  if (user && *user) {
    out.push_back(fs::path("/media") / user);
    out.push_back(fs::path("/run/media") / user);
  }
  return out;
}

std::vector<PickerRoot> picker_roots(const std::vector<KnownFolder>& known,
                                     const std::vector<fs::path>& volume_parents) {
  std::vector<PickerRoot> roots;
  for (const KnownFolder& folder : known) {
    if (!folder.path || !is_directory(folder.path->string())) continue;
    std::string name = folder.path->filename().string();
    // A path ending in a slash, such as "/data/", has an empty `filename()`, so the whole path
    // serves as the name.
    if (name.empty()) name = folder.path->string();
    roots.push_back({std::move(name), folder.path->string(), folder.kind});
  }
  roots.push_back({"/", "/", "drive"});
  for (const fs::path& parent : volume_parents) {
    Listing listing(parent.string());
    if (!listing.ok()) continue;
    std::vector<std::string> names;
    while (auto name = listing.next()) names.push_back(std::move(*name));
    // Directory order is arbitrary; sorting by bytes keeps volumes steady within each parent,
    // while the parents keep their given order.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      const std::string path = join(parent.string(), name);
      if (is_directory(path)) roots.push_back({name, path, "drive"});
    }
  }
  return roots;
}

tl::expected<PickerListing, std::string> list_picker_directory(const std::string& path) {
  auto st = query(path);
  if (!st) return tl::unexpected("Cannot access " + path + ": " + base::os_error_text(st.error()));
  if (!S_ISDIR(st->st_mode)) return tl::unexpected(path + " is not a directory");
  Listing listing(path);
  if (!listing.ok()) {
    return tl::unexpected("Cannot read " + path + ": " + base::os_error_text(listing.error()));
  }
  PickerListing out;
  out.path = path;
  out.parent = parent_of(path);
  // The lowercase key is stored beside each entry so that it is computed once, not at every
  // comparison.
  std::vector<std::pair<std::string, PickerEntry>> keyed;
  while (auto name = listing.next()) {
    PickerEntry entry;
    entry.path = join(path, *name);
    // Queried with the raw path, before the clean-up below: replaced bytes would no longer name
    // the file on disk.
    auto est = query(entry.path);
    if (!est) continue;  // a broken link, no access
    entry.is_dir = S_ISDIR(est->st_mode);
    if (!entry.is_dir) entry.size = static_cast<std::uint64_t>(est->st_size);
    entry.hidden = name->starts_with('.');
    entry.name = base::sanitize_utf8(*name);
    entry.path = base::sanitize_utf8(entry.path);
    keyed.emplace_back(lower(entry.name), std::move(entry));
  }
  // Directories come first, then names regardless of case. Names with equal keys, such as "A.txt"
  // and "a.txt", keep their listing order.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.second.is_dir != b.second.is_dir) return a.second.is_dir;
    return a.first < b.first;
  });
  for (auto& [key, entry] : keyed) out.entries.push_back(std::move(entry));
  return out;
}

tl::expected<std::vector<DroppedFile>, std::string> collect_dropped_files(
    const std::vector<std::string>& paths, const DropLimits& limits) {
  // A zero limit is an error, not "unlimited".
  if (limits.max_files == 0 || limits.max_bytes == 0 || limits.max_entries == 0) {
    return tl::unexpected(std::string(kLimit) + "invalid collection limits");
  }
  struct Item {
    std::string path;
    std::string relative;
  };
  std::deque<Item> work;
  // Each dropped path starts its own relative tree: "/home/ann/docs" becomes "docs", and a file in
  // it "docs/a.txt".
  for (const std::string& p : paths) work.push_back({p, final_name(p)});
  if (work.size() > limits.max_entries) {
    return tl::unexpected(std::string(kLimit) + "too many selected entries");
  }
  // Counts files and directories, the dropped paths included, when they are queued; this bounds
  // the queue as well as the result.
  std::uint64_t entries = work.size();
  std::uint64_t bytes = 0;
  std::set<std::string> visited;
  std::vector<DroppedFile> files;
  const std::string too_large = std::string(kLimit) + "attachment folder too large";
  // Taking from the front and adding at the back walks breadth first, so files near the dropped
  // paths come before deeper ones.
  while (!work.empty()) {
    Item item = std::move(work.front());
    work.pop_front();
    auto st = query(item.path);
    if (!st) {
      return tl::unexpected("Cannot access " + item.path + ": " + base::os_error_text(st.error()));
    }
    if (!S_ISDIR(st->st_mode)) {
      if (files.size() >= limits.max_files) return tl::unexpected(too_large);
      const auto size = static_cast<std::uint64_t>(st->st_size);
      // Adds without wrapping: an overflowing sum sticks at the maximum instead of becoming a
      // small total that passes the check. A total equal to the limit is accepted; with a limit of
      // 100, 70 + 40 is refused.
      bytes = size > std::numeric_limits<std::uint64_t>::max() - bytes
                  ? std::numeric_limits<std::uint64_t>::max()
                  : bytes + size;
      if (bytes > limits.max_bytes) return tl::unexpected(too_large);
      files.push_back({base::sanitize_utf8(item.path), base::sanitize_utf8(item.relative), size});
      continue;
    }
    // The resolved path is used only to recognise a directory; the walk and the results keep the
    // path as it was reached.
    char* real = ::realpath(item.path.c_str(), nullptr);
    if (!real) {
      return tl::unexpected("Cannot resolve " + item.path + ": " + base::os_error_text(errno));
    }
    std::string canonical(real);
    ::free(real);
    // Stops link loops and folders dropped twice or nested in each other. Files have no such
    // check, so one dropped alone and again within its folder appears twice.
    if (!visited.insert(canonical).second) continue;
    Listing listing(item.path);
    if (!listing.ok()) {
      return tl::unexpected("Cannot read " + item.path + ": " +
                            base::os_error_text(listing.error()));
    }
    std::string base = item.relative;
    while (!base.empty() && base.back() == '/') base.pop_back();
    while (auto name = listing.next()) {
      if (++entries > limits.max_entries) {
        return tl::unexpected(std::string(kLimit) + "too many discovered entries");
      }
      work.push_back({join(item.path, *name), base + "/" + *name});
    }
  }
  return files;
}

std::vector<std::filesystem::path> clipboard_drop_list(framework::Clipboard& clipboard) {
  auto files = clipboard.read_file_list();
  std::vector<std::filesystem::path> kept;
  // A clipboard that cannot be read holds no files for the page.
  if (!files) return kept;
  for (auto& file : *files) {
    // Only existence matters, so directories are kept too; a link whose target is gone is dropped.
    struct stat st {};
    // Files deleted since they were copied are left out quietly.
    if (::stat(file.c_str(), &st) == 0) kept.push_back(std::move(file));
  }
  return kept;
}

base::OrderedJson to_json(const PickerRoot& root) {
  return {{"name", root.name}, {"path", root.path}, {"kind", root.kind}};
}

base::OrderedJson to_json(const PickerListing& listing) {
  base::OrderedJson entries = base::OrderedJson::array();
  for (const PickerEntry& e : listing.entries) {
    base::OrderedJson entry;
    entry["name"] = e.name;
    entry["path"] = e.path;
    entry["is_dir"] = e.is_dir;
    // Directories carry no size, and the key is then written as null, not omitted; an empty file
    // still gives 0.
    entry["size"] = e.size ? base::OrderedJson(*e.size) : base::OrderedJson(nullptr);
    entry["hidden"] = e.hidden;
    entries.push_back(std::move(entry));
  }
  base::OrderedJson out;
  out["path"] = listing.path;
  // Null marks a listing with no parent to go up to, such as the root.
  out["parent"] = listing.parent ? base::OrderedJson(*listing.parent) : base::OrderedJson(nullptr);
  out["entries"] = std::move(entries);
  return out;
}

base::OrderedJson to_json(const DroppedFile& file) {
  return {{"path", file.path}, {"relativePath", file.relative_path}, {"size", file.size}};
}

}  // namespace orvik::surfaces
