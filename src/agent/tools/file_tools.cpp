/*
 * Gives the agent four workspace tools: read a window of a file, write a file, replace an exact
 * string, and list a folder. Each tool copies its arguments into a closure handed to
 * run_tool_work; the closure resolves the requested path through the workspace guard, opens the
 * result, and compares the place the descriptor really points to with the workspace root again.
 * Writes and edits share one atomic replacement routine, and an edit reads and changes the whole
 * text in memory before that routine runs. Reading goes through a byte source, so the window logic
 * works alike on a descriptor and on a string. Failures travel as ready-made texts in the error
 * side of the result, while the low-level readers report bare errno values that their callers turn
 * into text.
 */
#include "agent/tools/file_tools.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <limits>
#include <memory>
#include <system_error>
#include <vector>

#include "agent/common/shown_names.hpp"
#include "agent/tools/blocking_work.hpp"
#include "agent/tools/tool_conventions.hpp"
#include "agent/tools/workspace.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/path_bytes.hpp"
#include "base/text.hpp"

namespace orvik::agent::tools {

namespace {

using base::Json;
using engine::ToolContext;
using engine::ToolOutcome;

// The sniffing loop stops once it holds at least this many bytes, so it may hold a whole larger
// read; only a NUL before this position marks the file as binary.
constexpr std::size_t kSniffBytes = 4096;
// A double because it is compared with the limit argument, which arrives as a JSON number and may
// be fractional, negative or NaN.
constexpr double kMaxLines = 2000;
// Counted in UTF-16 units, not bytes; the truncation mark is added on top of it.
constexpr std::size_t kLineCut = 2000;
// UTF-16 units for all numbered lines together, each counted with its number column and one line
// feed.
constexpr std::size_t kOutputBudget = 25000;
// Every UTF-16 unit takes at most four bytes, so this many bytes of a line always hold more
// than kLineCut units plus the tail that a cut in the middle of a character spoils.
constexpr std::size_t kLineKeep = (kLineCut + 2) * 4;
// Applied after sorting, so what is left out is the end of the sorted list and not whatever the
// file system happened to return last.
constexpr std::size_t kMaxEntries = 500;

constexpr std::string_view kPathDescription =
    "Path to the file inside the selected workspace, relative to the working directory.";

// ---------------------------------------------------------------------------------------------
// Files opened for a tool, checked once more after opening: the guard looked at the path, but a
// file can be replaced by a link between that look and the open.

std::string proc_fd_path(int fd) { return fmt::format("/proc/self/fd/{}", fd); }

// Where an open descriptor really is; nullopt when /proc cannot tell.
std::optional<std::string> opened_path(int fd) {
  // readlink writes no terminator, so the text is built from the returned count and not from the
  // buffer as a C string.
  std::array<char, PATH_MAX + 1> buf{};
  const ssize_t n = ::readlink(proc_fd_path(fd).c_str(), buf.data(), PATH_MAX);
  // Descriptors without a path, such as pipes and sockets, read as "pipe:[...]" or "socket:[...]";
  // the leading slash tells a real location from those.
  if (n <= 0 || buf[0] != '/') return std::nullopt;
  // Invalid bytes are replaced here, so the result is fit for comparing and showing but may not
  // name the same file when opened again.
  return base::sanitize_utf8(std::string_view(buf.data(), static_cast<std::size_t>(n)));
}

std::string requested_path(const Json& args, std::string_view fallback = {}) {
  // The path as the caller wrote it, used in refusal texts; opening works on the resolved path
  // instead. An argument of nothing but white space counts as missing and gives the fallback.
  std::string requested = trim_white(text_argument(args, "path"));
  return requested.empty() ? std::string(fallback) : requested;
}

tl::expected<void, std::string> check_opened(int fd, const std::string& real_root,
                                             const std::string& requested) {
  const auto where = opened_path(fd);
  if (!where) return {};
  // The kernel reports the location with all links resolved, so the root must be the real root
  // too; a root that still contains a link would make files inside it look outside.
  if (!path_is_within(real_root, *where)) {
    return tl::unexpected(std::string(kSymlinkEscapeText) + requested);
  }
  // Checked again on the real location, because a harmless-looking name inside the workspace may
  // be a link to a credential file that is also inside it.
  if (is_denied_path(*where)) return tl::unexpected(std::string(kCredentialText) + requested);
  return {};
}

// Opens an existing regular file of the workspace for reading; failures as the tool reports
// them. A named pipe, a socket or a device is refused without being opened, so nothing blocks.
tl::expected<base::UniqueFd, std::string> open_checked(const std::string& resolved, int flags,
                                                       const std::string& real_root,
                                                       const std::string& requested,
                                                       std::string_view operation) {
  // The error carries both an errno value and a file type, so the refusal text can tell a failed
  // open from a file of the wrong kind.
  auto fd = base::open_regular_file(resolved, flags);
  if (!fd) {
    return tl::unexpected(
        open_refusal_text(fd.error().error, fd.error().type, operation, resolved));
  }
  if (auto ok = check_opened(fd->get(), real_root, requested); !ok) {
    return tl::unexpected(ok.error());
  }
  // Ownership of the descriptor moves to the caller; on the refusal path above it is closed when
  // fd goes out of scope.
  return std::move(*fd);
}

// Reads from the descriptor's current position to the end, so it expects a freshly opened one. The
// error is the plain errno value; bytes read before a failure are dropped.
tl::expected<std::string, int> read_all(int fd) {
  std::string out;
  std::array<char, 65536> buf;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // A signal that interrupts the read is no failure: the same read is simply tried again.
      if (errno == EINTR) continue;
      return tl::unexpected(errno);
    }
    if (n == 0) return out;
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
}

// The errno at the end of base's error texts ("... (os error 2)"), 0 when there is none.
int trailing_os_error(std::string_view text) {
  constexpr std::string_view kMark = "(os error ";
  // The last mark counts, because the text before it may quote a path that contains the same
  // words.
  const std::size_t at = text.rfind(kMark);
  if (at == std::string_view::npos) return 0;
  int value = 0;
  // Stops at the first character that is not a digit: for "(os error 13)" the value goes 1, then 1
  // * 10 + 3 = 13, and the closing bracket ends the loop.
  for (std::size_t i = at + kMark.size(); i < text.size() && text[i] >= '0' && text[i] <= '9';
       ++i) {
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// Replaces the file at `resolved` atomically, keeping its mode. The folder is pinned by a
// descriptor whose real location is checked, and the write goes through that descriptor, so a
// folder swapped for a link after the guard's look cannot send the bytes outside the workspace.
// A link at the target that stays inside is followed to the file it names (its content is what
// changes); a link that leads out, or dangles, is refused.
tl::expected<void, std::string> write_in_workspace(const std::string& resolved,
                                                   std::string_view bytes,
                                                   const std::string& real_root,
                                                   const std::string& requested) {
  const auto escape = [&] { return tl::unexpected(std::string(kSymlinkEscapeText) + requested); };
  std::string target = resolved;
  // realpath below resolves a whole chain of links at once, so normally the second round already
  // finds no link. More rounds are needed only if links are put in place meanwhile, and the limit
  // keeps such a race from running on forever.
  for (int hops = 0; hops < 40; ++hops) {
    const std::string parent = base::parent_directory_bytes(target);
    // Skips the slash between folder and name: "/ws/a.txt" with parent "/ws" is cut at 4 and gives
    // "a.txt". A parent that itself ends in a slash, such as "/", already includes it, so nothing
    // is added.
    const std::string name =
        target.substr(parent.size() + (parent.empty() || parent.back() != '/' ? 1 : 0));
    // O_PATH only pins the folder and does not need read permission on it; O_DIRECTORY makes
    // anything but a folder fail here. The descriptor must live until the write is done, since the
    // pinned path goes through its number.
    base::UniqueFd dir(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return tl::unexpected(node_style_io_error(errno, "open", resolved));
    const auto where = opened_path(dir.get());
    // Where /proc gives no answer, the resolved path stands in for the descriptor's location, and
    // the pinned path below is then built from that path too.
    const std::string real_parent = where ? *where : real_path(parent).value_or(parent);
    if (!path_is_within(real_root, real_parent)) return escape();
    // With descriptor 7 and name "a.txt" this is "/proc/self/fd/7/a.txt", which stays in the
    // opened folder even if that folder is renamed or replaced.
    const std::string pinned =
        where ? proc_fd_path(dir.get()) + "/" + name : real_parent + "/" + name;

    struct stat st {};
    // lstat looks at the link itself and not at its target. If it fails, usually because there is
    // no such file yet, the code goes on and a new file is created.
    if (::lstat(pinned.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      // The bytes as they are: the next round opens what the link names.
      std::unique_ptr<char, decltype(&::free)> next(::realpath(pinned.c_str(), nullptr), &::free);
      // realpath returns null for a dangling link. The comparison uses a sanitized copy while
      // target keeps the raw bytes, so names that are not valid UTF-8 can still be opened.
      if (!next || !path_is_within(real_root, base::sanitize_utf8(next.get()))) return escape();
      target = next.get();
      continue;
    }
    // Normalized before the comparison, so that a name such as ".." is judged by the place it
    // leads to and not by its spelling.
    const std::string real_target = base::normalize_path(real_parent + "/" + name);
    if (!path_is_within(real_root, real_target)) return escape();
    if (is_denied_path(real_target)) {
      return tl::unexpected(std::string(kCredentialText) + requested);
    }
    // Looked at once more just before the write. A missing target passes, because that is how new
    // files come about.
    if (::lstat(pinned.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      // A named pipe, socket or device is never replaced by a file of ours either.
      return tl::unexpected(open_refusal_text(0, st.st_mode & S_IFMT, "open", resolved));
    }
    // The write reports its failure as text only, so the errno is picked out of that text to give
    // the same wording as the other failures; without one, the text itself is shown with the path.
    auto written = base::atomic_write(pinned, bytes);
    if (!written) {
      const int err = trailing_os_error(written.error());
      if (err != 0) return tl::unexpected(node_style_io_error(err, "open", resolved));
      return tl::unexpected(
          fmt::format("{}, open '{}'", written.error(), common::shown_path(resolved)));
    }
    return {};
  }
  // Reached only when every round found another link; reported like the kernel's own error for too
  // many links.
  return tl::unexpected(node_style_io_error(ELOOP, "open", resolved));
}

// ---------------------------------------------------------------------------------------------
// Reading windows.

class StringSource : public ByteSource {
 public:
  // Only a view is kept, so the bytes must outlive the source.
  explicit StringSource(std::string_view bytes) : bytes_(bytes) {}
  // Hands out everything in one piece and then an empty piece, which is how a source signals its
  // end. Neither this nor rewind can fail.
  tl::expected<std::string_view, int> next() override {
    if (done_) return std::string_view();
    done_ = true;
    return bytes_;
  }
  bool rewind() override {
    done_ = false;
    return true;
  }

 private:
  std::string_view bytes_;
  bool done_ = false;
};

// Borrows the descriptor and does not close it. A returned piece points into the internal buffer
// and is valid only until the next call, so a caller must copy what it wants to keep.
class FdSource : public ByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  tl::expected<std::string_view, int> next() override {
    for (;;) {
      const ssize_t n = ::read(fd_, buf_.data(), buf_.size());
      if (n >= 0) return std::string_view(buf_.data(), static_cast<std::size_t>(n));
      if (errno != EINTR) return tl::unexpected(errno);
    }
  }
  // Fails on descriptors that cannot seek, in which case a second pass over the bytes is
  // impossible.
  bool rewind() override { return ::lseek(fd_, 0, SEEK_SET) == 0; }

 private:
  int fd_;
  std::array<char, 65536> buf_;
};

// A slice bound as an array slice reads it; `n` is only needed for bounds below zero.
std::uint64_t slice_index(double v, std::uint64_t n) {
  // NaN counts as zero, as it does in a JavaScript array slice. It must be caught first, because
  // the comparisons below are all false for NaN and the cast at the end would be undefined.
  if (std::isnan(v)) return 0;
  v = std::trunc(v);
  // Counts back from the end: with n = 10, -3 becomes 7, and -12 stops at 0.
  if (v < 0) v = std::max(static_cast<double>(n) + v, 0.0);
  // Compared as doubles before the cast, because converting a value that does not fit the integer
  // type is undefined; infinity ends here too.
  if (v >= static_cast<double>(n)) return n;
  return static_cast<std::uint64_t>(v);
}

// ---------------------------------------------------------------------------------------------
// Entry names.

struct NameKey {
  // The rank that decides first: 0 for punctuation and everything else, 1 for numeric characters,
  // 2 for letters.
  int cls;
  std::string folded;
};

// A file name prepared for comparison: one key per character, plus one mark per character telling
// upper case from the rest. The marks are used only when all keys are equal.
struct SortedName {
  std::vector<NameKey> keys;
  std::string marks;
};

// Walks the name by code point. Keys and marks grow together, so both hold one entry per character
// even where lowering turns a character into several.
SortedName name_keys(std::string_view raw) {
  const std::string name = base::sanitize_utf8(raw);
  SortedName out;
  const auto* s = reinterpret_cast<const uint8_t*>(name.data());
  const int32_t len = static_cast<int32_t>(name.size());
  int32_t i = 0;
  while (i < len) {
    UChar32 c;
    U8_NEXT(s, i, len, c);
    if (c < 0) c = 0xFFFD;
    const bool ascii_letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    int cls = 0;
    // Letters are tested before numbers, so a character that is both, such as the Roman numeral
    // U+2167, ranks as a letter.
    if (ascii_letter || u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) {
      cls = 2;
    } else if ((c >= '0' && c <= '9') ||
               u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE) {
      cls = 1;
    }
    // Lowered under the root locale so the order does not depend on the user's language; a Turkish
    // locale, for instance, would lower "I" differently.
    icu::UnicodeString one(c);
    one.toLower(icu::Locale::getRoot());
    std::string folded;
    one.toUTF8String(folded);
    out.keys.push_back({cls, std::move(folded)});
    const bool upper = (c >= 'A' && c <= 'Z') || u_hasBinaryProperty(c, UCHAR_UPPERCASE);
    out.marks.push_back(upper ? '\1' : '\0');
  }
  return out;
}

// Compares character by character, first by class and then by lowered text, so "_x" comes before
// "1x" and that before "ax". Digits are not read as numbers: "a10" comes before "a2", because "1"
// is less than "2" at the second character.
int compare_keys(const SortedName& a, const SortedName& b) {
  const std::size_t n = std::min(a.keys.size(), b.keys.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a.keys[i].cls != b.keys[i].cls) return a.keys[i].cls < b.keys[i].cls ? -1 : 1;
    if (int c = a.keys[i].folded.compare(b.keys[i].folded); c != 0) return c < 0 ? -1 : 1;
  }
  // When one name is the beginning of the other, the shorter comes first.
  if (a.keys.size() != b.keys.size()) return a.keys.size() < b.keys.size() ? -1 : 1;
  // Case only breaks ties, and lower case wins: "readme" comes before "README", but both stay next
  // to each other in the list.
  if (int c = a.marks.compare(b.marks); c != 0) return c < 0 ? -1 : 1;
  return 0;
}

// Takes over the descriptor of an opened folder; `path` serves only for the error text. Names are
// collected and sorted first, and sizes are looked up only for the entries that are shown.
tl::expected<std::string, std::string> list_open_directory(base::UniqueFd dir_fd,
                                                           const std::string& path) {
  DIR* dir = ::fdopendir(dir_fd.get());
  if (dir == nullptr) return tl::unexpected(node_style_io_error(errno, "scandir", path));
  // After a successful fdopendir the stream owns the descriptor and closedir closes it, so it must
  // be released here or it would be closed twice. On the failure path above, dir_fd still owns it.
  dir_fd.release();
  struct Entry {
    std::string raw;
    bool is_folder;
    SortedName key;
  };
  std::vector<Entry> entries;
  const int fd = ::dirfd(dir);
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (e == nullptr) break;
    const std::string_view raw = e->d_name;
    if (raw == "." || raw == "..") continue;
    // A link to a folder has its own type, so it is not listed as a folder and gets no slash.
    bool folder = e->d_type == DT_DIR;
    // Some file systems do not fill in the type, so it is looked up without following links, to
    // match what d_type would say. An entry that vanished meanwhile is left out.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      folder = S_ISDIR(st.st_mode);
    }
    // The keys are computed once per entry here, so the sort does not have to fold both names
    // again at every comparison.
    entries.push_back({std::string(raw), folder, name_keys(raw)});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    // Folders come before all other entries, whatever their names.
    if (a.is_folder != b.is_folder) return a.is_folder;
    return compare_keys(a.key, b.key) < 0;
  });
  std::string body;
  const std::size_t shown = std::min(entries.size(), kMaxEntries);
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) body += '\n';
    const Entry& e = entries[i];
    body += common::shown_name(e.raw);
    if (e.is_folder) {
      body += '/';
      continue;
    }
    struct stat st {};
    // This lookup follows links, so a link shows the size of what it names; when the lookup fails,
    // as for a dangling link, the name stands alone. It works relative to the open folder, which
    // is why the stream is closed only after the loop.
    if (::fstatat(fd, e.raw.c_str(), &st, 0) == 0) body += fmt::format(" ({} bytes)", st.st_size);
  }
  ::closedir(dir);
  if (entries.empty()) body = "(empty directory)";
  // With 502 entries, 500 are listed and the note says 2 more.
  if (entries.size() > kMaxEntries) {
    body += fmt::format("\n[{} more entries not shown]", entries.size() - kMaxEntries);
  }
  return body;
}

