// The file-system plugin: the page reads and writes files inside the application's folders (and
// what the user handed over at run time). Every path is checked against the call's scopes, and
// the command acts on the path the check resolved, never on the text it was given.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/path_text.hpp"
#include "base/text.hpp"
#include "base/web_url.hpp"
#include "framework/app.hpp"
#include "framework/paths.hpp"
#include "framework/plugins/blocking_plugin.hpp"
#include "framework/plugins/plugin_args.hpp"
#include "framework/plugins/plugin_scopes.hpp"
#include "framework/plugins/plugins.hpp"
#include "framework/resources.hpp"

namespace orvik::framework::plugins {
namespace {

namespace fs = std::filesystem;
using base::Json;
// The error side is the text the page sees: helpers pass it up unchanged until a command hands it
// to reject_message.
template <class T>
using Result = tl::expected<T, std::string>;

// A value that is no boolean counts as `otherwise`, not as an error: {"append": 1} reads as false,
// and {"create": "no"} in write_file still means true.
bool flag(const Json& options, const char* key, bool otherwise = false) {
  const Json& value = member(options, key);
  return value.is_boolean() ? value.get<bool>() : otherwise;
}

// The options of a call: a JSON member, or the "options" header of a call with a raw body.
Json options_of(const Invocation& inv) {
  if (!inv.is_raw()) return arg(inv, "options");
  const std::string* header = inv.header("options");
  if (!header) return Json::object();
  // A header that does not parse counts as no options, so the call goes on with its defaults
  // instead of being rejected.
  auto parsed = base::parse_json(*header);
  return parsed ? *parsed : Json::object();
}

// The page's folder numbers, as its file-system API names them.
Result<fs::path> base_directory(const AppHandle& app, const Json& number) {
  const PathResolver paths = app.path();
  // These lookups return a bare path, and an empty one must not reach the join in scoped_path:
  // empty / "a.txt" is just "a.txt", which would fail later with a message that hides the cause.
  auto known = [](fs::path dir) -> Result<fs::path> {
    if (dir.empty()) return tl::unexpected(std::string("unknown path"));
    return dir;
  };
  // Anything but an unsigned number (a text, -1, 2.5) becomes 0, which has no case, so it ends in
  // the default branch, whose message still shows the value as the page sent it.
  switch (number.is_number_unsigned() ? number.get<std::uint64_t>() : 0) {
    case 2:
      return known(base::cache_home());
    case 3:
      return known(base::config_home());
    case 4:
    case 5:
      return known(base::data_home());
    case 6:
      return known(base::user_dir("DOCUMENTS"));
    case 7:
      return paths.download_dir();
    case 11:
      return paths.resource_dir();
    case 12:
      return paths.temp_dir();
    case 13:
      return paths.app_config_dir();
    case 14:
      return paths.app_data_dir();
    case 15:
      return paths.app_local_data_dir();
    case 16:
      return paths.app_cache_dir();
    case 17:
      return paths.app_log_dir();
    case 18:
      return known(base::user_dir("DESKTOP"));
    case 21:
      return paths.home_dir();
    default:
      return tl::unexpected(fmt::format("unknown base directory {}", number.dump()));
  }
}

// The text of the path argument: a member of the body, or the percent-encoded "path" header of
// a call with a raw body. A file URL stands for its path.
Result<std::string> path_text(const Invocation& inv) {
  std::string text;
  if (inv.is_raw()) {
    const std::string* header = inv.header("path");
    if (!header) return tl::unexpected(invalid_arg(inv, "path", "missing required key"));
    text = base::percent_decode(*header);
  } else {
    auto member_text = text_arg(inv, "path");
    if (!member_text) return member_text;
    text = std::move(*member_text);
  }
  if (text.starts_with("file://")) text = base::percent_decode(text.substr(7));
  return text;
}

// The path the command acts on: joined to its base folder, checked against the scopes, with
// "..", links and NUL dealt with before the check.
Result<fs::path> scoped_path(const Invocation& inv, const Json& options) {
  auto text = path_text(inv);
  if (!text) return tl::unexpected(text.error());
  auto path = base::path_from_text(*text, "path");
  if (!path) return tl::unexpected(path.error());
  const Json& base_dir = member(options, "baseDir");
  // Joining with `/` lets an absolute right side replace the left: "/data" / "a/b" is "/data/a/b",
  // but "/data" / "/etc/x" is "/etc/x". The base folder therefore confines nothing; the scope
  // check below has to judge the joined result.
  if (!base_dir.is_null()) {
    auto dir = base_directory(inv.app(), base_dir);
    if (!dir) return tl::unexpected(dir.error());
    *path = *dir / *path;
  }
  // A relative path would be taken from the program's working folder, which means nothing to
  // the page.
  if (!path->is_absolute()) return tl::unexpected("forbidden path: " + *text);
  auto scoped = path_in_fs_scope(inv.app(), &inv.admission(), *path);
  if (!scoped) return tl::unexpected("forbidden path: " + path->string());
  return scoped;
}

// Takes the error number as an argument because errno may change with the next call: read it right
// after the call that failed.
std::string failed(const fs::path& path, int err) {
  return fmt::format("failed to open file at path: {} with error: {}", path.string(),
                     base::os_error_text(err));
}

// Data to write: the raw body, a list of bytes, or (for text) a string.
Result<std::string> data_of(const Invocation& inv) {
  if (inv.is_raw()) return inv.raw();
  const Json& data = arg(inv, "data");
  // A missing member is an error rather than empty data, so a call that forgot `data` cannot empty
  // a file through write_file.
  if (data.is_null()) return tl::unexpected(invalid_arg(inv, "data", "missing required key"));
  return bytes_arg(inv, data, "data");
}

// The mask keeps the nine permission bits and setuid, setgid and sticky, and drops the file type.
// The `mode` that stat answers can thus be passed back: 33188 (octal 0100644) becomes 0644. The
// process umask still narrows the result when a file or folder is created.
mode_t mode_of(const Json& options, mode_t otherwise) {
  const Json& mode = member(options, "mode");
  return mode.is_number_unsigned() ? static_cast<mode_t>(mode.get<std::uint64_t>() & 07777)
                                   : otherwise;
}

// Open flags from the page's options (read, write, append, truncate, create, createNew). The
// path is already resolved, so its last part is no link unless one was put there since: such a
// file is not opened.
int open_flags(const Json& options) {
  const bool append = flag(options, "append");
  const bool write = flag(options, "write") || append;
  // Reading defaults to the opposite of writing, so that there is an access mode whatever the page
  // leaves out: {} opens read-only, {"write": true} write-only, and {"read": true, "append": true}
  // read-write at the end of the file.
  const bool read = flag(options, "read", !write);
  int flags = O_CLOEXEC | O_NOFOLLOW;
  flags |= read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
  if (append) flags |= O_APPEND;
  if (flag(options, "truncate")) flags |= O_TRUNC;
  // createNew wins over create. O_EXCL has the kernel do the existence test and the creation in
  // one step, so an existing file fails with EEXIST and two callers cannot both create it.
  if (flag(options, "createNew")) {
    flags |= O_CREAT | O_EXCL;
  } else if (flag(options, "create")) {
    flags |= O_CREAT;
  }
  return flags;
}

// A plain read goes through open_regular_file; an open that may write or create goes to ::open,
// which also takes the mode. The access mode is compared under O_ACCMODE because O_RDONLY is 0 on
// Linux and cannot be tested as a bit.
Result<base::UniqueFd> open_file(const fs::path& path, int flags, mode_t mode) {
  if (!(flags & O_CREAT) && (flags & O_ACCMODE) == O_RDONLY) {
    // Reading never blocks on a FIFO or a device.
    auto opened = base::open_regular_file(path.string(), flags);
    if (opened) return std::move(*opened);
    // A nonzero number is a failure of the system. Zero means that the file was refused for its
    // type, which the message below then names.
    if (opened.error().error) return tl::unexpected(failed(path, opened.error().error));
    return tl::unexpected(fmt::format("failed to open file at path: {} with error: it is a {}",
                                      path.string(), base::file_type_name(opened.error().type)));
  }
  // The mode counts only when O_CREAT makes a new file; an existing file keeps its own.
  int fd = ::open(path.c_str(), flags, mode);
  if (fd < 0) return tl::unexpected(failed(path, errno));
  return base::UniqueFd(fd);
}

// Holds the whole file in memory. The mode is 0 because nothing is created, and the descriptor
// closes on return, also after a failed read.
Result<std::string> read_all(const fs::path& path) {
  auto fd = open_file(path, O_RDONLY | O_CLOEXEC, 0);
  if (!fd) return tl::unexpected(fd.error());
  auto bytes = base::read_fd(fd->get());
  if (!bytes) return tl::unexpected(failed(path, bytes.error()));
  return std::move(*bytes);
}

// `path` serves the message alone. Nothing is rolled back on failure, so bytes written before the
// error can remain in the file.
Result<void> write_bytes(int fd, std::string_view bytes, const fs::path& path) {
  if (int err = base::write_all(fd, bytes); err != 0) {
    return tl::unexpected(fmt::format("failed to write to file at path: {} with error: {}",
                                      path.string(), base::os_error_text(err)));
  }
  return {};
}

// ---- resources: open files and line readers ----------------------------------------------

class OpenFile final : public Resource {
 public:
  // Takes ownership of the descriptor. The path is kept for error texts and is not opened again.
  OpenFile(base::UniqueFd fd, fs::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
  std::string_view type_name() const override { return "framework::plugins::fs::File"; }
  void close() override {
    // Waits for a write under way. Without the lock the descriptor could be closed in the middle
    // of it, and its number reused for another file.
    std::lock_guard lock(mu_);
    fd_ = base::UniqueFd();
  }
  Result<std::size_t> write(std::string_view bytes) {
    std::lock_guard lock(mu_);
    // A command can still hold the shared pointer after the table has closed this resource, so a
    // write may arrive when the descriptor is gone.
    if (!fd_.ok()) return tl::unexpected(std::string("the file is closed"));
    if (auto written = write_bytes(fd_.get(), bytes, path_); !written) {
      return tl::unexpected(written.error());
    }
    // write_bytes either takes everything or fails, so success means the full length.
    return bytes.size();
  }

 private:
  std::mutex mu_;
  base::UniqueFd fd_;
  fs::path path_;
};

// Keeps a copy of the text instead of an open descriptor: changes made to the file after
// read_text_file_lines are not seen, and there is nothing to release in a close().
class LineReader final : public Resource {
 public:
  explicit LineReader(std::string text) : text_(std::move(text)) {}
  std::string_view type_name() const override { return "framework::plugins::fs::LineReader"; }
  // The next line without its line end ("\n" or "\r\n"), nothing at the end.
  std::optional<std::string> next() {
    // Finding a line and moving `at_` must be one step, or two calls at once could get the same
    // line.
    std::lock_guard lock(mu_);
    if (at_ >= text_.size()) return std::nullopt;
    // For "a\r\nb" the first call finds the end at 2, cuts "a\r" to "a" and sets `at_` to 3. The
    // second finds no line end, takes 4, answers "b" and sets `at_` to 5. A final "\n" adds no
    // empty line, while an empty line in the middle is answered as "".
    std::size_t end = text_.find('\n', at_);
    if (end == std::string::npos) end = text_.size();
    std::string_view line(text_.data() + at_, end - at_);
    if (line.ends_with('\r')) line.remove_suffix(1);
    at_ = end + 1;
    // Cleaning comes after the split, which works on raw bytes: in UTF-8 the byte of "\n" does not
    // occur inside a longer character.
    return base::sanitize_utf8(line);
  }

