/*
 * Reads and writes files through raw descriptors and works out the user's folders from the
 * environment, the password database and user-dirs.dirs. Open descriptors are held by UniqueFd, so
 * an early return closes them, and failures leave as errno values or, through os_error, as text.
 * read_file hands its descriptor to read_fd, while open_regular_file gives one to its caller once
 * it has checked what is at the path. The folder lookups keep no state: xdg_or falls back on
 * home_dir, and user_dir tries the settings file under config_home before its built-in table.
 */
#include "base/fs.hpp"

#include "base/fixed_file.hpp"
#include "base/path_text.hpp"
#include "base/proxy_env.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

namespace orvik::base {

int UniqueFd::close() {
  const int r = fd_ >= 0 ? ::close(fd_) : 0;
  // Forgotten even when the close fails: Linux has released the number by then, and a second close
  // could hit a descriptor another thread has just been given.
  fd_ = -1;
  return r;
}

int write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A short write moves on by what was taken: if 4096 of 10000 bytes went out, the next call
    // offers the remaining 5904.
    p += n;
    left -= static_cast<size_t>(n);
  }
  return 0;
}

namespace fs = std::filesystem;
namespace {

tl::unexpected<std::string> os_error(int err) { return tl::unexpected(os_error_text(err)); }

fs::path env_path(const char* name) {
  auto v = process_env_var(name);
  // A variable set to nothing counts as unset, so callers test one case only.
  if (!v || v->empty()) return {};
  return fs::path(std::move(*v));
}

// XDG variables holding relative paths are ignored, as the base-directory rules require.
fs::path xdg_or(const char* var, std::string_view fallback) {
  fs::path p = env_path(var);
  if (!p.empty() && p.is_absolute()) return p;
  fs::path home = home_dir();
  // Without this an unknown home would yield the relative path ".config", which would land in
  // whatever the working directory is.
  if (home.empty()) return {};
  return home / fs::path(fallback);
}

std::string_view trim_blank(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

std::string shell_unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) ++i;
    out += s[i];
  }
  return out;
}

// Reads XDG_<name>_DIR from user-dirs.dirs: "$HOME/..." or an absolute path, in double quotes.
std::optional<fs::path> user_dir_from_file(std::string_view name, const fs::path& home) {
  // A settings file at a fixed path: a pipe there must not block the caller.
  auto text = read_fixed_file(config_home() / "user-dirs.dirs", 1 << 20);
  if (!text) return std::nullopt;
  const std::string key = fmt::format("XDG_{}_DIR", name);
  // Overwritten by each later valid line, so the last one wins; a malformed line leaves an earlier
  // result in place.
  std::optional<fs::path> found;
  for (std::string_view rest = *text; !rest.empty();) {
    const std::size_t end = rest.find('\n');
    std::string_view l = trim_blank(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (l.empty() || l.front() == '#') continue;
    const size_t eq = l.find('=');
    if (eq == std::string_view::npos || trim_blank(l.substr(0, eq)) != key) continue;
    std::string_view value = trim_blank(l.substr(eq + 1));
    if (!is_path_text(value)) continue;
    // The length test comes first because a single quote mark is both front and back, and size() -
    // 2 would then wrap round.
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
    value = value.substr(1, value.size() - 2);
    if (value == "$HOME" || value == "$HOME/") {
      if (!home.empty()) found = home;  // a folder pointed at home is switched off
    } else if (value.substr(0, 6) == "$HOME/") {
      if (!home.empty()) found = home / shell_unescape(value.substr(6));
    } else if (value.substr(0, 1) == "/") {
      found = fs::path(shell_unescape(value));
    }
  }
  return found;
}

struct UserDirDefault {
  std::string_view name;
  std::string_view folder;
};
// Used when user-dirs.dirs gives no usable entry. Names are compared exactly, case included.
constexpr UserDirDefault kUserDirDefaults[] = {
    {"DESKTOP", "Desktop"},     {"DOCUMENTS", "Documents"}, {"DOWNLOAD", "Downloads"},
    {"MUSIC", "Music"},         {"PICTURES", "Pictures"},   {"PUBLICSHARE", "Public"},
    {"TEMPLATES", "Templates"}, {"VIDEOS", "Videos"},
};

}  // namespace