// ---------------------------------------------------------------------------------------------
// The tools.

std::optional<std::string> guard_refusal(const tl::expected<std::string, std::string>& resolved) {
  // Only the error matters here; the resolved path is dropped, and the actual run resolves the
  // path again for itself.
  if (resolved) return std::nullopt;
  return resolved.error();
}

Json path_property_schema() { return Json{{"description", kPathDescription}, {"type", "string"}}; }

class ReadFileTool final : public engine::Tool {
 public:
  std::string name() const override { return std::string(kReadFileName); }
  std::string description() const override {
    return "Read a file from the filesystem. Returns numbered lines. Reads up to 2000 lines or "
           "about 25,000 characters per call; when more remain, the result ends with the offset "
           "to continue from.";
  }
  std::shared_ptr<const Json> parameters() const override {
    // Built on first use and then shared by all callers; initialization of a local static is
    // thread-safe, and the value is const.
    static const auto schema = std::make_shared<const Json>(Json{
        {"properties",
         {{"path", path_property_schema()},
          {"offset",
           {{"description", "1-based line number to start reading from."}, {"type", "number"}}},
          {"limit", {{"description", "Maximum number of lines to read."}, {"type", "number"}}}}},
        {"required", Json::array({"path"})},
        {"type", "object"}});
    return schema;
  }
  bool is_read_only() const override { return true; }
  tl::expected<std::string, std::string> label(const Json& args) const override {
    return path_label(args);
  }
  boost::asio::awaitable<ToolOutcome> execute(const Json& args, ToolContext& ctx) const override {
    // The closure owns copies of the arguments and folders, so it does not depend on the lifetime
    // of args or ctx while it runs.
    auto work = [args = args, cwd = ctx.cwd, root = ctx.workspace_root]() -> ToolOutcome {
      auto resolved = resolve_workspace_path(text_argument(args, "path"), cwd, root, {});
      if (!resolved) return tl::unexpected(resolved.error());
      return read_file_window(*resolved, root, requested_path(args), args);
    };
    co_return co_await run_tool_work(std::move(work));
  }
};

