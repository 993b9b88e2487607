#include "surfaces/temp_files.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "base/crypto.hpp"
#include "base/fs.hpp"

namespace orvik::surfaces {

namespace fs = std::filesystem;

namespace {

std::mutex& folder_mutex() {
  static std::mutex m;
  return m;
}

// The last component of a name given as a path with either separator; empty when it has none
// (empty, a root, or ending in "." or "..").
std::string final_component(std::string_view name) {
  const auto cut = name.find_last_of("/\\");
  std::string_view last = cut == std::string_view::npos ? name : name.substr(cut + 1);
  if (last == "." || last == "..") return {};
  return std::string(last);
}

constexpr std::string_view kNotOurs = "the path is not a temporary file of this program";

}  // namespace

TempFiles::TempFiles(fs::path parent) : parent_(std::move(parent)) {}

tl::expected<fs::path, std::string> TempFiles::folder() {
  std::lock_guard lock(folder_mutex());
  if (folder_.empty()) {
    std::string tmpl = (parent_ / "orvik-files-XXXXXX").string();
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
  base::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.ok()) return tl::unexpected("Failed to create temp file: " + base::os_error_text(errno));
  if (int e = base::write_all(fd.get(), bytes)) {
    return tl::unexpected("Failed to write temp file: " + base::os_error_text(e));
  }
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
  if (path.parent_path() != *dir || !name.starts_with(kTempFilePrefix)) {
    return tl::unexpected(std::string(kNotOurs));
  }
  return path;
}

tl::expected<void, std::string> TempFiles::append(const std::string& file_path,
                                                  std::string_view bytes) {
  auto path = ours(file_path);
  if (!path) return tl::unexpected("Failed to open temp file: " + path.error());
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
  static TempFiles files(base::temp_dir());
  return files;
}

}  // namespace orvik::surfaces