std::string os_error_text(int err) {
  // The English text whatever the locale: these texts are part of error messages.
  const char* msg = strerrordesc_np(err);
  // The description is null for a number the C library doesn't know; the code still follows, as in
  // "Unknown error (os error 99999)".
  return fmt::format("{} (os error {})", msg != nullptr ? msg : "Unknown error", err);
}

tl::expected<void, std::string> create_private_dir(const fs::path& path) {
  // Created with 0700 at once, so group and others have no access even before the chmod below.
  int made = ::mkdir(path.c_str(), 0700);
  if (made != 0 && errno == ENOENT && !path.parent_path().empty()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return os_error(ec.value());
    // If something else created the folder in the meantime, this fails with EEXIST and goes
    // through the checks for an existing folder.
    made = ::mkdir(path.c_str(), 0700);
  }
  if (made == 0) {
    // The umask may have taken bits away; the folder is exactly 0700.
    if (::chmod(path.c_str(), 0700) != 0) return os_error(errno);
    return {};
  }
  if (errno != EEXIST) return os_error(errno);
  struct stat st {};
  // stat follows links, so a symbolic link to a folder is accepted as that folder.
  if (::stat(path.c_str(), &st) != 0) return os_error(errno);
  if (!S_ISDIR(st.st_mode)) return os_error(ENOTDIR);
  // A folder of ours from before keeps working and becomes private; another user's is left
  // as it is.
  if ((st.st_mode & 077) != 0 && st.st_uid == ::geteuid()) {
    (void)::chmod(path.c_str(), st.st_mode & 07700);
  }
  return {};
}

tl::expected<std::string, std::string> read_file(const fs::path& path) {
  if (!is_path_text(path.native())) return tl::unexpected(nul_in_path_error("path"));
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return os_error(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return os_error(errno);
  // Opening a folder read-only succeeds, so it has to be caught here.
  if (S_ISDIR(st.st_mode)) return os_error(EISDIR);
  auto out = read_fd(fd.get());
  if (!out) return os_error(out.error());
  return std::move(*out);
}

tl::expected<std::string, int> read_fd(int fd, std::size_t limit) {
  std::string out;
  struct stat st {};
  // The size is just a hint for reserving memory: the file may grow or shrink meanwhile, and the
  // loop reads until end of file whatever it says.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(std::min(static_cast<std::size_t>(st.st_size), limit));
  }
  std::array<char, 65536> buf;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(errno);
    }
    if (n == 0) return out;
    out.append(buf.data(), static_cast<size_t>(n));
    // Checked after the append, so exactly `limit` bytes still pass and `out` can exceed the limit
    // by at most one buffer before it is dropped.
    if (out.size() > limit) return tl::unexpected(EFBIG);
  }
}

