#include "recordings/recording_vault_files.hpp"

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/path_text.hpp"
#include "recordings/recording_vault_paths.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <mutex>

namespace orvik::recordings {
namespace fs = std::filesystem;

namespace {

// One lock for every folder's list: the lists change seldom (a recording or a claim made or
// removed), and reading one is a small file.
std::mutex& lists_mutex() {
  static std::mutex mutex;
  return mutex;
}

using Names = std::map<std::string, VaultFileKind>;

constexpr std::string_view kRecordings = "recordings";
constexpr std::string_view kClaims = "claims";

// The lists last read, by folder, with the identity of the file they were read from: a list is
// replaced by a rename, so a new inode (or any change of size or time) means a new list, and a
// look-up on every append costs a stat instead of a read.
struct CachedList {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  Names names;
  bool same_file(const struct stat& st) const {
    return st.st_dev == device && st.st_ino == inode && st.st_size == size &&
           st.st_mtim.tv_sec == modified.tv_sec && st.st_mtim.tv_nsec == modified.tv_nsec;
  }
};
std::map<fs::path, CachedList>& cached_lists() {
  static std::map<fs::path, CachedList> lists;
  return lists;
}

// The list as {"recordings": [names], "claims": [names]}. A missing list names nothing; so
// does one that cannot be read or parsed, which `broken` reports to a caller about to change it.
// Called under lists_mutex(); the names stay valid until the next call.
const Names& read_names(const fs::path& folder, std::string* broken = nullptr) {
  static const Names none;
  const fs::path list = folder / VAULT_FILES_NAME;
  auto& cache = cached_lists();
  struct stat st {};
  if (!base::is_path_text(list.native())) {
    if (broken) *broken = base::os_error_text(EINVAL);
    cache.erase(folder);
    return none;
  }
  if (::lstat(list.c_str(), &st) != 0) {
    if (errno != ENOENT && broken) *broken = base::os_error_text(errno);
    cache.erase(folder);
    return none;
  }
  if (auto it = cache.find(folder); it != cache.end() && it->second.same_file(st)) {
    return it->second.names;
  }
  // Non-blocking and only a regular file: a pipe put there must not hold every vault command.
  base::UniqueFd fd(::open(list.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.ok() || ::fstat(fd.get(), &st) != 0) {
    if (broken) *broken = base::os_error_text(errno);
    return none;
  }
  if (!S_ISREG(st.st_mode)) {
    if (broken) *broken = fmt::format("{} is not a regular file", path_to_text(list));
    return none;
  }
  auto text = base::read_fd(fd.get(), 64 * 1024 * 1024);
  if (!text) {
    if (broken) *broken = base::os_error_text(text.error());
    return none;
  }
  auto doc = base::parse_json(*text);
  if (!doc || !doc->is_object()) {
    if (broken) *broken = fmt::format("{} is damaged", path_to_text(list));
    return none;
  }
  Names names;
  for (const auto& [key, kind] : {std::pair{kRecordings, VaultFileKind::Recording},
                                  std::pair{kClaims, VaultFileKind::Claim}}) {
    const auto it = doc->find(key);
    if (it == doc->end() || !it->is_array()) continue;
    for (const auto& name : *it) {
      if (name.is_string()) names[name.get<std::string>()] = kind;
    }
  }
  CachedList& entry = cache[folder];
  entry = CachedList{st.st_dev, st.st_ino, st.st_size, st.st_mtim, std::move(names)};
  return entry.names;
}

tl::expected<void, std::string> write_names(const fs::path& folder, const Names& names) {
  base::Json doc = {{kRecordings, base::Json::array()}, {kClaims, base::Json::array()}};
  for (const auto& [name, kind] : names) {
    doc[kind == VaultFileKind::Recording ? kRecordings : kClaims].push_back(name);
  }
  return base::atomic_write(folder / VAULT_FILES_NAME, base::to_compact(doc) + "\n");
}

// The folder and the last name of a resolved entry.
std::pair<fs::path, std::string> split(const fs::path& entry) {
  return {entry.parent_path(), entry.filename().string()};
}

}  // namespace

bool is_reserved_vault_name(std::string_view name) {
  return name == VAULT_FILES_NAME || name == ".zl-write-probe" ||
         base::atomic_write_target_name(name) == std::optional<std::string_view>(VAULT_FILES_NAME);
}

std::optional<VaultFileKind> vault_file_kind(const fs::path& entry) {
  const auto [folder, name] = split(entry);
  if (name.empty() || is_reserved_vault_name(name)) return std::nullopt;
  std::lock_guard lock(lists_mutex());
  const Names& names = read_names(folder);
  const auto it = names.find(name);
  if (it == names.end()) return std::nullopt;
  return it->second;
}

tl::expected<void, std::string> record_vault_file(const fs::path& entry, VaultFileKind kind) {
  const auto [folder, name] = split(entry);
  if (name.empty() || is_reserved_vault_name(name)) {
    return tl::unexpected(fmt::format("Cannot record vault file: {} is reserved", name));
  }
  std::lock_guard lock(lists_mutex());
  std::string broken;
  Names names = read_names(folder, &broken);
  // A damaged list is not replaced: what it named would be lost to the vault.
  if (!broken.empty()) return tl::unexpected("Cannot record vault file: " + broken);
  names[name] = kind;
  if (auto written = write_names(folder, names); !written) {
    return tl::unexpected("Cannot record vault file: " + written.error());
  }
  return {};
}

void forget_vault_file(const fs::path& entry) {
  const auto [folder, name] = split(entry);
  std::lock_guard lock(lists_mutex());
  std::string broken;
  Names names = read_names(folder, &broken);
  if (!broken.empty() || names.erase(name) == 0) return;
  (void)write_names(folder, names);  // a name left behind names a missing file: harmless
}

std::string not_a_vault_file_error(std::string_view action, std::string_view path) {
  return fmt::format("Refusing to {} a file the vault did not create: {}", action, path);
}

}  // namespace orvik::recordings