class WriteFileTool final : public engine::Tool {
 public:
  std::string name() const override { return std::string(kWriteFileName); }
  std::string description() const override {
    return "Write a file to the filesystem, creating parent directories as needed. Overwrites "
           "existing content. For partial changes to an existing file prefer edit_file.";
  }
  std::shared_ptr<const Json> parameters() const override {
    static const auto schema = std::make_shared<const Json>(
        Json{{"properties",
              {{"path", path_property_schema()},
               {"content", {{"description", "Full file content to write."}, {"type", "string"}}}}},
             {"required", Json::array({"path", "content"})},
             {"type", "object"}});
    return schema;
  }
  bool is_read_only() const override { return false; }
  tl::expected<std::string, std::string> label(const Json& args) const override {
    return path_label(args);
  }
  boost::asio::awaitable<ToolOutcome> execute(const Json& args, ToolContext& ctx) const override {
    auto work = [args = args, cwd = ctx.cwd, root = ctx.workspace_root] {
      return run(args, cwd, root);
    };
    co_return co_await run_tool_work(std::move(work));
  }
  // Uses the same resolve function as run, so the answer given beforehand and the check during the
  // run follow the same options.
  std::optional<std::string> refusal(const Json& args, const ToolContext& ctx) const override {
    return guard_refusal(resolve(args, ctx.cwd, ctx.workspace_root));
  }