 private:
  std::mutex mu_;
  std::string text_;
  // Offset of the next line's first byte. It can be one past the size after a last line without
  // "\n", hence the `>=` in next().
  std::size_t at_ = 0;
};

// The "rid" argument; a call with a raw body carries it in a header.
template <class T>
Result<std::shared_ptr<T>> resource(const Invocation& inv) {
  if (!inv.is_raw()) return resource_arg<T>(inv, arg(inv, "rid"));
  // Stays null when the header is missing or does not parse, and resource_arg judges it like any
  // other argument.
  Json from_header;
  if (const std::string* header = inv.header("rid")) {
    if (auto parsed = base::parse_json(*header)) from_header = std::move(*parsed);
  }
  return resource_arg<T>(inv, from_header);
}

// ---- commands ------------------------------------------------------------------------------

// Runs `body` on the checked path and answers with its result.
template <class F>
BlockingCommand on_path(F body) {
  // `body` is captured by value because the returned command outlives this call. A call is
  // answered once, here, so a body must return its result and not resolve or reject by itself.
  return [body](Invocation& inv) {
    const Json options = options_of(inv);
    auto path = scoped_path(inv, options);
    if (!path) {
      inv.reject_message(path.error());
      return;
    }
    Result<Json> result = body(inv, *path, options);
    if (result) {
      inv.resolve(*result);
    } else {
      inv.reject_message(result.error());
    }
  };
}

// The integer division drops the part below a millisecond: 5 s and 1999999 ns give 5001.
double millis(const struct timespec& t) {
  return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec / 1000000);
}

// "readonly" means that no write bit is set for anyone (0444 is, 0644 is not); it does not say
// whether this process may write. "mode" includes the file type bits. "birthtime" is null because
// struct stat has no such field.
Json stat_json(const struct stat& st) {
  return Json{{"isFile", S_ISREG(st.st_mode)},
              {"isDirectory", S_ISDIR(st.st_mode)},
              {"isSymlink", S_ISLNK(st.st_mode)},
              {"size", static_cast<std::uint64_t>(st.st_size)},
              {"mtime", millis(st.st_mtim)},
              {"atime", millis(st.st_atim)},
              {"birthtime", nullptr},
              {"readonly", (st.st_mode & 0222) == 0},
              {"fileAttributes", nullptr},
              {"dev", static_cast<std::uint64_t>(st.st_dev)},
              {"ino", static_cast<std::uint64_t>(st.st_ino)},
              {"mode", static_cast<std::uint64_t>(st.st_mode)},
              {"nlink", static_cast<std::uint64_t>(st.st_nlink)},
              {"uid", static_cast<std::uint64_t>(st.st_uid)},
              {"gid", static_cast<std::uint64_t>(st.st_gid)},
              {"rdev", static_cast<std::uint64_t>(st.st_rdev)},
              {"blksize", static_cast<std::uint64_t>(st.st_blksize)},
              {"blocks", static_cast<std::uint64_t>(st.st_blocks)}};
}

Result<Json> write_file(const Invocation& inv, const fs::path& path, const Json& options) {
  // Taken before the file is opened, since O_TRUNC empties it at the open: a bad `data` argument
  // leaves the old content untouched.
  auto data = data_of(inv);
  if (!data) return tl::unexpected(data.error());
  const bool append = flag(options, "append");
  int flags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW | (append ? O_APPEND : O_TRUNC);
  if (flag(options, "createNew")) {
    // Unlike in open_flags, create defaults to true here: a call without options makes a missing
    // file, and {"create": false} fails on one.
    flags |= O_CREAT | O_EXCL;
  } else if (flag(options, "create", true)) {
    flags |= O_CREAT;
  }
  auto fd = open_file(path, flags, mode_of(options, 0666));
  if (!fd) return tl::unexpected(fd.error());
  if (auto written = write_bytes(fd->get(), *data, path); !written) {
    return tl::unexpected(written.error());
  }
  return Json();
}

BlockingCommands fs_commands() {
  return {
      {"exists", on_path([](const Invocation&, const fs::path& path, const Json&) -> Result<Json> {
         std::error_code ec;
         // A lookup that fails, for instance in a folder that may not be searched, answers false
         // rather than an error.
         return Json(fs::exists(path, ec));
       })},
      {"mkdir",
       on_path([](const Invocation&, const fs::path& path, const Json& options) -> Result<Json> {
         const mode_t mode = mode_of(options, 0777);
         if (flag(options, "recursive")) {
           std::error_code ec;
           // Creates the parents alone, with default permissions: the page's mode applies to the
           // last folder, made by the mkdir below.
           fs::create_directories(path.parent_path(), ec);
           if (ec) {
             return tl::unexpected(
                 fmt::format("failed to create directory at path: {} with error: "
                             "{}",
                             path.string(), ec.message()));
           }
           // With "recursive" an existing folder is a success, so the call can be repeated; a file
           // of that name still fails. Without "recursive" an existing folder is an error.
           if (::mkdir(path.c_str(), mode) != 0 && !(errno == EEXIST && fs::is_directory(path))) {
             return tl::unexpected(
                 fmt::format("failed to create directory at path: {} with error: {}", path.string(),
                             base::os_error_text(errno)));
           }
         } else if (::mkdir(path.c_str(), mode) != 0) {
           return tl::unexpected(
               fmt::format("failed to create directory at path: {} with error: {}", path.string(),
                           base::os_error_text(errno)));
         }
         return Json();
       })},
      {"read_dir",
       on_path([](const Invocation&, const fs::path& path, const Json&) -> Result<Json> {
         std::error_code ec;
         fs::directory_iterator it(path, ec);
         if (ec) {
           return tl::unexpected(fmt::format("failed to read directory at path: {} with error: {}",
                                             path.string(), ec.message()));
         }
         Json entries = Json::array();
         for (; it != fs::directory_iterator(); it.increment(ec)) {
           if (ec) break;
           // Kept apart from `ec`, so that an entry whose type cannot be read, perhaps deleted
           // meanwhile, does not end the listing.
           std::error_code type_ec;
           // is_directory and is_regular_file follow links, so without the `!link` tests a link to
           // a folder would count as both. A FIFO or socket has all three members false.
           const bool link = it->is_symlink(type_ec);
           entries.push_back(Json{{"name", base::sanitize_utf8(it->path().filename().string())},
                                  {"isDirectory", !link && it->is_directory(type_ec)},
                                  {"isFile", !link && it->is_regular_file(type_ec)},
                                  {"isSymlink", link}});
         }
         return entries;
       })},
      {"read_file",
       on_path([](const Invocation&, const fs::path& path, const Json&) -> Result<Json> {
         auto bytes = read_all(path);
         if (!bytes) return tl::unexpected(bytes.error());
         return byte_list(*bytes);
       })},
      {"read_text_file",
       on_path([](const Invocation&, const fs::path& path, const Json&) -> Result<Json> {
         auto bytes = read_all(path);
         if (!bytes) return tl::unexpected(bytes.error());
         // The cleaning can change bytes that are not valid UTF-8; read_file answers the content
         // without this step.
         return Json(base::sanitize_utf8(*bytes));
       })},
      {"read_text_file_lines",
       on_path([](const Invocation& inv, const fs::path& path, const Json&) -> Result<Json> {
         auto bytes = read_all(path);
         if (!bytes) return tl::unexpected(bytes.error());
         auto table = webview_resources(inv);
         if (!table) return tl::unexpected(table.error());
         // The page gets the resource number, to pass as "rid" to read_text_file_lines_next. The
         // file has been read by now, so an unreadable one leaves nothing in the table.
         return Json((*table)->add(std::make_shared<LineReader>(std::move(*bytes))));
       })},
      {"stat", on_path([](const Invocation&, const fs::path& path, const Json&) -> Result<Json> {
         struct stat st {};
         if (::stat(path.c_str(), &st) != 0) {
           return tl::unexpected(fmt::format("failed to get metadata of path: {} with error: {}",
                                             path.string(), base::os_error_text(errno)));
         }
         return stat_json(st);
       })},
      {"open", on_path([](const Invocation& inv, const fs::path& path,
                          const Json& options) -> Result<Json> {
         auto fd = open_file(path, open_flags(options), mode_of(options, 0666));
         if (!fd) return tl::unexpected(fd.error());
         // If there is no table, `fd` closes the file as it goes out of scope; one created by this
         // call stays on disk.
         auto table = webview_resources(inv);
         if (!table) return tl::unexpected(table.error());
         return Json((*table)->add(std::make_shared<OpenFile>(std::move(*fd), path)));
       })},
      {"write_file", on_path(write_file)},
      {"write_text_file", on_path(write_file)},
      {"write",
       [](Invocation& inv) {
         // No path and no scope check here: the check was made by "open", and the resource number
         // stands for its outcome.
         auto file = resource<OpenFile>(inv);
         // Carries the error of a bad "rid" into `data`, so one test covers both failures and
         // `*file` below is reached only with a file.
         auto data = file ? data_of(inv) : Result<std::string>(tl::unexpected(file.error()));
         if (!data) {
           inv.reject_message(data.error());
           return;
         }
         answer(inv, (*file)->write(*data));
       }},
      {"read_text_file_lines_next",
       [](Invocation& inv) {
         auto reader = resource<LineReader>(inv);
         if (!reader) {
           inv.reject_message(reader.error());
           return;
         }
         auto line = (*reader)->next();
         // The end is answered as null, which the page can tell from an empty line, answered as
         // "".
         inv.resolve(line ? Json(*line) : Json());
       }},
  };
}

}  // namespace

std::unique_ptr<Plugin> fs_plugin() { return blocking_plugin("fs", fs_commands()); }

}  // namespace orvik::framework::plugins
