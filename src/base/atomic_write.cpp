// The one writer of files that the program replaces (settings, records, manifests, sessions):
// whole files through a temporary sibling and a rename, one write of a path at a time, and the
// temporaries of killed writers removed.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/path_text.hpp"

namespace orvik::base {

namespace fs = std::filesystem;
namespace {

using Step = AtomicWriteError::Step;

// Unique temporary: hidden, and unique across processes (pid) and threads (random part):
// ".<name>.<pid>.<16 hex digits>.tmp".
constexpr std::size_t kTemporaryNameLimit = 200;  // stays within NAME_MAX with the suffix
constexpr std::size_t kTemporaryRandomBytes = 8;
constexpr std::string_view kTemporarySuffix = ".tmp";

std::string_view cut_name(std::string_view name) { return name.substr(0, kTemporaryNameLimit); }

fs::path unique_temporary(const fs::path& dir, std::string_view name) {
  return dir / fmt::format(".{}.{}.{}.tmp", cut_name(name), static_cast<long>(::getpid()),
                           random_hex(kTemporaryRandomBytes));
}

struct UniqueTemporary {
  std::string_view target;
  long pid = 0;
};

std::optional<UniqueTemporary> parse_unique_temporary(std::string_view name) {
  constexpr std::size_t kHexDigits = 2 * kTemporaryRandomBytes;
  if (!name.starts_with('.') || !name.ends_with(kTemporarySuffix)) return std::nullopt;
  std::string_view rest = name.substr(1, name.size() - 1 - kTemporarySuffix.size());
  // <target>.<pid>.<hex>
  if (rest.size() < kHexDigits + 1) return std::nullopt;
  const std::string_view hex = rest.substr(rest.size() - kHexDigits);
  const bool is_hex = std::all_of(hex.begin(), hex.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
  rest.remove_suffix(kHexDigits);
  if (!is_hex || !rest.ends_with('.')) return std::nullopt;
  rest.remove_suffix(1);
  const std::size_t dot = rest.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == rest.size()) return std::nullopt;
  const std::string_view digits = rest.substr(dot + 1);
  if (digits.size() > 9 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const std::string_view target = rest.substr(0, dot);
  if (target.size() > kTemporaryNameLimit) return std::nullopt;
  return UniqueTemporary{target, std::stol(std::string(digits))};
}

// A process that may still be writing: alive, or one we may not signal (another user's).
bool process_alive(long pid) {
  if (pid <= 0 || pid > INT_MAX) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// One mutex per path, made while someone uses it, so that the table stays as small as the
// number of writes in flight.
class PathLocks {
  struct Entry {
    std::mutex mutex;
    int users = 0;
  };
  using Table = std::map<std::string, Entry>;

 public:
  class Hold {
   public:
    Hold(PathLocks& owner, std::string key) : owner_(owner) {
      {
        std::lock_guard table(owner_.table_);
        entry_ = owner_.entries_.try_emplace(std::move(key)).first;
        ++entry_->second.users;
      }
      entry_->second.mutex.lock();
    }
    ~Hold() {
      entry_->second.mutex.unlock();
      std::lock_guard table(owner_.table_);
      if (--entry_->second.users == 0) owner_.entries_.erase(entry_);
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    PathLocks& owner_;
    Table::iterator entry_;  // stays valid while others come and go
  };

 private:
  std::mutex table_;
  Table entries_;
};

PathLocks& path_locks() {
  static auto* locks = new PathLocks;  // outlives writes made during exit
  return *locks;
}

fs::path folder_of(const fs::path& path) {
  return path.parent_path().empty() ? fs::path(".") : path.parent_path();
}

// One key for every spelling of a path: the real folder and the name, which is not resolved
// since a link there is replaced, not followed.
std::string lock_key(const fs::path& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(folder_of(path).c_str(), nullptr),
                                                   &std::free);
  if (real) return fmt::format("{}/{}", real.get(), path.filename().native());
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  return (ec ? path : absolute).lexically_normal().native();
}

// The lock on a folder that writers of its fixed temporaries take in every process: an flock of
// the folder itself, a thing that is never renamed or removed under them. Without a folder to
// open (no read permission) there is no such lock; the in-process one still holds.
class FolderLock {
 public:
  explicit FolderLock(const fs::path& dir)
      : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (!fd_.ok()) return;
    while (::flock(fd_.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
  }

 private:
  UniqueFd fd_;  // closing it releases the lock
};

template <class Visit>
void each_entry(const fs::path& dir, Visit&& visit) {
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> listing(::opendir(dir.c_str()));
  if (!listing) return;
  while (const dirent* entry = ::readdir(listing.get())) visit(std::string_view(entry->d_name));
}

// What is at a fixed temporary while its folder's lock is held is what a killed write left.
void remove_fixed_temporary(const fs::path& temporary) {
  (void)::unlink(temporary.c_str());  // never a folder: unlink does not remove one
}

// The unique temporaries of `name` whose process has gone; with `ours_too` (the path's lock held)
// also our own, which no write of ours is using then.
void remove_unique_temporaries(const fs::path& dir, std::string_view name, bool ours_too) {
  const long self = static_cast<long>(::getpid());
  // Names past the cut share their temporaries' names: their own are not told apart.
  ours_too = ours_too && name.size() <= kTemporaryNameLimit;
  each_entry(dir, [&](std::string_view entry) {
    const auto temporary = parse_unique_temporary(entry);
    if (!temporary || temporary->target != cut_name(name)) return;
    const bool ours = temporary->pid == self;
    if (ours ? !ours_too : process_alive(temporary->pid)) return;
    (void)::unlink((dir / fs::path(std::string(entry))).c_str());
  });
}

bool valid_fixed_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         is_path_text(name);
}

tl::unexpected<AtomicWriteError> failure(Step step, int error, const fs::path& temporary = {}) {
  return tl::unexpected(AtomicWriteError{step, error, temporary});
}

// Moves `temporary` to `target` only when nothing is there yet.
int rename_no_replace(const fs::path& temporary, const fs::path& target) {
  if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
    return 0;
  }
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // File systems without RENAME_NOREPLACE: a hard link fails the same way on an existing target.
  if (::link(temporary.c_str(), target.c_str()) != 0) return errno;
  ::unlink(temporary.c_str());
  return 0;
}

}  // namespace

tl::expected<void, AtomicWriteError> atomic_replace(const fs::path& path, std::string_view bytes,
                                                    const AtomicWriteOptions& options) {
  return atomic_replace_with(
      path, [bytes](int fd) { return write_all(fd, bytes); }, options);
}

tl::expected<void, AtomicWriteError> atomic_replace_with(const fs::path& path,
                                                         const std::function<int(int fd)>& fill,
                                                         const AtomicWriteOptions& options) {
  if (!is_path_text(path.native())) return failure(Step::Create, EINVAL);
  if (options.temporary && !valid_fixed_name(*options.temporary)) {
    return failure(Step::Create, EINVAL);
  }
  std::optional<mode_t> final_mode;
  if (options.mode) {
    final_mode = *options.mode & 07777;
  } else if (options.keep_mode) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) final_mode = st.st_mode & 07777;
  }