 private:
  static tl::expected<std::string, std::string> resolve(const Json& args, const std::string& cwd,
                                                        const std::string& root) {
    return resolve_workspace_path(text_argument(args, "path"), cwd, root, {std::nullopt, true});
  }
  static ToolOutcome run(const Json& args, const std::string& cwd, const std::string& root) {
    auto resolved = resolve(args, cwd, root);
    if (!resolved) return tl::unexpected(resolved.error());
    const std::string content = text_argument(args, "content");
    const std::string parent = base::parent_directory_bytes(*resolved);
    std::error_code ec;
    // The error_code form reports failures instead of throwing, and folders that already exist are
    // no error. This must come before the write, which opens the parent folder and fails if it is
    // missing.
    std::filesystem::create_directories(parent, ec);
    if (ec) return tl::unexpected(node_style_io_error(ec.value(), "mkdir", parent));
    auto written =
        write_in_workspace(*resolved, content, real_workspace_root(root), requested_path(args));
    if (!written) return tl::unexpected(written.error());
    // The count is bytes of UTF-8, not characters.
    return fmt::format("Wrote {} bytes to {}", content.size(), common::shown_path(*resolved));
  }
};

class EditFileTool final : public engine::Tool {
 public:
  std::string name() const override { return std::string(kEditFileName); }
  std::string description() const override {
    return "Replace an exact string in a file. old_string must match the file content exactly "
           "(including whitespace) and must be unique unless replace_all is true. Read the file "
           "first.";
  }
  std::shared_ptr<const Json> parameters() const override {
    static const auto schema = std::make_shared<const Json>(Json{
        {"properties",
         {{"path", path_property_schema()},
          {"old_string", {{"description", "Exact text to replace."}, {"type", "string"}}},
          {"new_string", {{"description", "Replacement text."}, {"type", "string"}}},
          {"replace_all",
           {{"description", "Replace every occurrence (default false)."}, {"type", "boolean"}}}}},
        {"required", Json::array({"path", "old_string", "new_string"})},
        {"type", "object"}});
    return schema;
  }
  bool is_read_only() const override { return false; }
  tl::expected<std::string, std::string> label(const Json& args) const override {
    return path_label(args);
  }
  boost::asio::awaitable<ToolOutcome> execute(const Json& args, ToolContext& ctx) const override {
    auto work = [args = args, cwd = ctx.cwd, root = ctx.workspace_root] {
      return run(args, cwd, root);
    };
    co_return co_await run_tool_work(std::move(work));
  }
  std::optional<std::string> refusal(const Json& args, const ToolContext& ctx) const override {
    return guard_refusal(resolve(args, ctx.cwd, ctx.workspace_root));
  }

