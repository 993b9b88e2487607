/*
 * Turns a selection of paths into a flat list of files to upload and words the reason for a file
 * the server refused. expand_upload_items() takes the selected paths in order, adds plain files
 * directly and hands each folder to collect_upload_dir(), which calls itself for subfolders and
 * appends to the same output list. The folder first selected stays the root through the whole
 * recursion, so the relative paths keep its name and the levels below it. describe_rejection()
 * stands apart and is used once the server's answer has been read.
 */
#include "recordings/batch_upload_items.hpp"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/log.hpp"
#include "base/text.hpp"
#include "recordings/recording_upload_file.hpp"

namespace orvik::recordings {

namespace {

// The last component of a path, trailing separators ignored; empty for "/" alone.
std::string last_component(const std::string& path) {
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  // "/", "." and ".." name no file or folder of their own, so they give an empty result and the
  // callers fall back to the whole path. "/data/notes//" gives "notes".
  if (p == "/") return {};
  const auto slash = p.rfind('/');
  std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (name == "." || name == "..") return {};
  return base::sanitize_utf8(name);
}

// The root name of a selected folder: its last component, else the whole path with "/" for "\".
std::string root_name_of(const std::string& path) {
  std::string name = last_component(path);
  if (name.empty()) name = base::sanitize_utf8(path);
  std::replace(name.begin(), name.end(), '\\', '/');
  return name;
}

std::string join(const std::string& dir, const std::string& name) {
  return dir.ends_with('/') ? dir + name : dir + "/" + name;
}

// Q with the components of R before it removed; all of Q when R does not lead it.
std::string below_root(const std::string& path, const std::string& root) {
  // The root loses its trailing separators first, and the character after it must be "/", so root
  // "/a/b" does not match "/a/bc/x". With root "/a/b/" and path "/a/b/c.txt" the trimmed root has
  // 4 characters, the cut is at 5 and "c.txt" remains.
  std::string r = root;
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  if (path.starts_with(r) && path.size() > r.size() && (path[r.size()] == '/' || r == "/")) {
    // The root "/" is itself the separator, so only that one character is cut; other roots also
    // lose the separator behind them.
    std::size_t at = r == "/" ? 1 : r.size() + 1;
    return path.substr(at);
  }
  return path;
}

}  // namespace

// `root` and `root_name` go down unchanged while `dir` moves deeper. On an error the entries
// already appended stay in `out`, so a caller must not use the list then.
tl::expected<void, std::string> collect_upload_dir(const std::string& dir, const std::string& root,
                                                   const std::string& root_name,
                                                   std::vector<ExpandedUploadFile>& out) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    return tl::unexpected(
        fmt::format("Failed to read directory {}: {}", dir, os_error_text(errno)));
  }
  // The names are gathered and the directory closed before any subfolder is entered, so a deep
  // tree does not hold one open directory per level.
  std::vector<std::string> names;
  for (;;) {
    // readdir() returns null both at the end and on an error; only errno tells them apart, so it
    // must be cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(d);
    if (entry == nullptr) {
      // errno is saved first because closedir() may overwrite it.
      const int error = errno;
      ::closedir(d);
      if (error != 0) {
        return tl::unexpected(
            fmt::format("Failed to read entry in {}: {}", dir, os_error_text(error)));
      }
      break;
    }
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  std::sort(names.begin(), names.end());  // byte order: no locale
  for (const auto& name : names) {
    const std::string path = join(dir, name);
    struct stat st {};
    // lstat() looks at the entry itself. With stat() a link would pass as its target, and a link
    // to a parent folder could make the recursion run in circles.
    if (::lstat(path.c_str(), &st) != 0) {
      return tl::unexpected(
          fmt::format("Failed to inspect path {}: {}", path, os_error_text(errno)));
    }
    if (S_ISLNK(st.st_mode)) {
      base::log::tagged_out(
          fmt::format("⚠️ Skipping symlink during upload preparation: {}", path));
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      if (auto ok = collect_upload_dir(path, root, root_name, out); !ok) return ok;
      continue;
    }
    std::string below = base::sanitize_utf8(below_root(path, root));
    std::replace(below.begin(), below.end(), '\\', '/');
    // For root "/home/u/notes", the file "/home/u/notes/2024/a.md" becomes "notes/2024/a.md". The
    // first two cases avoid a stray "/" when one half is empty.
    std::string relative = below.empty()       ? root_name
                           : root_name.empty() ? below
                                               : root_name + "/" + below;
    out.push_back({base::sanitize_utf8(path), std::move(relative)});
  }
  return {};
}

// The order of the selection is kept and a path selected twice is listed twice. One path that
// can't be inspected fails the whole selection.
tl::expected<std::vector<ExpandedUploadFile>, std::string> expand_upload_items(
    const std::vector<std::string>& paths) {
  std::vector<ExpandedUploadFile> out;
  for (const auto& path : paths) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      return tl::unexpected(fmt::format("Failed to access {}: {}", path, os_error_text(errno)));
    }
    if (S_ISLNK(st.st_mode)) {
      base::log::tagged_out(
          fmt::format("⚠️ Skipping symlink during upload preparation: {}", path));
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      base::log::tagged_out(fmt::format("📁 Expanding directory for upload: {}", path));
      if (auto ok = collect_upload_dir(path, path, root_name_of(path), out); !ok) {
        return tl::unexpected(std::move(ok.error()));
      }
      continue;
    }
    std::string relative = last_component(path);
    if (relative.empty()) {
      relative = base::sanitize_utf8(path);
      std::replace(relative.begin(), relative.end(), '\\', '/');
    }
    out.push_back({path, std::move(relative)});
  }
  // Empty folders and links alone add nothing, so a successful result holds at least one file.
  if (out.empty()) return tl::unexpected(std::string("No files found in the selected items"));
  return out;
}

// The first matching entry decides. An entry with a client ID is compared by that ID alone, so two
// files of the same name are told apart; the file name counts only when the ID is absent.
std::string describe_rejection(const ServerBatchUploadResponse& answer, const UploadItem& item) {
  for (const auto& entry : answer.rejected_files) {
    const bool matches =
        entry.client_id ? *entry.client_id == item.client_id : entry.filename == item.name;
    if (!matches) continue;
    if (entry.message && !entry.message->empty()) return *entry.message;
    if (!entry.reason) return "The server rejected this file";
    const std::string& reason = *entry.reason;
    if (reason == "unsupported_file_type") return "Unsupported file type";
    if (reason == "file_too_large") return "File too large";
    if (reason.empty()) return "The server rejected this file";
    // A reason code without a text of its own is made readable: "quota_exceeded" becomes "quota
    // exceeded".
    std::string spaced = reason;
    std::replace(spaced.begin(), spaced.end(), '_', ' ');
    return spaced;
  }
  const bool skipped = std::find(answer.skipped_files.begin(), answer.skipped_files.end(),
                                 item.name) != answer.skipped_files.end();
  // With no entry for the file, the answer's overall message comes before the two fixed texts.
  if (answer.message) return *answer.message;
  return skipped ? "The server skipped this file" : "The server did not accept this file";
}

}  // namespace orvik::recordings
