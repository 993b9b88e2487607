/*
 * Installs an application package into versioned folders and lists what has been installed.
 * install_package() locks the application, unpacks into a staging folder, checks that the program
 * is there, renames the folder to its final name and only then switches the "current" link; a
 * second link keeps the version before it. A failure before that switch leaves the current link
 * untouched. The record, the desktop entry and the pruning follow the switch and do not turn the
 * install into a failure. installed_apps() reads the records back.
 */
#include "platform/installer.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <set>
#include <system_error>
#include <utility>

#include "base/crypto.hpp"
#include "base/fixed_file.hpp"
#include "base/fs.hpp"
#include "base/install_layout.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace orvik::platform {

namespace {

namespace fs = std::filesystem;
using Kind = InstallError::Kind;

constexpr std::string_view kLogTarget = "orvik::installer";
// Marks a folder under versions/ as unfinished. install_package() deletes folders with this prefix
// when it starts, and cuts the prefix off to get the random part of the final name.
constexpr std::string_view kStagingPrefix = ".staging-";
constexpr std::size_t kRecordLimit = 64 * 1024;

InstallError failed(std::string text) { return InstallError{Kind::Failed, std::move(text)}; }

std::string os_text(const fs::path& path, int err) {
  return fmt::format("{}: {}", path.string(), base::os_error_text(err));
}

std::string ec_text(const fs::path& path, const std::error_code& ec) {
  return fmt::format("{}: {}", path.string(), ec.message());
}

// A plain file name: no separator, not "." or "..", nothing outside ASCII letters, digits and
// "._+-", so that it names a file inside its folder and no more.
bool plain_name(std::string_view name) {
  // The length cap leaves room for what callers append: 200 characters plus ".desktop" make 208,
  // below the usual limit of 255 bytes for a file name.
  if (name.empty() || name == "." || name == ".." || name.size() > 200) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '+' || c == '-';
  });
}

// The components of an archive path ("./" and repeated separators dropped); nothing when it is
// absolute or steps out with "..".
std::optional<std::vector<std::string>> entry_components(std::string_view path) {
  if (path.starts_with('/')) return std::nullopt;
  std::vector<std::string> parts;
  // "./app_1.2//bin/x" becomes {"app_1.2", "bin", "x"}, and a trailing slash adds nothing. "./"
  // alone gives an empty list, which unpack() refuses.
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    parts.emplace_back(part);
  }
  return parts;
}

// Whether a link at `depth` folders below the program folder, pointing at `target`, stays inside.
// ".." only at the start: after a name it would step back out of what that name leads to, which
// may be a link elsewhere (a/l -> .. makes a/l/.. the folder's parent).
bool link_stays_inside(std::string_view target, std::size_t depth) {
  if (target.empty() || target.starts_with('/')) return false;
  // Counts how many folders can still be climbed. At depth 1 "../x" brings it to 0 and passes,
  // while "../../x" brings it to -1 and is refused; at depth 0 even "../x" is refused.
  long level = static_cast<long>(depth);
  bool named = false;
  while (!target.empty()) {
    std::size_t slash = target.find('/');
    std::string_view part = target.substr(0, slash);
    target = slash == std::string_view::npos ? std::string_view() : target.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Once a name has been seen, ".." is refused even where the text alone would stay inside, as
      // in "lib/../x".
      if (named || --level < 0) return false;
    } else {
      named = true;
    }
  }
  return true;
}

struct ArchiveReadFree {
  void operator()(archive* a) const { archive_read_free(a); }
};