 private:
  static tl::expected<std::string, std::string> resolve(const Json& args, const std::string& cwd,
                                                        const std::string& root) {
    return resolve_workspace_path(text_argument(args, "path"), cwd, root, {});
  }
  static ToolOutcome run(const Json& args, const std::string& cwd, const std::string& root) {
    auto resolved = resolve(args, cwd, root);
    if (!resolved) return tl::unexpected(resolved.error());
    const std::string real_root = real_workspace_root(root);
    const std::string requested = requested_path(args);
    std::string text;
    {
      // The inner scope closes the descriptor before the file is replaced; only the text outlives
      // it.
      auto fd = open_checked(*resolved, O_RDONLY, real_root, requested, "open");
      if (!fd) return tl::unexpected(fd.error());
      auto bytes = read_all(fd->get());
      if (!bytes) return tl::unexpected(node_style_io_error(bytes.error(), "open", *resolved));
      text = std::move(*bytes);
    }
    // The edit is worked out completely in memory, so a text that is missing or not unique is
    // refused with the file untouched.
    auto edited = apply_edit(text, text_argument(args, "old_string"),
                             text_argument(args, "new_string"), bool_argument(args, "replace_all"));
    if (!edited) return tl::unexpected(edited.error());
    // The write does its own location checks, since the path may have changed after the file was
    // read.
    auto written = write_in_workspace(*resolved, edited->text, real_root, requested);
    if (!written) return tl::unexpected(written.error());
    return fmt::format("Replaced {} occurrence(s) in {}", edited->count,
                       common::shown_path(*resolved));
  }
};

