/*
 * Stores byte buffers as files in one private folder and hands back their paths. Creation reduces
 * the requested name to a last component and passes it to make(), which opens a new file under a
 * prefix and a fresh uuid. Appending and removing first send the caller's path through ours(),
 * which compares it with the folder. These paths all depend on folder(), which creates the
 * directory on first need and keeps it in folder_ under the mutex; an empty folder_ means none
 * exists yet.
 */
#include "surfaces/temp_files.hpp"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <mutex>
#include <optional>

#include "base/crypto.hpp"
#include "base/fs.hpp"

namespace orvik::surfaces {

namespace fs = std::filesystem;

namespace {

// The last component of a name given as a path with either separator; empty when it has none
// (empty, a root, or ending in "." or "..").
std::string final_component(std::string_view name) {
  // The cut falls after the last separator of either kind: "a\b/c.txt" gives "c.txt", and "docs/"
  // gives an empty name because nothing follows the slash.
  const auto cut = name.find_last_of("/\\");
  std::string_view last = cut == std::string_view::npos ? name : name.substr(cut + 1);
  if (last == "." || last == "..") return {};
  return std::string(last);
}

constexpr std::string_view kNotOurs = "the path is not a temporary file of this program";

// "orvik-files-<process id>-<6 random characters>".
constexpr std::string_view kFolderPrefix = "orvik-files-";

// The process id a folder name of ours holds, or nothing.
std::optional<pid_t> folder_process(std::string_view name) {
  if (!name.starts_with(kFolderPrefix)) return std::nullopt;
  name.remove_prefix(kFolderPrefix.size());
  const auto dash = name.find('-');
  // The 7 is the dash plus six random characters: "4312-aB3xYz" has 11 characters with the dash at
  // 4, and 11 - 4 = 7.
  if (dash == std::string_view::npos || name.size() - dash != 7) return std::nullopt;
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + dash, pid);
  // Parsing must stop exactly at the dash, so "43x2" is refused, as is a number too large for
  // pid_t. Zero is refused because kill() would take it as the caller's own process group.
  if (ec != std::errc() || end != name.data() + dash || pid <= 0) return std::nullopt;
  return pid;
}

// Signal 0 delivers nothing and only tests for the process. EPERM means that it exists but belongs
// to someone else, so it counts as living.
bool process_lives(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// This process's folder from before it restarted itself, if there is one; on the way, this
// user's folders whose process is gone are removed. Another user's folders, and anything that
// is not a folder (a link), are never touched.
fs::path adopt_and_clear(const fs::path& parent) {
  fs::path own;
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(parent, ec)) {
    auto pid = folder_process(entry.path().filename().string());
    struct stat st {};
    if (!pid || ::lstat(entry.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != ::geteuid()) {
      continue;
    }
    if (*pid == ::getpid()) {
      // The mask 077 picks the group and other permission bits: 0700 leaves 0 and is adopted, 0755
      // leaves 055 and is not. A folder with our id that fails this test is left in place.
      if (own.empty() && (st.st_mode & 077) == 0) own = entry.path();
    } else if (!process_lives(*pid)) {
      std::error_code removed;
      fs::remove_all(entry.path(), removed);
    }
  }
  return own;
}

}  // namespace

// folder_ is computed from parent_, so parent_ must stay declared first in the class.
TempFiles::TempFiles(fs::path parent)
    : parent_(std::move(parent)), folder_(adopt_and_clear(parent_)) {}

TempFiles::~TempFiles() {
  std::lock_guard lock(mu_);
  if (folder_.empty()) return;
  std::error_code ec;
  fs::remove_all(folder_, ec);
}

tl::expected<fs::path, std::string> TempFiles::folder() {
  std::lock_guard lock(mu_);
  if (folder_.empty()) {
    std::string tmpl = (parent_ / fmt::format("{}{}-XXXXXX", kFolderPrefix, ::getpid())).string();
    // mkdtemp overwrites the X's in the buffer, hence the mutable string. folder_ is set only on
    // success, so a failed call is tried again next time.
    if (::mkdtemp(tmpl.data()) == nullptr) return tl::unexpected(base::os_error_text(errno));
    folder_ = tmpl;
  }
  return folder_;
}

tl::expected<std::string, std::string> TempFiles::make(std::string base_name,
                                                       std::string_view bytes) {
  auto dir = folder();
  if (!dir) return tl::unexpected("Failed to create temp file: " + dir.error());
  const fs::path path =
      *dir / (std::string(kTempFilePrefix) + base::uuid_v4() + "_" + std::move(base_name));
  // O_EXCL refuses a name that already exists, so an existing file is not overwritten.
  base::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.ok()) return tl::unexpected("Failed to create temp file: " + base::os_error_text(errno));
  if (int e = base::write_all(fd.get(), bytes)) {
    return tl::unexpected("Failed to write temp file: " + base::os_error_text(e));
  }
  // Closed explicitly because some file systems report a failed write only at close.
  if (fd.close() != 0) {
    return tl::unexpected("Failed to write temp file: " + base::os_error_text(errno));
  }
  return path.string();
}