  const fs::path dir = folder_of(path);
  const PathLocks::Hold turn(path_locks(), lock_key(path));
  std::optional<FolderLock> folder;
  if (options.temporary) folder.emplace(dir);
  remove_unique_temporaries(dir, path.filename().native(), true);

  const fs::path tmp = options.temporary ? dir / *options.temporary
                                         : unique_temporary(dir, path.filename().native());
  if (options.temporary) remove_fixed_temporary(tmp);
  // With a known mode the file starts private and is widened below, before any byte lands.
  const mode_t create_mode = final_mode ? 0600 : (options.create_mode & 07777);
  UniqueFd fd(
      ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, create_mode));
  if (!fd.ok()) return failure(Step::Create, errno, tmp);

  auto fail = [&](Step step, int err) {
    if (fd.ok()) fd.close();
    ::unlink(tmp.c_str());
    return failure(step, err, tmp);
  };
  if (final_mode && ::fchmod(fd.get(), *final_mode) != 0) return fail(Step::Write, errno);
  if (int err = fill(fd.get()); err != 0) return fail(Step::Write, err);
  if (::fsync(fd.get()) != 0) return fail(Step::Flush, errno);
  if (fd.close() != 0) return fail(Step::Flush, errno);
  if (options.replace) {
    if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(Step::Commit, errno);
  } else if (int err = rename_no_replace(tmp, path); err != 0) {
    return fail(Step::Commit, err);
  }

  // The new name is in place; flushing the folder makes it survive a crash. Some file systems
  // refuse to sync folders, which does not undo the replacement, so that is not an error.
  UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.ok()) ::fsync(dfd.get());
  return {};
}

tl::expected<void, std::string> atomic_write(const fs::path& path, std::string_view bytes,
                                             const AtomicWriteOptions& options) {
  if (auto ok = check_path_text(path.native(), "path"); !ok) return ok;
  auto written = atomic_replace(path, bytes, options);
  if (!written) return tl::unexpected(os_error_text(written.error().error));
  return {};
}

std::optional<std::string_view> atomic_write_target_name(std::string_view name) {
  const auto temporary = parse_unique_temporary(name);
  if (!temporary) return std::nullopt;
  return temporary->target;
}

void remove_stale_temporaries(const fs::path& path, const AtomicWriteOptions& options) {
  if (!is_path_text(path.native())) return;
  if (options.temporary && !valid_fixed_name(*options.temporary)) return;
  const fs::path dir = folder_of(path);
  const PathLocks::Hold turn(path_locks(), lock_key(path));
  if (options.temporary) {
    const FolderLock folder(dir);
    remove_fixed_temporary(dir / *options.temporary);
  }
  remove_unique_temporaries(dir, path.filename().native(), true);
}

void remove_stale_temporaries_in(const fs::path& dir, const OwnTemporaries& own) {
  if (!is_path_text(dir.native())) return;
  std::optional<FolderLock> folder;
  if (own.fixed) folder.emplace(dir);
  const long self = static_cast<long>(::getpid());
  each_entry(dir, [&](std::string_view entry) {
    const fs::path path = dir / fs::path(std::string(entry));
    if (own.fixed && entry != "." && entry != ".." && own.fixed(entry)) {
      remove_fixed_temporary(path);
      return;
    }
    const auto temporary = parse_unique_temporary(entry);
    // Our own may be in flight in another thread: those go with the next write of their file.
    if (!temporary || !own.unique || !own.unique(temporary->target) || temporary->pid == self ||
        process_alive(temporary->pid)) {
      return;
    }
    (void)::unlink(path.c_str());
  });
}

tl::expected<void, std::string> atomic_write_json(const fs::path& path, const Json& value,
                                                  const AtomicWriteOptions& options) {
  return atomic_write(path, to_pretty(value), options);
}

tl::expected<void, std::string> atomic_write_json(const fs::path& path, const OrderedJson& value,
                                                  const AtomicWriteOptions& options) {
  return atomic_write(path, to_pretty(value), options);
}

}  // namespace orvik::base