// The folder of an entry's path components (without the first, the package's folder, and the
// last, the entry's name) under `root`, made where missing; never entered through a link.
tl::expected<base::UniqueFd, std::string> open_parent(int root,
                                                      const std::vector<std::string>& parts) {
  // A duplicate, so that the loop can replace and close `folder` at each level while the caller's
  // root descriptor stays open.
  base::UniqueFd folder(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  // Starts after the package's folder and stops before the entry's name: {"app_1", "lib", "x",
  // "a.so"} opens lib and then x. With two components the loop does not run and the result is the
  // root itself.
  for (std::size_t i = 1; folder.ok() && i + 1 < parts.size(); ++i) {
    const char* name = parts[i].c_str();
    if (::mkdirat(folder.get(), name, 0755) != 0 && errno != EEXIST) break;
    // O_NOFOLLOW makes this fail on a link, including one that an earlier entry of the same
    // package created. The new descriptor is opened relative to the old one before the old one is
    // released.
    folder = base::UniqueFd(
        ::openat(folder.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  if (!folder.ok()) return tl::unexpected(base::os_error_text(errno));
  return folder;
}

// Writes the entry's data to a new file `name` in `folder` with `perm`; `shown`: the entry's
// path in the package.
tl::expected<void, InstallError> write_file(archive* in, int folder, const char* name, mode_t perm,
                                            const std::string& shown) {
  auto cannot = [&shown](int err) {
    return tl::unexpected(
        failed(fmt::format("cannot unpack {:?}: {}", shown, base::os_error_text(err))));
  };
  // O_EXCL makes a path that occurs twice in the package an error instead of an overwrite. The
  // file starts as 0600 and gets its real mode at the end through fchmod, which the umask does not
  // affect.
  base::UniqueFd out(
      ::openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.ok()) return cannot(errno);
  const void* block = nullptr;
  std::size_t size = 0;
  la_int64_t offset = 0;
  while (true) {
    // Each block comes with its offset in the file, so the gaps of a sparse entry are not written.
    // A warning still delivers data and is accepted.
    int data = archive_read_data_block(in, &block, &size, &offset);
    if (data == ARCHIVE_EOF) break;
    if (data != ARCHIVE_OK && data != ARCHIVE_WARN) {
      return tl::unexpected(
          failed(fmt::format("the package is damaged: {}", archive_error_string(in))));
    }
    const char* bytes = static_cast<const char*>(block);
    // pwrite may write less than asked: if 4096 of 10000 bytes are written, the next round writes
    // the remaining 5904 from the advanced offset. An interrupted call is repeated, and a result
    // of 0, which sets no errno, is reported as EIO.
    while (size > 0) {
      ssize_t n = ::pwrite(out.get(), bytes, size, offset);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return cannot(n < 0 ? errno : EIO);
      bytes += n;
      size -= static_cast<std::size_t>(n);
      offset += n;
    }
  }
  if (::fchmod(out.get(), perm) != 0) return cannot(errno);
  // Closing is checked because some file systems report a failed write only then.
  if (out.close() != 0) return cannot(errno);
  return {};
}

// Unpacks the package's one folder into `into` (an empty folder). The folder's name must begin
// with the product name and "_". Every entry is made by this code, relative to `into`'s
// descriptor and never through a link, so that nothing lands outside it.
tl::expected<void, InstallError> unpack(int fd, const fs::path& into,
                                        std::string_view product_name) {
  // The descriptor's position may be anywhere when it arrives, and parsing has to start at the
  // first byte. This also requires a seekable file: a pipe is refused here.
  if (::lseek(fd, 0, SEEK_SET) != 0) return tl::unexpected(failed("the package cannot be read"));
  std::unique_ptr<archive, ArchiveReadFree> in(archive_read_new());
  if (!in) return tl::unexpected(failed("out of memory"));
  // Only tar is enabled, plain or compressed with gzip, xz or zstd. Another format ends in the
  // "damaged" error.
  archive_read_support_format_tar(in.get());
  archive_read_support_filter_gzip(in.get());
  archive_read_support_filter_xz(in.get());
  archive_read_support_filter_zstd(in.get());
  if (archive_read_open_fd(in.get(), fd, 64 * 1024) != ARCHIVE_OK) {
    return tl::unexpected(
        failed(fmt::format("the package is damaged: {}", archive_error_string(in.get()))));
  }
  base::UniqueFd root(::open(into.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root.ok()) return tl::unexpected(failed(os_text(into, errno)));
  // Compared without regard to ASCII case: for the product "My App" the folder "my app_1.2" is
  // accepted and "MyApp_1.2" is not.
  const std::string prefix = base::ascii_lower(product_name) + "_";
  // Set by the first entry; every later entry must begin with the same folder, spelled exactly
  // alike.
  std::optional<std::string> top;
  archive_entry* entry = nullptr;
  while (true) {
    int read = archive_read_next_header(in.get(), &entry);
    if (read == ARCHIVE_EOF) break;
    if (read != ARCHIVE_OK && read != ARCHIVE_WARN) {
      return tl::unexpected(
          failed(fmt::format("the package is damaged: {}", archive_error_string(in.get()))));
    }
    const char* raw = archive_entry_pathname(entry);
    // A null path becomes an empty name, which has no components and is refused below.
    const std::string name = raw ? raw : "";
    auto parts = entry_components(name);
    if (!parts || parts->empty()) {
      return tl::unexpected(failed(fmt::format("the package holds the path {:?}", name)));
    }
    if (!top) {
      top = (*parts)[0];
      if (!base::ascii_lower(*top).starts_with(prefix)) {
        return tl::unexpected(InstallError{
            Kind::IdentityMismatch,
            fmt::format("the package is not {}'s: its folder is {:?}", product_name, *top)});
      }
    } else if ((*parts)[0] != *top) {
      return tl::unexpected(failed(fmt::format("the package holds {:?} beside its folder", name)));
    }
    const mode_t type = archive_entry_filetype(entry);
    // A hard link is asked for separately, because its entry can otherwise look like a regular
    // file. Devices, pipes and sockets fail the type test.
    if (archive_entry_hardlink(entry) != nullptr ||
        (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)) {
      return tl::unexpected(
          failed(fmt::format("the package holds {:?}, which is neither a file, "
                             "a folder nor a link",
                             name)));
    }
    // The entry for the top folder is optional; when present it is only checked, and its mode is
    // not applied to `into`.
    if (parts->size() == 1) {
      if (type != AE_IFDIR) {
        return tl::unexpected(failed(fmt::format("the package's folder {:?} is a file", name)));
      }
      continue;  // the folder itself is `into`
    }
    const char* target = type == AE_IFLNK ? archive_entry_symlink(entry) : nullptr;
    // Two components do not count towards the depth, the package's folder and the link's own name:
    // "app_1/lib/l" has three, so its depth is 1 and it may point at "../x" but not at "../../x".
    if (type == AE_IFLNK && (!target || !link_stays_inside(target, parts->size() - 2))) {
      return tl::unexpected(
          failed(fmt::format("the link {:?} leads out of the package's folder", name)));
    }
    auto cannot = [&name](const std::string& why) {
      return tl::unexpected(failed(fmt::format("cannot unpack {:?}: {}", name, why)));
    };
    auto parent = open_parent(root.get(), *parts);
    if (!parent) return cannot(parent.error());
    const char* last = parts->back().c_str();
    // Readable by everyone, written by the owner only; no set-id or sticky bits.
    const mode_t perm = archive_entry_perm(entry) & 0755;
    if (type == AE_IFDIR) {
      struct stat info {};
      // The folder may exist already, made by open_parent() for an earlier file or by a repeated
      // entry. That is accepted only if it is a real folder; a link of that name is not followed.
      if (::mkdirat(parent->get(), last, 0700) != 0 &&
          (errno != EEXIST || ::fstatat(parent->get(), last, &info, AT_SYMLINK_NOFOLLOW) != 0 ||
           !S_ISDIR(info.st_mode))) {
        return cannot(base::os_error_text(errno == 0 ? EEXIST : errno));
      }
      // The owner keeps full access so that later entries can be written inside: a folder packed
      // as 0555 ends up as 0755.
      if (::fchmodat(parent->get(), last, perm | 0700, 0) != 0) {
        return cannot(base::os_error_text(errno));
      }
    } else if (type == AE_IFLNK) {
      // The target was checked above and is stored as text, so a link may come before the entry it
      // points at.
      if (::symlinkat(target, parent->get(), last) != 0) return cannot(base::os_error_text(errno));
    } else if (auto written = write_file(in.get(), parent->get(), last, perm | 0600, name);
               !written) {
      return tl::unexpected(std::move(written.error()));
    }
  }
  // Reached when the archive has no entries. A package with nothing but its top folder passes here
  // and is caught by the program check in install_package().
  if (!top) return tl::unexpected(failed("the package is empty"));
  return {};
}

// An exclusive lock on the application's install, or Busy.
tl::expected<base::UniqueFd, InstallError> lock_install(const fs::path& app_dir,
                                                        std::string_view identifier) {
  const fs::path file = app_dir / ".install.lock";
  // The file is only something to lock and is not deleted afterwards. The lock belongs to the open
  // descriptor, so the caller must hold it for the whole install, and the kernel releases it if
  // the process dies.
  base::UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.ok()) return tl::unexpected(failed(os_text(file, errno)));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return tl::unexpected(
          InstallError{Kind::Busy, fmt::format("another install of {} is running", identifier)});
    }
    return tl::unexpected(failed(os_text(file, errno)));
  }
  return fd;
}

// Points the link `name` in `app_dir` at `target` in one step (a new link renamed over it).
tl::expected<void, InstallError> switch_link(const fs::path& app_dir, std::string_view name,
                                             const fs::path& target) {
  const fs::path link = app_dir / name;
  // A symlink cannot be created over an existing name, hence the temporary one. It lies in the
  // same folder so that the rename stays on one file system, and its random part avoids a clash
  // with a leftover.
  const fs::path fresh = app_dir / fmt::format(".{}-{}", name, base::random_hex(6));
  std::error_code ec;
  fs::create_symlink(target, fresh, ec);
  if (ec) return tl::unexpected(failed(ec_text(fresh, ec)));
  // Rename replaces the old link itself, not what it points at, so anyone opening the link sees
  // either the old target or the new one and no gap between them.
  fs::rename(fresh, link, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(fresh, ignored);
    return tl::unexpected(failed(ec_text(link, ec)));
  }
  return {};
}

// The folder name under versions/ that the link `name` points at, if any.
std::optional<std::string> link_folder(const fs::path& app_dir, std::string_view name) {
  std::error_code ec;
  fs::path target = fs::read_symlink(app_dir / name, ec);
  if (ec) return std::nullopt;
  // Only the last component counts: "versions/1.2-ab" gives "1.2-ab". A missing link, or something
  // that is not a link, gives nothing above.
  return target.filename().string();
}

void sync_folder(const fs::path& folder) {
  base::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Makes renames in the folder last through a crash. It is best effort: neither a failed open nor
  // a failed sync is reported.
  if (fd.ok()) (void)::fsync(fd.get());
}

// The result is a view into the argument, so it must not outlive that string.
std::string_view trim_blank(std::string_view text) {
  std::size_t start = text.find_first_not_of(" \t\r");
  if (start == std::string_view::npos) return {};
  return text.substr(start, text.find_last_not_of(" \t\r") - start + 1);
}

// Sets `key` in the group "[Default Applications]" of a mimeapps.list text, keeping the rest.
std::string with_default_application(std::string_view text, const std::string& key,
                                     const std::string& value) {
  constexpr std::string_view kGroup = "[Default Applications]";
  std::vector<std::string> lines;
  // Splits without adding an empty last line: "a\nb\n" gives "a" and "b". A final line without a
  // newline gains one when the lines are joined.
  for (std::string_view rest = text; !rest.empty();) {
    std::size_t end = rest.find('\n');
    lines.emplace_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  const std::string line = key + "=" + value;
  auto group = std::find_if(lines.begin(), lines.end(),
                            [&](const std::string& l) { return trim_blank(l) == kGroup; });
  if (group == lines.end()) {
    // Separates the new group from preceding text with one blank line, unless the text is empty or
    // already ends in one.
    if (!lines.empty() && !trim_blank(lines.back()).empty()) lines.emplace_back();
    lines.emplace_back(kGroup);
    lines.push_back(line);
  } else {
    // Follows the last non-blank line of the group, so that a new key lands above the blank lines
    // before the next group: in "[Default Applications]", "a=1", "", "[Other]" it goes right after
    // "a=1".
    auto insert_at = group + 1;
    bool replaced = false;
    for (auto it = group + 1; it != lines.end(); ++it) {
      std::string_view trimmed = trim_blank(*it);
      if (trimmed.starts_with('[')) break;
      std::size_t eq = trimmed.find('=');
      if (eq != std::string_view::npos && trim_blank(trimmed.substr(0, eq)) == key) {
        *it = line;
        // Only the first match is replaced, and it keeps its place in the group.
        replaced = true;
        break;
      }
      if (!trimmed.empty()) insert_at = it + 1;
    }
    if (!replaced) lines.insert(insert_at, line);
  }
  std::string joined;
  for (const std::string& l : lines) joined += l + "\n";
  return joined;
}

// The application's launcher, which also makes it the handler of its URL scheme.
tl::expected<void, std::string> write_desktop_entry(const InstallTarget& target,
                                                    const fs::path& program) {
  const fs::path folder = base::data_home() / "applications";
  std::error_code ec;
  fs::create_directories(folder, ec);
  const std::string entry_name = target.identifier + ".desktop";
  // Control characters become spaces, so a newline in the product name cannot begin another key:
  // "A\nExec=x" turns into "A Exec=x" on the Name line.
  std::string name = target.product_name;  // one line
  std::replace_if(
      name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }, ' ');
  // The program path given by install_package() runs through the current link, so the entry stays
  // valid when a later version is installed. %u is where the launcher puts the URL.
  std::string text =
      fmt::format("[Desktop Entry]\nType=Application\nName={}\nExec={} %u\nTerminal=false\n", name,
                  base::desktop_exec_argument(program.string()));
  if (!target.scheme.empty()) text += fmt::format("MimeType=x-scheme-handler/{};\n", target.scheme);
  if (auto written = base::atomic_write(folder / entry_name, text); !written) return written;
  if (target.scheme.empty()) return {};
  // The association is written after the desktop entry it names, so it does not refer to an entry
  // that failed to be written.
  const fs::path list = base::config_home() / "mimeapps.list";
  std::string current;
  if (auto bytes = base::read_fixed_file(list, 1 << 20)) current = std::move(*bytes);
  fs::create_directories(list.parent_path(), ec);
  // For the scheme "foo" and the identifier "app" the line is "x-scheme-handler/foo=app.desktop;".
  // The Linux registry's protocol_handler_command() reads this form, taking the part before the
  // ";".
  return base::atomic_write(
      list,
      with_default_application(current, "x-scheme-handler/" + target.scheme, entry_name + ";"));
}

tl::expected<void, std::string> write_record(const fs::path& apps_root, const InstallTarget& target,
                                             std::string_view version, const fs::path& program) {
  // The keys must match those in installed_apps(), which skips a record that lacks identifier,
  // productName, version or executable. There is one file per identifier, so each install replaces
  // the record of the last.
  base::OrderedJson record = base::OrderedJson::object();
  record["identifier"] = target.identifier;
  record["productName"] = target.product_name;
  record["publisher"] = target.publisher;
  record["version"] = version;
  record["scheme"] = target.scheme;
  record["program"] = target.program;
  record["executable"] = program.string();
  return base::atomic_write_json(apps_root / (target.identifier + ".json"), record);
}

// Removes the versions that are neither current, previous nor running, and staging folders
// that a killed install left.
void prune(const fs::path& app_dir, const fs::path& running_program) {
  std::set<std::string> kept;
  for (std::string_view link : {base::INSTALL_CURRENT_LINK, base::INSTALL_PREVIOUS_LINK}) {
    if (auto folder = link_folder(app_dir, link)) kept.insert(*folder);
  }
  const fs::path versions = app_dir / base::INSTALL_VERSIONS_FOLDER;
  std::error_code ec;
  if (!running_program.empty()) {
    // Resolved through links to find the real version folder. The program counts as running from
    // here only if it lies directly in a folder under versions/, as installed programs do, their
    // name being a plain one.
    fs::path running = fs::weakly_canonical(running_program, ec).parent_path();
    if (!ec && fs::weakly_canonical(versions, ec) == running.parent_path()) {
      kept.insert(running.filename().string());
    }
  }
  for (const auto& item : fs::directory_iterator(versions, ec)) {
    const std::string name = item.path().filename().string();
    // Whatever else lies in versions/ is removed, whatever its name. This relies on the caller's
    // install lock, since an unfinished staging folder of another install would go too.
    if (kept.contains(name)) continue;
    std::error_code ignored;
    fs::remove_all(item.path(), ignored);
  }
}

}  // namespace

// Unpacks without installing: no lock, links or record. The folder must exist and be empty, and
// after an error it may hold a partial result that the caller has to remove.
tl::expected<void, InstallError> unpack_package(int package_fd, const fs::path& folder,
                                                std::string_view product_name) {
  return unpack(package_fd, folder, product_name);
}

fs::path default_apps_root() { return base::data_home() / "zandrel" / "apps"; }

tl::expected<Installed, InstallError> install_package(const fs::path& apps_root, int package_fd,
                                                      const InstallTarget& target,
                                                      std::string_view version,
                                                      const fs::path& running_program) {
  // These three become names of files and folders below, so they are checked before anything is
  // created. The product name does not become a path and may hold spaces.
  if (!plain_name(target.identifier) || !plain_name(target.program) || !plain_name(version)) {
    return tl::unexpected(failed(fmt::format("cannot install {:?} {:?} as {:?}", target.identifier,
                                             version, target.program)));
  }
  const fs::path app_dir = apps_root / target.identifier;
  const fs::path versions = app_dir / base::INSTALL_VERSIONS_FOLDER;
  std::error_code ec;
  // Comes before the lock because the lock file lives in the application's folder.
  fs::create_directories(versions, ec);
  if (ec) return tl::unexpected(failed(ec_text(versions, ec)));
  auto lock = lock_install(app_dir, target.identifier);
  if (!lock) return tl::unexpected(std::move(lock.error()));
  // A staging folder left now is one a killed install left.
  for (const auto& item : fs::directory_iterator(versions, ec)) {
    // Holding the lock is what makes this correct: no other install of this application can be
    // using such a folder.
    if (item.path().filename().string().starts_with(kStagingPrefix)) {
      std::error_code ignored;
      fs::remove_all(item.path(), ignored);
    }
  }
  // mkdtemp overwrites the X's in place, so it needs a writable string. Staging inside versions/
  // keeps the later rename on one file system, where it is a single step.
  std::string pattern = (versions / (std::string(kStagingPrefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return tl::unexpected(failed(os_text(pattern, errno)));
  const fs::path staging = pattern;
  ::chmod(staging.c_str(), 0755);
  auto discard = [&staging] {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
  };
  if (auto unpacked = unpack(package_fd, staging, target.product_name); !unpacked) {
    discard();
    return tl::unexpected(std::move(unpacked.error()));
  }
  struct stat info {};
  const fs::path program = staging / target.program;
  // lstat does not follow links, so the program must itself be a regular file that its owner may
  // execute; a link to one is refused.
  if (::lstat(program.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || !(info.st_mode & S_IXUSR)) {
    discard();
    return tl::unexpected(
        InstallError{Kind::IdentityMismatch,
                     fmt::format("the package holds no program named {:?}", target.program)});
  }
  // On disk before any link names it.
  {
    base::UniqueFd folder(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Flushes the whole file system at once instead of syncing each unpacked file. A failure is
    // ignored.
    if (folder.ok()) (void)::syncfs(folder.get());
  }
  // Version "1.2" staged in ".staging-a1B2c3" becomes "1.2-a1B2c3". The random part gives a
  // reinstall of the same version a new folder instead of touching one that may be in use.
  const std::string name =
      fmt::format("{}-{}", version, staging.filename().string().substr(kStagingPrefix.size()));
  const fs::path folder = versions / name;
  fs::rename(staging, folder, ec);
  if (ec) {
    discard();
    return tl::unexpected(failed(ec_text(folder, ec)));
  }
  // The links hold paths relative to the application's folder, not absolute ones.
  const fs::path relative = fs::path(base::INSTALL_VERSIONS_FOLDER) / name;
  std::optional<std::string> before = link_folder(app_dir, base::INSTALL_CURRENT_LINK);
  if (before && *before != name) {
    // The previous link is switched first. If the process stops between the two steps, both links
    // name the old version, which still works; the other order could leave the old version without
    // a link.
    if (auto kept = switch_link(app_dir, base::INSTALL_PREVIOUS_LINK,
                                fs::path(base::INSTALL_VERSIONS_FOLDER) / *before);
        !kept) {
      // No link names the new folder yet, so it can be removed again.
      fs::remove_all(folder, ec);
      return tl::unexpected(std::move(kept.error()));
    }
  }
  if (auto switched = switch_link(app_dir, base::INSTALL_CURRENT_LINK, relative); !switched) {
    fs::remove_all(folder, ec);
    return tl::unexpected(std::move(switched.error()));
  }
  sync_folder(app_dir);
  // This path goes through the current link, so it stays the same from one version to the next,
  // unlike `folder` in the result.
  const fs::path launched = app_dir / base::INSTALL_CURRENT_LINK / target.program;
  // The version runs from here on; what follows only describes it.
  if (auto recorded = write_record(apps_root, target, version, launched); !recorded) {
    base::log::warn(kLogTarget, "cannot write the install record: " + recorded.error());
  }
  if (auto entry = write_desktop_entry(target, launched); !entry) {
    base::log::warn(kLogTarget, "cannot write the desktop entry: " + entry.error());
  }
  // Runs last because it reads both links to decide what stays. After installing A, B and C in
  // turn, C is current and B previous, and A is removed unless it is running.
  prune(app_dir, running_program);
  return Installed{folder, launched};
}

std::vector<InstallRecord> installed_apps(const fs::path& apps_root) {
  std::vector<InstallRecord> records;
  std::error_code ec;
  std::vector<fs::path> files;
  // A root that does not exist yields no items, and so an empty result.
  for (const auto& item : fs::directory_iterator(apps_root, ec)) {
    if (item.path().extension() == ".json") files.push_back(item.path());
  }
  // Directory order is unspecified; sorting by path gives the same order at each call.
  std::sort(files.begin(), files.end());
  for (const fs::path& file : files) {
    auto bytes = base::read_fixed_file(file, kRecordLimit);
    if (!bytes) continue;
    auto doc = base::parse_json(*bytes);
    if (!doc || !doc->is_object()) continue;
    auto text = [&doc](std::string_view key) -> std::optional<std::string> {
      auto found = doc->find(key);
      // A value of the wrong type is treated like a missing one.
      if (found == doc->end() || !found->is_string()) return std::nullopt;
      return found->get<std::string>();
    };
    auto identifier = text("identifier");
    auto product = text("productName");
    auto version = text("version");
    auto executable = text("executable");
    // Without these four the record is skipped, while publisher, scheme and program fall back to
    // empty strings. One unusable file does not hide the others.
    if (!identifier || !product || !version || !executable) continue;
    records.push_back(InstallRecord{*identifier, *product, text("publisher").value_or(""), *version,
                                    text("scheme").value_or(""), text("program").value_or(""),
                                    *executable});
  }
  return records;
}

}  // namespace orvik::platform
