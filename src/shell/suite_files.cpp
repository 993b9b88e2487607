#include "shell/suite_files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/fixed_file.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "commands/command_rows.hpp"
#include "framework/app.hpp"
#include "updates/suite_update.hpp"

namespace orvik::shell {

namespace {

using Void = tl::expected<void, std::string>;

constexpr std::string_view SUITE_FOLDER_1 = ".zandrel";
constexpr std::string_view SUITE_FOLDER_2 = "suite";

std::string read_message(std::string_view file, std::string_view error) {
  return fmt::format("Cannot read the suite's {}: {}", file, error);
}

// Creates the missing folders of `folder` from the top, each one private to the user; folders
// that exist are left as they are.
Void create_folders(const std::filesystem::path& folder) {
  std::filesystem::path at;
  for (const auto& part : folder) {
    at /= part;
    if (::mkdir(at.c_str(), 0700) == 0) continue;
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(at.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return tl::unexpected(fmt::format("Cannot create {}: {}", folder.string(),
                                      base::os_error_text(err == EEXIST ? ENOTDIR : err)));
  }
  return {};
}

std::string_view suite_stem(std::string_view file) {
  while (file.ends_with(".json")) file.remove_suffix(5);
  return file;
}

// A temporary of `file` of any process: "<stem>.<pid>.tmp".
bool is_suite_temp_name(std::string_view file, std::string_view name) {
  const std::string_view stem = suite_stem(file);
  if (!name.starts_with(stem) || !name.ends_with(".tmp")) return false;
  name.remove_prefix(stem.size());
  name.remove_suffix(4);
  return name.size() > 1 && name.front() == '.' &&
         name.find_first_not_of("0123456789", 1) == std::string_view::npos;
}

}  // namespace

std::string suite_temp_name(std::string_view file, long pid) {
  return fmt::format("{}.{}.tmp", suite_stem(file), pid);
}

tl::expected<std::filesystem::path, std::string> suite_dir_path(std::string_view file) {
  std::filesystem::path home = base::home_dir();
  if (home.empty()) return tl::unexpected(std::string("Cannot resolve the home directory."));
  return home / SUITE_FOLDER_1 / SUITE_FOLDER_2 / file;
}

tl::expected<std::optional<std::string>, std::string> read_suite_file(std::string_view file) {
  auto path = suite_dir_path(file);
  if (!path) return tl::unexpected(std::move(path.error()));
  // Temporaries of writes killed mid-way, by any of the suite's processes: all of them write
  // under the folder's lock, so while it is held none is in use.
  base::remove_stale_temporaries_in(path->parent_path(), {.fixed = [file](std::string_view name) {
                                      return is_suite_temp_name(file, name);
                                    }});
  // Only a regular file is read, so a pipe put there never blocks the caller; an oversize file
  // counts as none.
  auto text = base::read_fixed_file(*path, SUITE_FILE_LIMIT);
  if (!text) {
    if (text.error().missing() || text.error().too_large) return std::nullopt;
    return tl::unexpected(read_message(file, text.error().text()));
  }
  if (!base::is_valid_utf8(*text)) {
    return tl::unexpected(read_message(file, "stream did not contain valid UTF-8"));
  }
  return std::move(*text);
}

Void write_suite_file(std::string_view file, std::string_view payload) {
  if (payload.size() > SUITE_FILE_LIMIT) {
    return tl::unexpected(fmt::format("The suite's {} is too large.", file));
  }
  if (auto parsed = base::check_json(payload); !parsed) {
    return tl::unexpected(fmt::format("Invalid suite {}: {}", file, parsed.error()));
  }
  // A document that parses is an object exactly when its first non-blank byte opens one.
  const auto first = payload.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || payload[first] != '{') {
    return tl::unexpected(fmt::format("The suite's {} must be a JSON object.", file));
  }
  auto target = suite_dir_path(file);
  if (!target) return tl::unexpected(std::move(target.error()));
  const std::filesystem::path folder = target->parent_path();
  if (folder.empty()) return tl::unexpected(fmt::format("The suite's {} has no folder.", file));
  if (auto made = create_folders(folder); !made) return made;

  // Each process has a temporary of its own; the writer takes turns with the other processes'.
  const auto written = base::atomic_replace(
      *target, payload,
      {.mode = 0600, .temporary = suite_temp_name(file, static_cast<long>(::getpid()))});
  if (written) return {};
  const std::string reason = base::os_error_text(written.error().error);
  switch (written.error().step) {
    case base::AtomicWriteError::Step::Create:
      return tl::unexpected(
          fmt::format("Cannot write {}: {}", written.error().temporary.string(), reason));
    case base::AtomicWriteError::Step::Commit:
      return tl::unexpected(fmt::format("Cannot save the suite's {}: {}", file, reason));
    default:
      return tl::unexpected(fmt::format("Cannot write the suite's {}: {}", file, reason));
  }
}

orvik::commands::RowSet suite_file_rows() {
  using orvik::commands::app;
  using orvik::commands::args;
  using orvik::commands::key;
  using orvik::commands::sync_command;
  orvik::commands::RowSet rows;
  for (std::string_view file : {SUITE_SESSION_FILE, SUITE_APPEARANCE_FILE}) {
    const std::string kind = file == SUITE_SESSION_FILE ? "session" : "appearance";
    rows.push_back(sync_command(fmt::format("suite_{}_read", kind), args(),
                                [file] { return read_suite_file(file); }));
    rows.push_back(sync_command(
        fmt::format("suite_{}_write", kind), args(key<std::string>("payload")),
        [file](const std::string& payload) { return write_suite_file(file, payload); }));
  }
  // No other application of the suite is ever ended from here: the answer is only why not.
  rows.push_back(sync_command("suite_app_quit", args(app(), key<std::string>("identifier")),
                              [](const framework::AppHandle& handle,
                                 const std::string& identifier) -> tl::expected<bool, std::string> {
                                return tl::unexpected(updates::suite_quit_refusal_reason(
                                    handle.config().identifier, identifier));
                              }));
  return rows;
}

}  // namespace orvik::shell