class ListDirTool final : public engine::Tool {
 public:
  std::string name() const override { return std::string(kListDirName); }
  std::string description() const override {
    return "List the entries of a directory. Directories are suffixed with \"/\".";
  }
  std::shared_ptr<const Json> parameters() const override {
    static const auto schema = std::make_shared<const Json>(
        Json{{"properties",
              {{"path",
                {{"description", "Directory path (default: current working directory)."},
                 {"type", "string"}}}}},
             {"type", "object"}});
    return schema;
  }
  bool is_read_only() const override { return true; }
  tl::expected<std::string, std::string> label(const Json& args) const override {
    // A missing or null path is labelled as the current folder, matching the default used when the
    // tool runs.
    if (!args.is_object() || !args.contains("path") || args["path"].is_null()) return ".";
    return text_argument(args, "path");
  }
  boost::asio::awaitable<ToolOutcome> execute(const Json& args, ToolContext& ctx) const override {
    auto work = [args = args, cwd = ctx.cwd, root = ctx.workspace_root]() -> ToolOutcome {
      auto resolved = resolve_workspace_path(text_argument(args, "path"), cwd, root, {".", false});
      if (!resolved) return tl::unexpected(resolved.error());
      const std::string& path = *resolved;
      const std::string real_root = real_workspace_root(root);
      // The same "." default as in the path resolution, so a refusal names a folder even when no
      // path was given.
      const std::string requested = requested_path(args, ".");
      // O_DIRECTORY: anything but a folder fails at once, a named pipe included.
      base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
      if (fd.get() < 0) return tl::unexpected(node_style_io_error(errno, "scandir", path));
      if (auto ok = check_opened(fd.get(), real_root, requested); !ok) {
        return tl::unexpected(ok.error());
      }
      return list_open_directory(base::UniqueFd(fd.release()), path);
    };
    co_return co_await run_tool_work(std::move(work));
  }
};

}  // namespace

// ---------------------------------------------------------------------------------------------

engine::ToolOutcome read_file_window(const std::string& path, const std::string& workspace_root,
                                     const std::string& requested, const Json& args) {
  auto fd = open_checked(path, O_RDONLY, real_workspace_root(workspace_root), requested, "open");
  if (!fd) return tl::unexpected(fd.error());
  struct stat st {};
  const bool have_stat = ::fstat(fd->get(), &st) == 0;
  // The source only borrows the descriptor, so fd has to stay alive until rendering is done.
  FdSource source(fd->get());
  // Without a size from the file system the bytes seen stand in; only the binary notice shows
  // it, and that looks at the first 4096 bytes only.
  const std::uint64_t size =
      have_stat && S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
  auto text = render_file_lines(source, size, args);
  if (!text) return tl::unexpected(node_style_io_error(text.error(), "open", path));
  return *text;
}

tl::expected<void, std::string> replace_file_in_workspace(const std::string& resolved,
                                                          std::string_view bytes,
                                                          const std::string& workspace_root,
                                                          const std::string& requested) {
  return write_in_workspace(resolved, bytes, real_workspace_root(workspace_root), requested);
}

