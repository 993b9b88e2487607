#pragma once
// Files written safely: atomic replacement, private files and folders for secrets, and the
// XDG folders the application keeps its data in. The reads and writes refuse a path holding
// U+0000 (base/path_text.hpp) before any system call.
#include <sys/types.h>
#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_fwd.hpp"

namespace orvik::base {

// An owned file descriptor, closed when it goes (-1: none).
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset() { (void)close(); }
  // Closes now, so that a failing close (delayed write errors) can be reported; 0 when none.
  int close();

 private:
  int fd_ = -1;
};

// Writes every byte to `fd`, going on after partial and interrupted writes; 0 or the errno value.
int write_all(int fd, std::string_view bytes);

// The system's message for an errno value followed by its code:
// "No such file or directory (os error 2)". The error texts of this header have this form.
std::string os_error_text(int err);

struct AtomicWriteOptions {
  // Exact permission bits of the new file.
  std::optional<mode_t> mode;
  // Without `mode`: give the new file the permission bits of the regular file it replaces.
  // A new file (or keep_mode false) gets `create_mode` less the umask.
  bool keep_mode = true;
  mode_t create_mode = 0666;
  // A fixed temporary sibling (a name in the same folder) where a file's format names one, in
  // place of the unique name. Writers of that folder's fixed temporaries, in this process and in
  // others, then take turns (a lock on the folder), so that one never truncates another's.
  std::optional<std::string> temporary;
  // False: only create `path`; a file already there fails the commit with EEXIST.
  bool replace = true;
};

// Which step of a replacement failed, with the errno value: Create or Write (the temporary
// sibling), Flush (to disk) or Commit (the rename over the target).
struct AtomicWriteError {
  enum class Step { Create, Write, Flush, Commit };
  Step step = Step::Write;
  int error = 0;
  std::filesystem::path temporary;
};

// Replaces the file at `path` in one step: the bytes go to a temporary sibling (unique across
// threads and processes, or `options.temporary`), which is flushed to disk and renamed over
// `path`, and the folder is then flushed. Readers see the old or the new complete file, never a
// mixture; on failure the old file is left untouched and the temporary file is removed. A
// symbolic link at `path` is replaced, not followed. Writes of one path in this process take
// turns, and each first removes what writes of that path left behind when their process was
// killed (remove_stale_temporaries). A path holding U+0000 fails at Create with EINVAL.
tl::expected<void, AtomicWriteError> atomic_replace(const std::filesystem::path& path,
                                                    std::string_view bytes,
                                                    const AtomicWriteOptions& options = {});
// The same with the content written by `fill` into the temporary's descriptor (0, or the errno
// value of its failure): a copy of another file, say.
tl::expected<void, AtomicWriteError> atomic_replace_with(const std::filesystem::path& path,
                                                         const std::function<int(int fd)>& fill,
                                                         const AtomicWriteOptions& options = {});
// atomic_replace with the error as os_error_text.
tl::expected<void, std::string> atomic_write(const std::filesystem::path& path,
                                             std::string_view bytes,
                                             const AtomicWriteOptions& options = {});
// When `name` is the name of a unique temporary of atomic_replace
// (".<name>.<pid>.<random>.tmp"), the name of the file it was to replace, as the temporary holds
// it (cut to 200 bytes).
std::optional<std::string_view> atomic_write_target_name(std::string_view name);

// Removes the temporaries that writes of `path` (with these options) left when their process
// ended mid-write: unique ones whose process is gone, and the fixed one, which no write is using
// then. The owner of a file calls it when it loads the file, so that one never written again is
// tidied too; atomic_replace does it before each write.
void remove_stale_temporaries(const std::filesystem::path& path,
                              const AtomicWriteOptions& options = {});
// The same for a folder of many files: the unique temporaries of the files `unique(file name)`
// names, whose process is gone, and the fixed temporaries `fixed(name)` names.
struct OwnTemporaries {
  std::function<bool(std::string_view target)> unique;
  std::function<bool(std::string_view name)> fixed;
};
void remove_stale_temporaries_in(const std::filesystem::path& dir, const OwnTemporaries& own);

// Pretty JSON (two-space indent) through atomic_write.
tl::expected<void, std::string> atomic_write_json(const std::filesystem::path& path,
                                                  const Json& value,
                                                  const AtomicWriteOptions& options = {});
tl::expected<void, std::string> atomic_write_json(const std::filesystem::path& path,
                                                  const OrderedJson& value,
                                                  const AtomicWriteOptions& options = {});

tl::expected<std::string, std::string> read_file(const std::filesystem::path& path);

// The rest of an open descriptor's bytes; the errno of a failed read, or EFBIG once more than
// `limit` bytes came.
tl::expected<std::string, int> read_fd(int fd, std::size_t limit = SIZE_MAX);

// Why open_regular_file refused: the errno of a failed open, or the type bits (S_IFIFO,
// S_IFSOCK, S_IFCHR, S_IFBLK, S_IFDIR, ...) of something that is not a regular file.
struct OpenRefusal {
  int error = 0;
  mode_t type = 0;
};

// Opens an existing regular file without ever blocking on, or acting on, anything else: the path
// is first taken as a bare reference (O_PATH, which opens nothing), and only a regular file is
// then opened for real through that reference. A FIFO, a socket or a device is therefore never
// opened. `flags` are the access flags (O_RDONLY, O_RDWR); links are followed.
tl::expected<UniqueFd, OpenRefusal> open_regular_file(const std::string& path, int flags);

// What a file of these type bits is: "named pipe", "socket", "character device", "block device",
// "directory", "symbolic link" or "special file".
std::string_view file_type_name(mode_t type);

// Creates a new file readable and writable by the owner only (0600 whatever the umask). Fails
// when anything, a symbolic link included, already exists at `path`.
tl::expected<void, std::string> write_private_file(const std::filesystem::path& path,
                                                   std::string_view bytes);

// Makes `path` a folder that only its owner can enter: missing parents are created with the
// default mode, the folder itself with mode 0700. An existing folder keeps what it holds and, when
// it is the user's own, loses its group and other permission bits.
tl::expected<void, std::string> create_private_dir(const std::filesystem::path& path);

// Creates a new folder temp_dir()/<prefix><6 random characters> with mode 0700.
tl::expected<std::filesystem::path, std::string> make_private_temp_dir(std::string_view prefix);

// Folders from the environment, read at each call under the environment lock (process_env_var
// in base/proxy_env.hpp), so any thread may ask. An empty path means unknown (no home).
std::filesystem::path home_dir();     // $HOME, else the password database
std::filesystem::path config_home();  // $XDG_CONFIG_HOME, else ~/.config
std::filesystem::path data_home();    // $XDG_DATA_HOME, else ~/.local/share
std::filesystem::path cache_home();   // $XDG_CACHE_HOME, else ~/.cache
std::filesystem::path state_home();   // $XDG_STATE_HOME, else ~/.local/state
// $XDG_RUNTIME_DIR (the user's private folder for sockets and the like), empty when not set.
std::filesystem::path runtime_dir();
std::filesystem::path temp_dir();  // $TMPDIR, else /tmp
// A user folder by its XDG name ("DESKTOP", "DOCUMENTS", "DOWNLOAD", "MUSIC", "PICTURES",
// "PUBLICSHARE", "TEMPLATES", "VIDEOS") from config_home()/user-dirs.dirs, falling back to
// ~/Desktop, ~/Documents, ~/Downloads, ~/Music, ~/Pictures, ~/Public, ~/Templates, ~/Videos.
std::filesystem::path user_dir(std::string_view name);

}  // namespace orvik::base