tl::expected<std::string, std::string> TempFiles::create(std::string_view file_name,
                                                         std::string_view bytes) {
  std::string base = final_component(file_name);
  if (base.empty()) base = "upload.bin";
  return make(std::move(base), bytes);
}

// Unlike create(), there is no "upload.bin" fallback: for "" or "docs/" the file name simply ends
// after the uuid's underscore.
tl::expected<std::string, std::string> TempFiles::create_empty(std::string_view file_name) {
  std::string base = final_component(file_name);
  // With no final component the name is used as it is, unless it would lead out of the folder.
  if (base.empty() && file_name.find_first_of("/\\") == std::string_view::npos &&
      file_name != "." && file_name != "..") {
    base = std::string(file_name);
  }
  return make(std::move(base), {});
}

tl::expected<fs::path, std::string> TempFiles::ours(const std::string& file_path) {
  auto dir = folder();
  if (!dir) return tl::unexpected(dir.error());
  const fs::path path(file_path);
  const std::string name = path.filename().string();
  // The parent is compared as text, with nothing resolved: "<folder>/../x" has the parent
  // "<folder>/.." and is refused, as is a file in a subfolder. Whether the file exists is not
  // checked.
  if (path.parent_path() != *dir || !name.starts_with(kTempFilePrefix)) {
    return tl::unexpected(std::string(kNotOurs));
  }
  return path;
}

tl::expected<void, std::string> TempFiles::append(const std::string& file_path,
                                                  std::string_view bytes) {
  auto path = ours(file_path);
  if (!path) return tl::unexpected("Failed to open temp file: " + path.error());
  // O_CREAT makes the file again if it was removed since its path was handed out.
  base::UniqueFd fd(
      ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.ok()) return tl::unexpected("Failed to open temp file: " + base::os_error_text(errno));
  if (int e = base::write_all(fd.get(), bytes)) {
    return tl::unexpected("Failed to append to temp file: " + base::os_error_text(e));
  }
  if (fd.close() != 0) {
    return tl::unexpected("Failed to append to temp file: " + base::os_error_text(errno));
  }
  return {};
}

// A missing file is an error, so a second cleanup of the same path fails.
tl::expected<void, std::string> TempFiles::cleanup(const std::string& file_path) {
  auto path = ours(file_path);
  if (!path) return tl::unexpected("Failed to cleanup temp file: " + path.error());
  // unlink never follows a link and refuses a folder.
  if (::unlink(path->c_str()) != 0) {
    return tl::unexpected("Failed to cleanup temp file: " + base::os_error_text(errno));
  }
  return {};
}

TempFiles& process_temp_files() {
  // Built on the first call, which also clears the folders of ended runs; its destructor runs at
  // normal exit.
  static TempFiles files(base::temp_dir());
  return files;
}

}  // namespace orvik::surfaces