std::string line_number_text(double value) {
  // JSON has no numbers for NaN and the infinities, so they are written out here before the value
  // becomes JSON.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  return base::format_number(Json(value));
}

// Works in up to three steps: read the head and test for binary data, count the lines if the end
// of the window is given from the back, then walk all bytes and keep only the lines in the window.
// Long lines are kept only in part, so a huge file read from a descriptor does not have to fit in
// memory. The error is an errno value.
tl::expected<std::string, int> render_file_lines(ByteSource& source, std::uint64_t size,
                                                 const Json& args) {
  // The first 4096 bytes decide whether the file is text at all.
  std::string head;
  // Remembers that the source already reported its end during sniffing, so the walk below does not
  // ask it again.
  bool ended = false;
  while (head.size() < kSniffBytes) {
    auto piece = source.next();
    if (!piece) return tl::unexpected(piece.error());
    if (piece->empty()) {
      ended = true;
      break;
    }
    head.append(*piece);
  }
  // find gives npos when there is no NUL, and npos is the largest value, so this one comparison
  // covers both "none" and "too far back".
  if (head.find('\0') < kSniffBytes) {
    return fmt::format("[binary file, {} bytes \u2014 not shown]",
                       std::max<std::uint64_t>(size, head.size()));
  }

  const double o = number_argument(args, "offset", 1);
  const double m = number_argument(args, "limit", kMaxLines);
  const double f = std::isnan(o) ? o : std::max(o, 1.0);
  const double s = f - 1;
  const double e = s + (std::isnan(m) ? m : std::min(m, kMaxLines));

  // Walks the file piece by piece from its first byte: `head`, then the rest of the source.
  bool head_consumed = false;
  // Returns 0 at the end of the source or the errno of a failed read. The head is handed out only
  // once, so a walk after a rewind starts with the source itself.
  auto for_each_piece = [&](auto&& on_piece) -> int {
    if (!head_consumed) {
      head_consumed = true;
      on_piece(std::string_view(head));
      if (ended) return 0;
    }
    for (;;) {
      auto piece = source.next();
      if (!piece) return piece.error();
      if (piece->empty()) return 0;
      on_piece(*piece);
    }
  };

  constexpr auto kUnbounded = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t n = kUnbounded;  // known only after a counting pass
  // Only a negative end needs the number of lines: offset 1 and limit -3 give e = -3, which on ten
  // lines becomes 7 and leaves out the last three. All other windows are found in a single pass.
  if (!std::isnan(e) && e < 0) {
    std::uint64_t newlines = 0;
    const int err = for_each_piece([&](std::string_view p) {
      newlines += static_cast<std::uint64_t>(std::count(p.begin(), p.end(), '\n'));
    });
    if (err != 0) return tl::unexpected(err);
    // A source that cannot go back has already spent its bytes on the counting, so the call fails
    // with the errno that seeking on a pipe gives.
    if (!source.rewind()) return tl::unexpected(ESPIPE);
    head_consumed = true;  // the rewound source starts at the first byte again
    ended = false;
    // One more than the line feeds, because the text after the last one counts as a line; "a\nb\n"
    // has three. The main pass counts the same way.
    n = newlines + 1;
  }
  const std::uint64_t s_idx = slice_index(s, n);
  const std::uint64_t e_idx = slice_index(e, n);

  std::vector<std::string> taken;
  std::size_t total = 0;
  // Set once the budget is used up. The walk still goes on to the end of the file, because the
  // note about remaining lines needs the full count.
  bool stopped = false;
  std::uint64_t line = 0;
  std::string current;
  auto in_window = [&] { return !stopped && line >= s_idx && line < e_idx; };
  auto finish_line = [&] {
    if (in_window()) {
      std::string text = base::sanitize_utf8(current);
      // The cut is made on the sanitized text, since replacing invalid bytes can change its
      // length.
      if (base::utf16_len(text) > kLineCut) {
        text = std::string(base::truncate_utf16(text, kLineCut)) + "\u2026 [line truncated]";
      }
      // Taken lines follow each other without gaps, so the number comes from how many were taken
      // before; it starts at the offset as the caller gave it.
      const double number = f + static_cast<double>(taken.size());
      std::string entry = fmt::format("{:>6}\t{}", line_number_text(number), text);
      const std::size_t len = base::utf16_len(entry);
      // The first line is exempt from the budget, so a call with lines in its window returns at
      // least one and the next offset moves forward. After the first line that does not fit,
      // shorter ones are not taken either, which keeps the output free of gaps.
      if (!taken.empty() && total + len + 1 > kOutputBudget) {
        stopped = true;
      } else {
        total += len + 1;
        taken.push_back(std::move(entry));
      }
    }
    // Runs for lines outside the window too, because `line` has to count every line of the file.
    current.clear();
    ++line;
  };
  const int err = for_each_piece([&](std::string_view p) {
    std::size_t pos = 0;
    // A piece may end in the middle of a line: with "a\nbc" and then "d\n", "bc" stays in
    // `current` until the second piece completes "bcd". When a piece ends with a line feed, pos
    // equals its size and the last round finds nothing.
    while (pos <= p.size()) {
      const void* hit = std::memchr(p.data() + pos, '\n', p.size() - pos);
      const std::size_t end =
          hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - p.data()) : p.size();
      // Bytes past the limit are skipped, but the search for line feeds goes on, so an endless
      // line costs little memory and is still counted as one.
      if (in_window() && current.size() < kLineKeep) {
        current.append(p.substr(pos, std::min(end - pos, kLineKeep - current.size())));
      }
      if (!hit) break;
      finish_line();
      pos = end + 1;
    }
  });
  if (err != 0) return tl::unexpected(err);
  finish_line();  // the piece after the last line feed is a line too
  n = line;

  std::string out;
  if (taken.empty()) {
    out = "(empty file)";
  } else {
    for (std::size_t i = 0; i < taken.size(); ++i) {
      if (i > 0) out += '\n';
      out += taken[i];
    }
  }
  const double k = static_cast<double>(taken.size());
  // For 100 lines with offset 11 and five taken, 100 - (10 + 5) leaves 85, and the note says to
  // continue at 11 + 5 = 16. If the offset is NaN, the comparison below is false and no note
  // appears.
  const double remaining = static_cast<double>(n) - (s + k);
  if (remaining > 0) {
    out += fmt::format("\n[{} more lines \u2014 use offset={} to continue]",
                       line_number_text(remaining), line_number_text(f + k));
  }
  return out;
}