tl::expected<UniqueFd, OpenRefusal> open_regular_file(const std::string& path, int flags) {
  UniqueFd ref(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!ref.ok()) return tl::unexpected(OpenRefusal{errno, 0});
  struct stat seen {};
  if (::fstat(ref.get(), &seen) != 0) return tl::unexpected(OpenRefusal{errno, 0});
  if (!S_ISREG(seen.st_mode)) return tl::unexpected(OpenRefusal{0, seen.st_mode & S_IFMT});
  // Keeping just the access mode drops flags such as O_CREAT and O_TRUNC. O_NONBLOCK matters for
  // the reopening by path below, where a pipe could have taken the file's place.
  const int open_flags = (flags & O_ACCMODE) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  // The /proc entry leads to the very file `ref` holds, even if the path has been renamed or
  // replaced since.
  UniqueFd fd(::open(fmt::format("/proc/self/fd/{}", ref.get()).c_str(), open_flags));
  // Without /proc the path is opened again, still without blocking; the check below catches a
  // file swapped in between.
  if (!fd.ok() && errno == ENOENT) fd = UniqueFd(::open(path.c_str(), open_flags));
  // errno is still that of the last open, since moving and destroying an empty UniqueFd makes no
  // system call.
  if (!fd.ok()) return tl::unexpected(OpenRefusal{errno, 0});
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return tl::unexpected(OpenRefusal{errno, 0});
  // `ref` is still open here, which keeps the inode in use, so its number can't pass to another
  // file while the two are compared.
  if (!S_ISREG(st.st_mode) || st.st_dev != seen.st_dev || st.st_ino != seen.st_ino) {
    return tl::unexpected(OpenRefusal{0, st.st_mode & S_IFMT});
  }
  const int fl = ::fcntl(fd.get(), F_GETFL);
  // O_NONBLOCK was wanted for the open alone; the caller gets an ordinary blocking descriptor.
  if (fl >= 0) ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

std::string_view file_type_name(mode_t type) {
  switch (type & S_IFMT) {
    case S_IFIFO:
      return "named pipe";
    case S_IFSOCK:
      return "socket";
    case S_IFCHR:
      return "character device";
    case S_IFBLK:
      return "block device";
    case S_IFDIR:
      return "directory";
    case S_IFLNK:
      return "symbolic link";
    default:
      return "special file";
  }
}

tl::expected<void, std::string> write_private_file(const fs::path& path, std::string_view bytes) {
  if (auto ok = check_path_text(path.native(), "path"); !ok) return ok;
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return os_error(errno);
  // Defined after the open has succeeded, so the unlink removes a file created here and not one
  // that was already there. `err` is taken by value because close and unlink may change errno.
  auto fail = [&](int err) {
    if (fd.get() >= 0) fd.close();
    ::unlink(path.c_str());
    return os_error(err);
  };
  // The umask can only narrow 0600; this makes the mode exact in every case.
  if (::fchmod(fd.get(), 0600) != 0) return fail(errno);
  if (int err = write_all(fd.get(), bytes); err != 0) return fail(err);
  if (fd.close() != 0) return fail(errno);
  return {};
}

tl::expected<fs::path, std::string> make_private_temp_dir(std::string_view prefix) {
  std::string templ = (temp_dir() / fmt::format("{}XXXXXX", prefix)).string();
  // mkdtemp writes the chosen name over the six X's, so it needs a writable, null-terminated copy.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) return os_error(errno);
  return fs::path(buf.data());
}

fs::path home_dir() {
  if (fs::path home = env_path("HOME"); !home.empty()) return home;
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* result = nullptr;
  // A return of 0 with a null `result` means the user has no entry. pw_dir points into `buf`, so
  // the path is built before `buf` goes away.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr && *result->pw_dir != '\0') {
    return fs::path(result->pw_dir);
  }
  return {};
}

fs::path config_home() { return xdg_or("XDG_CONFIG_HOME", ".config"); }
fs::path data_home() { return xdg_or("XDG_DATA_HOME", ".local/share"); }
fs::path cache_home() { return xdg_or("XDG_CACHE_HOME", ".cache"); }
fs::path state_home() { return xdg_or("XDG_STATE_HOME", ".local/state"); }

fs::path runtime_dir() {
  fs::path p = env_path("XDG_RUNTIME_DIR");
  // A relative value counts as not set, and there is no fallback under the home folder.
  return p.is_absolute() ? p : fs::path();
}

fs::path temp_dir() {
  fs::path p = env_path("TMPDIR");
  return p.empty() ? fs::path("/tmp") : p;
}

fs::path user_dir(std::string_view name) {
  const fs::path home = home_dir();
  // Asked even when home is unknown, since an absolute entry in the file doesn't need it.
  if (auto from_file = user_dir_from_file(name, home)) return *from_file;
  for (const auto& d : kUserDirDefaults) {
    if (d.name == name) return home.empty() ? fs::path() : home / d.folder;
  }
  return {};
}

}  // namespace orvik::base