// The fallback is never used, because a string source neither fails to read nor fails to rewind.
std::string render_file_lines(std::string_view bytes, std::uint64_t size, const Json& args) {
  StringSource source(bytes);
  return render_file_lines(source, size, args).value_or(std::string());
}

tl::expected<EditResult, std::string> apply_edit(std::string_view text, std::string_view old_string,
                                                 std::string_view new_string, bool replace_all) {
  // Tested before the empty check, so two empty strings are reported as identical.
  if (old_string == new_string) {
    return tl::unexpected(std::string("old_string and new_string are identical."));
  }
  // An empty text is found at every position, and the search below would then never move forward.
  if (old_string.empty()) return tl::unexpected(std::string("old_string must not be empty."));
  std::vector<std::size_t> hits;
  // The search goes on behind each hit, so matches do not overlap: "aa" is found at 0 and 2 in
  // "aaaa", but only once in "aaa", which therefore counts as unique.
  for (std::size_t at = text.find(old_string); at != std::string_view::npos;
       at = text.find(old_string, at + old_string.size())) {
    hits.push_back(at);
  }
  if (hits.empty()) {
    return tl::unexpected(std::string(
        "old_string not found in file. Read the file and match the exact text, including "
        "whitespace."));
  }
  if (hits.size() > 1 && !replace_all) {
    return tl::unexpected(
        fmt::format("old_string matches {} locations. Provide a longer unique string, or set "
                    "replace_all=true.",
                    hits.size()));
  }
  EditResult result;
  result.count = hits.size();
  std::size_t from = 0;
  // Copies the text between hits and puts the new string in place of each: "a-b-c" with "-"
  // replaced by "+" has hits at 1 and 3 and is put together as "a", "+", "b", "+", "c". Inserted
  // text is not searched again, so a new string may contain the old one.
  for (std::size_t at : hits) {
    result.text.append(text.substr(from, at - from));
    result.text.append(new_string);
    from = at + old_string.size();
  }
  result.text.append(text.substr(from));
  return result;
}

// Compares names alone; the rule that folders come first belongs to the listing itself.
int compare_entry_names(std::string_view a, std::string_view b) {
  return compare_keys(name_keys(a), name_keys(b));
}

// The tools hold no data of their own, so an instance can be shared by several calls; what a call
// needs comes in through its arguments and context.
engine::ToolPtr make_read_file_tool() { return std::make_shared<const ReadFileTool>(); }
engine::ToolPtr make_write_file_tool() { return std::make_shared<const WriteFileTool>(); }
engine::ToolPtr make_edit_file_tool() { return std::make_shared<const EditFileTool>(); }
engine::ToolPtr make_list_dir_tool() { return std::make_shared<const ListDirTool>(); }

engine::ToolList file_tools() {
  return {make_read_file_tool(), make_write_file_tool(), make_edit_file_tool(),
          make_list_dir_tool()};
}

}  // namespace orvik::agent::tools
