#include "agent/tools/grep_tool.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "agent/common/shown_names.hpp"
#include "agent/engine/text_scan.hpp"
#include "agent/tools/blocking_work.hpp"
#include "agent/tools/glob_tool.hpp"
#include "agent/tools/line_regex.hpp"
#include "agent/tools/tool_conventions.hpp"
#include "agent/tools/workspace.hpp"
#include "base/async/runtime.hpp"
#include "base/fixed_file.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/proxy_env.hpp"
#include "base/text.hpp"

namespace orvik::agent::tools {

namespace {

using base::Json;
using engine::ToolContext;
using engine::ToolOutcome;

constexpr std::uint64_t kMaxFileBytes = 2 * 1024 * 1024;
constexpr std::size_t kOutputStop = 80'000;
constexpr std::size_t kAnswerUnits = 20'000;
constexpr std::size_t kMatchesPerFile = 30;
constexpr std::size_t kReadChunk = 256 * 1024;
// At most this many files that could not be searched are named in an answer.
constexpr std::size_t kNamedUnsearched = 20;

// Secrets stay out of every search, whatever glob the model asks for: these come last in the
// override set, so they win over it.
constexpr std::array<std::string_view, 4> kExclusionGlobs = {
    "!.env", "!.env.*", "!*.{pem,key,p12,pfx,keystore,jks}", "!{.ssh,.aws,.azure,.gnupg}/**"};

// ---------------------------------------------------------------------------------------------
// A glob, compiled for RE2: globs come from the model and from the repository's ignore files, so
// they too are matched in time linear in the path.

class GlobPattern {
 public:
  static tl::expected<GlobPattern, std::string> compile(const std::string& regex) {
    re2::RE2::Options options;
    options.set_encoding(re2::RE2::Options::EncodingUTF8);
    options.set_dot_nl(true);
    options.set_never_capture(true);
    options.set_log_errors(false);
    auto re = std::make_shared<const re2::RE2>(regex, options);
    if (!re->ok()) return tl::unexpected(re->error());
    GlobPattern g;
    g.re_ = std::move(re);
    return g;
  }
  // `path` is valid UTF-8.
  bool matches(std::string_view path) const {
    return re2::RE2::PartialMatch(re2::StringPiece(path.data(), path.size()), *re_);
  }

 private:
  std::shared_ptr<const re2::RE2> re_;
};

// ---------------------------------------------------------------------------------------------
// Globs in the gitignore dialect: "*" and "?" stay inside one component, "**/" spans folders,
// "/**" takes everything below, [..] classes (never matching "/"), {a,b} alternatives, "\"
// escapes.

void append_literal(std::string& out, unsigned char c) {
  if (c >= 0x80 || std::isalnum(c) || c == '/' || c == '_') {
    out += static_cast<char>(c);
  } else {
    out += '\\';  // a backslash before a non-alphanumeric ASCII character makes it literal
    out += static_cast<char>(c);
  }
}

void append_class_char(std::string& out, unsigned char c) {
  if (c >= 0x80 || std::isalnum(c)) {
    out += static_cast<char>(c);
  } else {
    out += fmt::format("\\x{{{:x}}}", c);
  }
}

tl::expected<std::string, std::string> glob_to_regex(std::string_view glob) {
  std::string out = "\\A";
  int braces = 0;
  const std::size_t n = glob.size();
  for (std::size_t i = 0; i < n;) {
    const auto c = static_cast<unsigned char>(glob[i]);
    if (c == '\\') {
      if (i + 1 >= n) return tl::unexpected(std::string("dangling '\\'"));
      append_literal(out, static_cast<unsigned char>(glob[i + 1]));
      i += 2;
    } else if (c == '*') {
      std::size_t run = 1;
      while (i + run < n && glob[i + run] == '*') ++run;
      const bool at_start = i == 0 || glob[i - 1] == '/';
      const std::size_t next = i + run;
      if (run >= 2 && at_start && next < n && glob[next] == '/') {
        out += "(?:.*/)?";
        i = next + 1;
      } else if (run >= 2 && at_start && next == n) {
        out += ".*";
        i = next;
      } else {
        out += "[^/]*";
        i = next;
      }
    } else if (c == '?') {
      out += "[^/]";
      ++i;
    } else if (c == '[') {
      std::size_t j = i + 1;
      bool negated = false;
      if (j < n && (glob[j] == '!' || glob[j] == '^')) {
        negated = true;
        ++j;
      }
      std::string items;
      const std::size_t first = j;
      bool closed = false;
      while (j < n) {
        auto d = static_cast<unsigned char>(glob[j]);
        if (d == ']' && j > first) {
          closed = true;
          break;
        }
        if (d == '\\' && j + 1 < n) {
          append_class_char(items, static_cast<unsigned char>(glob[j + 1]));
          j += 2;
          continue;
        }
        if (d == '-' && j > first && j + 1 < n && glob[j + 1] != ']') {
          items += '-';
        } else if (d >= 0x80) {
          // A whole UTF-8 character is one item of the class.
          std::size_t len = d < 0xE0 ? 2 : d < 0xF0 ? 3 : 4;
          items.append(glob.substr(j, std::min(len, n - j)));
          j += std::min(len, n - j);
          continue;
        } else {
          append_class_char(items, d);
        }
        ++j;
      }
      if (!closed) return tl::unexpected(std::string("unclosed character class; missing ']'"));
      out += negated ? "[^/" + items + "]" : "[" + items + "]";
      i = j + 1;
    } else if (c == '{') {
      ++braces;
      out += "(?:";
      ++i;
    } else if (c == '}' && braces > 0) {
      --braces;
      out += ')';
      ++i;
    } else if (c == ',' && braces > 0) {
      out += '|';
      ++i;
    } else {
      append_literal(out, c);
      ++i;
    }
  }
  if (braces > 0) return tl::unexpected(std::string("unclosed alternate group; missing '}'"));
  out += "\\z";
  return out;
}

enum class Decision { None, Ignore, Whitelist };

struct Rule {
  GlobPattern pattern;
  // For an ignore file: a "!" line, which takes a file back in. For an override: a glob
  // without "!", which names the files to search.
  bool whitelist = false;
  bool dir_only = false;
};

// One line of an ignore file, or one override glob (`override` true: "!" excludes, and "#" is
// no comment). Nothing for blank lines and comments; an error for a glob that does not compile.
tl::expected<std::optional<Rule>, std::string> parse_rule(std::string_view line, bool override) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty() || (!override && line.front() == '#')) return std::nullopt;
  bool negated = false;
  if (line.front() == '!') {
    negated = true;
    line.remove_prefix(1);
  }
  while (!line.empty() && line.back() == ' ' &&
         !(line.size() >= 2 && line[line.size() - 2] == '\\')) {
    line.remove_suffix(1);
  }
  bool dir_only = false;
  if (!line.empty() && line.back() == '/') {
    dir_only = true;
    line.remove_suffix(1);
  }
  if (line.empty()) return std::nullopt;
  std::string glob;
  if (line.find('/') == std::string_view::npos) {
    glob = "**/" + std::string(line);
  } else {
    glob = std::string(line.front() == '/' ? line.substr(1) : line);
  }
  auto regex = glob_to_regex(glob);
  if (!regex) return tl::unexpected(regex.error());
  auto pattern = GlobPattern::compile(*regex);
  if (!pattern) return tl::unexpected(pattern.error());
  return Rule{std::move(*pattern), override ? !negated : negated, dir_only};
}

std::vector<Rule> parse_ignore_text(std::string_view text) {
  std::vector<Rule> rules;
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    auto rule = parse_rule(text.substr(at, end - at), false);
    if (rule && *rule) rules.push_back(std::move(**rule));  // broken lines are passed over
    at = end + 1;
  }
  return rules;
}

// The last rule that matches decides. `rel` is valid UTF-8: a name that is not has each invalid
// byte read as U+FFFD, so "*" and "?" still take it in (git and ripgrep match such names too).
Decision match_rules(const std::vector<Rule>& rules, std::string_view rel, bool is_dir) {
  for (auto it = rules.rbegin(); it != rules.rend(); ++it) {
    if (it->dir_only && !is_dir) continue;
    if (it->pattern.matches(rel)) return it->whitelist ? Decision::Whitelist : Decision::Ignore;
  }
  return Decision::None;
}

// ---------------------------------------------------------------------------------------------
// Reading small files and folders.

ssize_t read_some(int fd, char* buf, std::size_t len) {
  for (;;) {
    const ssize_t n = ::read(fd, buf, len);
    if (n >= 0 || errno != EINTR) return n;
  }
}

std::optional<std::string> read_small_file_at(int dir_fd, const char* name) {
  base::UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string out;
  std::array<char, 16384> buf;
  for (;;) {
    const ssize_t n = read_some(fd.get(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
}

// The file of core.excludesFile in the user's git configuration, else git's default.
std::string global_excludes_path() {
  const std::string home = base::home_dir().string();
  const auto xdg = base::process_env_var("XDG_CONFIG_HOME");
  const std::string config_home = xdg && !xdg->empty() ? *xdg : join_path(home, ".config");
  std::optional<std::string> configured;
  for (const std::string& file :
       {join_path(config_home, "git/config"), join_path(home, ".gitconfig")}) {
    auto text = base::read_fixed_file(file);
    if (!text) continue;
    bool in_core = false;
    std::size_t at = 0;
    while (at < text->size()) {
      std::size_t end = text->find('\n', at);
      if (end == std::string::npos) end = text->size();
      std::string line = base::trim_text(std::string_view(*text).substr(at, end - at));
      at = end + 1;
      if (line.empty() || line[0] == '#' || line[0] == ';') continue;
      if (line[0] == '[') {
        std::string section = line.substr(1, line.find_first_of(" \t]") - 1);
        std::transform(section.begin(), section.end(), section.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        in_core = section == "core";
        continue;
      }
      const std::size_t eq = line.find('=');
      if (!in_core || eq == std::string::npos) continue;
      std::string key = base::trim_text(std::string_view(line).substr(0, eq));
      std::transform(key.begin(), key.end(), key.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      if (key != "excludesfile") continue;
      std::string value = base::trim_text(std::string_view(line).substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      if (value.starts_with("~/")) value = join_path(home, value.substr(2));
      configured = value;
    }
  }
  return configured ? *configured : join_path(config_home, "git/ignore");
}

// ---------------------------------------------------------------------------------------------
// The ignore rules in force in one folder of the walk.

struct DirNode {
  std::string dir;
  std::string clean_dir;  // `dir` with invalid UTF-8 read as U+FFFD, as the rules see it
  const DirNode* parent = nullptr;
  // The nearest folder at or above that holds ".git"; git's ignore files count only below it.
  const DirNode* repo = nullptr;
  std::vector<Rule> ignore;     // .ignore
  std::vector<Rule> gitignore;  // .gitignore
  std::vector<Rule> exclude;    // .git/info/exclude, on a repository's own folder
};

std::vector<Rule> load_exclude(int dir_fd) {
  struct stat st {};
  if (::fstatat(dir_fd, ".git", &st, 0) != 0) return {};
  std::optional<std::string> text;
  if (S_ISDIR(st.st_mode)) {
    text = read_small_file_at(dir_fd, ".git/info/exclude");
  } else if (auto link = read_small_file_at(dir_fd, ".git")) {
    // A worktree or submodule: ".git" names the real folder.
    std::string_view v = *link;
    if (v.starts_with("gitdir:")) {
      std::string target = base::trim_text(v.substr(7));
      text = read_small_file_at(dir_fd, join_path(target, "info/exclude").c_str());
    }
  }
  return text ? parse_ignore_text(*text) : std::vector<Rule>{};
}

std::unique_ptr<DirNode> make_node(std::string dir, const DirNode* parent, int dir_fd, bool has_git,
                                   bool has_ignore, bool has_gitignore) {
  auto node = std::make_unique<DirNode>();
  node->clean_dir = base::sanitize_utf8(dir);
  node->dir = std::move(dir);
  node->parent = parent;
  node->repo = has_git ? node.get() : parent != nullptr ? parent->repo : nullptr;
  if (has_ignore) {
    if (auto text = read_small_file_at(dir_fd, ".ignore")) node->ignore = parse_ignore_text(*text);
  }
  if (node->repo != nullptr && has_gitignore) {
    if (auto text = read_small_file_at(dir_fd, ".gitignore")) {
      node->gitignore = parse_ignore_text(*text);
    }
  }
  if (has_git) node->exclude = load_exclude(dir_fd);
  return node;
}

// ---------------------------------------------------------------------------------------------
// Text decoding of a file that starts with a byte-order mark.

class Utf16Decoder {
 public:
  explicit Utf16Decoder(bool big_endian) : big_(big_endian) {}
  void feed(std::string_view bytes, std::string& out) {
    for (char ch : bytes) {
      if (!have_byte_) {
        byte_ = static_cast<unsigned char>(ch);
        have_byte_ = true;
        continue;
      }
      have_byte_ = false;
      const auto b = static_cast<unsigned char>(ch);
      unit(static_cast<char16_t>(big_ ? (byte_ << 8) | b : (b << 8) | byte_), out);
    }
  }
  void finish(std::string& out) {
    if (high_ != 0) append(0xFFFD, out);
    if (have_byte_) append(0xFFFD, out);
    high_ = 0;
    have_byte_ = false;
  }

 private:
  void unit(char16_t u, std::string& out) {
    if (high_ != 0) {
      if (u >= 0xDC00 && u <= 0xDFFF) {
        append(0x10000 + ((static_cast<std::uint32_t>(high_) - 0xD800) << 10) + (u - 0xDC00), out);
        high_ = 0;
        return;
      }
      append(0xFFFD, out);
      high_ = 0;
    }
    if (u >= 0xD800 && u <= 0xDBFF) {
      high_ = u;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      append(0xFFFD, out);
    } else {
      append(u, out);
    }
  }
  // `c` is always a scalar value here.
  static void append(std::uint32_t c, std::string& out) { base::append_utf8(out, c); }
  bool big_;
  bool have_byte_ = false;
  unsigned char byte_ = 0;
  char16_t high_ = 0;
};

// The line feeds in `text`, eight bytes at a time: line numbers are counted only up to each
// match, but a file with a late match still has all its earlier lines counted.
std::uint64_t count_line_feeds(std::string_view text) {
  constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
  constexpr std::uint64_t kFeeds = 0x0A0A0A0A0A0A0A0AULL;
  std::uint64_t n = 0;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t v;
    std::memcpy(&v, text.data() + i, 8);
    const std::uint64_t x = v ^ kFeeds;  // a zero byte where there was a line feed
    // The high bit set exactly in the zero bytes of x.
    const std::uint64_t zero = ~(((x & kLow7) + kLow7) | x | kLow7);
    // One bit per line feed, moved to the bottom of its byte and summed across the bytes.
    n += ((zero >> 7) * 0x0101010101010101ULL) >> 56;
  }
  for (; i < text.size(); ++i) n += text[i] == '\n';
  return n;
}

// ---------------------------------------------------------------------------------------------
// One search.

// What the search of one file gave, or the note of an entry that could not be searched: the
// pieces of the answer, in the order of the walk.
struct Found {
  std::string text;                // "path:line:content" lines
  std::vector<std::string> notes;  // "path: reason" for what could not be searched
  std::uint64_t files = 0, bytes = 0;
};

void note_unsearched(Found& found, const std::string& path, const std::string& why) {
  found.notes.push_back(common::shown_path(path) + ": " + why);
}

// The search of one file at a time, with the buffers it keeps from file to file: one per thread.
class FileSearch {
 public:
  FileSearch(LineMatcher matcher, const base::async::CancellationToken& cancel)
      : matcher_(std::move(matcher)), cancel_(cancel) {}

  // Reads the file in blocks and searches the complete lines of each; a line longer than a
  // block is carried over until its end arrives.
  // `size`: the file's size when it was opened, 0 when not known. A file read to that size is
  // taken as ended, without one more read to find its end.
  void search(int fd, const std::string& display, Found& found, std::uint64_t size = 0) {
    found_ = &found;
    std::uint64_t total = 0;
    display_ = common::shown_path(display);
    ++found.files;
    count_ = 0;
    line_no_ = 1;
    buf_.clear();
    std::optional<Utf16Decoder> utf16;
    bool first = true;
    bool eof = false;
    while (!eof && count_ < kMatchesPerFile) {
      const std::size_t before = buf_.size();
      std::size_t got = 0;
      // A block is filled up or holds the rest of the file, so a file that fits in one is
      // searched once, knowing that nothing follows (and the first block holds enough to
      // recognise a byte-order mark). Cancellation is seen within a file too, between blocks.
      if (cancel_.is_cancelled()) return;
      while (got < kReadChunk) {
        const ssize_t n = read_some(fd, block_.get() + got, kReadChunk - got);
        if (n < 0) {
          note_unsearched(found, display, base::os_error_text(errno));
          return;
        }
        got += static_cast<std::size_t>(n);
        total += static_cast<std::uint64_t>(n);
        if (n == 0 || (size != 0 && total == size)) {
          eof = true;
          break;
        }
      }
      found.bytes += got;
      std::string_view data(block_.get(), got);
      if (first) {
        first = false;
        if (data.starts_with("\xEF\xBB\xBF")) {
          data.remove_prefix(3);
        } else if (data.starts_with("\xFF\xFE") || data.starts_with("\xFE\xFF")) {
          utf16.emplace(data[0] == '\xFE');
          data.remove_prefix(2);
        }
      }
      if (utf16) {
        utf16->feed(data, buf_);
        if (eof) utf16->finish(buf_);
      } else {
        buf_.append(data);
      }

      // The first NUL byte makes the file binary: its search ends before the line holding it.
      if (const void* nul = std::memchr(buf_.data() + before, '\0', buf_.size() - before)) {
        const auto at = static_cast<std::size_t>(static_cast<const char*>(nul) - buf_.data());
        const void* nl = ::memrchr(buf_.data(), '\n', at);
        const std::size_t keep =
            nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - buf_.data()) + 1 : 0;
        search_region(std::string_view(buf_.data(), keep), true);
        return;
      }
      std::size_t region_end = buf_.size();
      if (!eof) {
        const void* nl = ::memrchr(buf_.data() + before, '\n', buf_.size() - before);
        if (nl == nullptr) continue;  // the line goes on in the next block
        region_end = static_cast<std::size_t>(static_cast<const char*>(nl) - buf_.data()) + 1;
      }
      search_region(std::string_view(buf_.data(), region_end), eof);
      buf_.erase(0, region_end);
    }
  }

 private:
  // Complete lines only: the region ends with a line feed, or at the end of the file (`last`:
  // nothing of the file follows, so its line feeds after the last match need no counting).
  void search_region(std::string_view region, bool last) {
    std::size_t pos = 0;
    std::size_t counted = 0;  // line_no_ is the number of the line that starts here
    auto number_at = [&](std::size_t line_start) {
      line_no_ += count_line_feeds(region.substr(counted, line_start - counted));
      counted = line_start;
      return line_no_;
    };
    const std::function<bool()> stop = [this] { return cancel_.is_cancelled(); };
    while (pos < region.size() && count_ < kMatchesPerFile) {
      const std::size_t line_start = matcher_.find_line(region, pos, stop);
      if (line_start == std::string_view::npos) break;
      const void* nl = std::memchr(region.data() + line_start, '\n', region.size() - line_start);
      const std::size_t line_end =
          nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - region.data())
             : region.size();
      write_match(region.substr(line_start, line_end - line_start), number_at(line_start));
      pos = line_end + 1;
    }
    if (!last) number_at(region.size());
  }

  void write_match(std::string_view line, std::uint64_t number) {
    std::string& output_ = found_->text;
    std::string text = base::sanitize_utf8(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (!text.empty() && text.back() == '\r') text.pop_back();
    output_ += display_;
    output_ += ':';
    output_ += std::to_string(number);
    output_ += ':';
    output_ += text;
    output_ += '\n';
    ++count_;
  }

  LineMatcher matcher_;
  const base::async::CancellationToken& cancel_;
  Found* found_ = nullptr;
  std::string display_;
  std::string buf_;
  std::unique_ptr<char[]> block_ = std::make_unique_for_overwrite<char[]>(kReadChunk);
  std::size_t count_ = 0;
  std::uint64_t line_no_ = 1;
};

// Files searched on several threads while the walk goes on. Each file has its place in the
// walk's order, and the results are taken in that order, so that the answer (its order, the
// stop at its size) is the one a single thread gives; what was searched past the stop is dropped.
class Searchers {
 public:
  // `threads` helpers besides the walk's own thread, which searches too while too many wait.
  Searchers(const LineMatcher& matcher, const base::async::CancellationToken& cancel,
            unsigned threads)
      : own_(matcher.copy(), cancel) {
    for (unsigned i = 0; i < threads; ++i) {
      threads_.emplace_back(
          [this, search = std::make_shared<FileSearch>(matcher.copy(), cancel)] { work(*search); });
    }
  }
  ~Searchers() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
      jobs_.clear();
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  void add_file(base::UniqueFd fd, std::string display, std::uint64_t size) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back({added_++, std::move(fd), std::move(display), size});
    }
    wake_.notify_one();
  }
  void add_found(Found found) {
    std::lock_guard lock(mutex_);
    done_.emplace(added_++, std::move(found));
  }

  // Hands each result whose turn has come to `take`, which returns false to take no more; with
  // `all`, until every result added is taken, else until few enough are waiting. Searches queued
  // files meanwhile rather than wait. False once `take` said to stop.
  template <class Take>
  bool take_in_order(bool all, Take&& take) {
    std::unique_lock lock(mutex_);
    for (;;) {
      while (!done_.empty() && done_.begin()->first == taken_) {
        Found found = std::move(done_.begin()->second);
        done_.erase(done_.begin());
        ++taken_;
        lock.unlock();
        const bool more = take(found);
        lock.lock();
        if (!more) return false;
      }
      const std::uint64_t waiting = added_ - taken_;
      if (waiting == 0 || (!all && waiting < kInFlight)) return true;
      if (!jobs_.empty()) {
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        Found found;
        own_.search(job.fd.get(), job.display, found, job.size);
        lock.lock();
        done_.emplace(job.seq, std::move(found));
      } else {
        result_.wait(lock);
      }
    }
  }

 private:
  static constexpr std::uint64_t kInFlight = 64;  // files open or searched but not taken yet

  struct Job {
    std::uint64_t seq;
    base::UniqueFd fd;
    std::string display;
    std::uint64_t size;
  };

  void work(FileSearch& search) {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
      if (stop_) return;
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      Found found;
      search.search(job.fd.get(), job.display, found, job.size);
      job.fd = base::UniqueFd();
      lock.lock();
      done_.emplace(job.seq, std::move(found));
      result_.notify_one();
    }
  }

  FileSearch own_;
  std::mutex mutex_;
  std::condition_variable wake_;    // for the helpers: a job came, or the search ends
  std::condition_variable result_;  // for the walk: a result came
  std::deque<Job> jobs_;
  std::map<std::uint64_t, Found> done_;  // searched, waiting for their turn
  std::uint64_t added_ = 0, taken_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

class Search {
 public:
  Search(LineMatcher matcher, std::vector<Rule> overrides,
         const base::async::CancellationToken& cancel, GrepRun& counts)
      : matcher_(std::move(matcher)),
        files_(matcher_.copy(), cancel),
        overrides_(std::move(overrides)),
        cancel_(cancel),
        counts_(counts),
        output_stop_(counts.whole_output ? SIZE_MAX : kOutputStop) {
    for (const Rule& r : overrides_) has_whitelist_ = has_whitelist_ || r.whitelist;
  }

  void run(const std::string& root) {
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0) {
      not_searched(root, base::os_error_text(errno));
      return;
    }
    if (S_ISDIR(st.st_mode)) {
      walk(root);
      return;
    }
    // The entry the walk starts from is searched whatever the filters say; a named pipe, a
    // socket or a device is not opened at all.
    auto fd = base::open_regular_file(root, O_RDONLY);
    if (!fd) {
      not_searched(root, fd.error().error != 0
                             ? base::os_error_text(fd.error().error)
                             : "not a regular file (" +
                                   std::string(base::file_type_name(fd.error().type)) + ")");
      return;
    }
    files_.search(fd->get(), root, merged_);
  }

  // One line per file or folder the search could not look into, after the matches.
  std::string unsearched_notes() const {
    std::string out;
    const std::vector<std::string>& unsearched = merged_.notes;
    for (std::size_t i = 0; i < unsearched.size() && i < kNamedUnsearched; ++i) {
      out += "\n[not searched: " + unsearched[i] + "]";
    }
    if (unsearched.size() > kNamedUnsearched) {
      out += fmt::format("\n[{} more files or folders not searched]",
                         unsearched.size() - kNamedUnsearched);
    }
    return out;
  }

  std::string take_output() {
    counts_.files = merged_.files;
    counts_.bytes = merged_.bytes;
    return std::move(merged_.text);
  }

 private:
  struct Entry {
    std::string name;
    unsigned char type;
  };
  struct Frame {
    DIR* dir = nullptr;
    std::string path;
    std::unique_ptr<DirNode> node;
    std::vector<Entry> entries;
    std::size_t next = 0;
  };

  static void list(DIR* dir, std::vector<Entry>& entries, bool& has_git, bool& has_ignore,
                   bool& has_gitignore) {
    const int fd = ::dirfd(dir);
    while (const dirent* e = ::readdir(dir)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      unsigned char type = e->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(st.st_mode)   ? DT_DIR
               : S_ISREG(st.st_mode) ? DT_REG
               : S_ISLNK(st.st_mode) ? DT_LNK
                                     : DT_UNKNOWN;
      }
      has_git = has_git || name == ".git";
      has_ignore = has_ignore || name == ".ignore";
      has_gitignore = has_gitignore || name == ".gitignore";
      entries.push_back({std::string(name), type});
    }
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.name < b.name; });
  }

  // The ignore rules of the folders above the search path count too.
  void load_ancestors(const std::string& root) {
    if (root == "/") return;
    std::vector<std::string> dirs;
    for (std::string d = base::parent_directory(root); !d.empty();) {
      dirs.push_back(d);
      const std::string up = base::parent_directory(d);
      if (up == d) break;
      d = up;
    }
    const DirNode* parent = nullptr;
    for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
      base::UniqueFd fd(::open(it->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (fd.get() < 0) {
        ancestors_.push_back(make_node(*it, parent, -1, false, false, false));
      } else {
        auto exists = [&](const char* name) {
          struct stat st {};
          return ::fstatat(fd.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0;
        };
        ancestors_.push_back(make_node(*it, parent, fd.get(), exists(".git"), exists(".ignore"),
                                       exists(".gitignore")));
      }
      parent = ancestors_.back().get();
    }
  }

  // A file or folder that could not be searched, named in its place in the walk.
  void not_searched(const std::string& path, const std::string& why) {
    if (searchers_) {
      Found found;
      note_unsearched(found, path, why);
      searchers_->add_found(std::move(found));
    } else {
      note_unsearched(merged_, path, why);
    }
  }

  bool push_dir(int fd, std::string path, const DirNode* parent) {
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      ::close(fd);
      return false;
    }
    Frame frame;
    frame.dir = dir;
    frame.path = std::move(path);
    bool has_git = false, has_ignore = false, has_gitignore = false;
    list(dir, frame.entries, has_git, has_ignore, has_gitignore);
    frame.node = make_node(frame.path, parent, ::dirfd(dir), has_git, has_ignore, has_gitignore);
    stack_.push_back(std::move(frame));
    return true;
  }

  // `clean` is the entry's full path with invalid UTF-8 read as U+FFFD.
  Decision ignore_decision(const std::string& clean, bool is_dir, const DirNode* node) {
    auto rel_to = [&](const DirNode& n) {
      return std::string_view(clean).substr(n.clean_dir == "/" ? 1 : n.clean_dir.size() + 1);
    };
    for (const DirNode* n = node; n != nullptr; n = n->parent) {
      if (n->ignore.empty()) continue;
      if (Decision d = match_rules(n->ignore, rel_to(*n), is_dir); d != Decision::None) {
        return d;
      }
    }
    const DirNode* repo = node->repo;
    if (repo == nullptr) return Decision::None;
    // A repository's own .gitignore files count, up to its top folder: those of a repository
    // around it do not reach into it.
    for (const DirNode* n = node; n != nullptr; n = n->parent) {
      if (!n->gitignore.empty()) {
        if (Decision d = match_rules(n->gitignore, rel_to(*n), is_dir); d != Decision::None) {
          return d;
        }
      }
      if (n == repo) break;
    }
    if (Decision d = match_rules(repo->exclude, rel_to(*repo), is_dir); d != Decision::None) {
      return d;
    }
    if (!global_) global_ = global_rules();
    return match_rules(*global_, rel_to(*repo), is_dir);
  }

  static std::vector<Rule> global_rules() {
    auto text = base::read_fixed_file(global_excludes_path());
    return text ? parse_ignore_text(*text) : std::vector<Rule>{};
  }

  Decision override_decision(std::string_view rel, bool is_dir) {
    Decision d = match_rules(overrides_, rel, is_dir);
    if (d == Decision::None && has_whitelist_ && !is_dir) return Decision::Ignore;
    return d;
  }

  void walk(const std::string& root) {
    load_ancestors(root);
    const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    const DirNode* parent = ancestors_.empty() ? nullptr : ancestors_.back().get();
    if (!push_dir(fd, root, parent)) return;
    const std::string clean_root = base::sanitize_utf8(root);
    const std::size_t root_len = clean_root == "/" ? 1 : clean_root.size() + 1;
    while (!stack_.empty()) {
      Frame& f = stack_.back();
      if (f.next == f.entries.size()) {
        ::closedir(f.dir);
        stack_.pop_back();
        continue;
      }
      const Entry& e = f.entries[f.next++];
      if (cancel_.is_cancelled() || merged_.text.size() > output_stop_) break;
      const bool is_dir = e.type == DT_DIR;
      if (is_dir && is_skipped_folder_name(e.name)) continue;
      const std::string full = join_path(f.path, e.name);
      const std::string clean = base::sanitize_utf8(full);
      const Decision o = override_decision(std::string_view(clean).substr(root_len), is_dir);
      if (o == Decision::Ignore) continue;
      if (o != Decision::Whitelist) {
        const Decision d = ignore_decision(clean, is_dir, f.node.get());
        if (d == Decision::Ignore) continue;
        if (d == Decision::None && e.name[0] == '.') continue;  // hidden
      }
      if (e.type != DT_DIR && e.type != DT_REG) continue;  // links are not followed
      if (is_credential_path(clean)) continue;
      const int dir_fd = ::dirfd(f.dir);
      if (is_dir) {
        const int child =
            ::openat(dir_fd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0) {
          not_searched(full, base::os_error_text(errno));
          if (!take_results(false)) break;
        } else {
          push_dir(child, full, f.node.get());  // `f` may move from here on
        }
        continue;
      }
      base::UniqueFd file(::openat(dir_fd, e.name.c_str(),
                                   O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
      if (file.get() < 0) {
        not_searched(full, base::os_error_text(errno));
        if (!take_results(false)) break;
        continue;
      }
      struct stat st {};
      if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
          static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes) {
        continue;
      }
      if (!searchers_ && ++files_seen_ == kSearchAlone) start_helpers();
      const auto size = static_cast<std::uint64_t>(st.st_size);
      if (searchers_) {
        searchers_->add_file(std::move(file), full, size);
        if (!take_results(false)) break;
      } else {
        files_.search(file.get(), full, merged_, size);
      }
    }
    if (searchers_) take_results(true);
    searchers_.reset();
    for (Frame& f : stack_) ::closedir(f.dir);
    stack_.clear();
  }

  // A walk that finds this many files searches the rest on more threads.
  static constexpr std::uint64_t kSearchAlone = 8;

  void start_helpers() {
    const unsigned threads =
        counts_.threads != 0 ? counts_.threads : std::min(base::async::usable_cores(), 8u);
    if (threads > 1) searchers_.emplace(matcher_, cancel_, threads - 1);
  }

  // The results whose turn has come, into the answer; false once it has grown past its stop
  // (or the search is cancelled), when the walk ends.
  bool take_results(bool all) {
    return searchers_->take_in_order(all, [this](Found& found) {
      if (cancel_.is_cancelled() || merged_.text.size() > output_stop_) return false;
      merged_.text += found.text;
      for (std::string& note : found.notes) merged_.notes.push_back(std::move(note));
      merged_.files += found.files;
      merged_.bytes += found.bytes;
      return true;
    });
  }

  LineMatcher matcher_;
  FileSearch files_;  // the walk's own searches, before helpers start or without them
  std::vector<Rule> overrides_;
  bool has_whitelist_ = false;
  const base::async::CancellationToken& cancel_;
  GrepRun& counts_;
  const std::size_t output_stop_;
  std::optional<std::vector<Rule>> global_;
  std::vector<std::unique_ptr<DirNode>> ancestors_;
  std::vector<Frame> stack_;
  Found merged_;  // the answer so far: every result taken, in walk order
  std::optional<Searchers> searchers_;
  std::uint64_t files_seen_ = 0;
};

class GrepTool final : public engine::Tool {
 public:
  std::string name() const override { return std::string(kGrepName); }
  std::string description() const override {
    return "Search file contents with a regular expression. Returns matching lines as "
           "`path:line:content`. Use the glob parameter to restrict by file pattern (e.g. "
           "\"*.ts\").";
  }
  std::shared_ptr<const Json> parameters() const override {
    auto prop = [](std::string_view type, std::string_view description) {
      return Json{{"description", description}, {"type", type}};
    };
    static const auto schema = std::make_shared<const Json>(
        Json{{"properties",
              {{"pattern", prop("string", "Regular expression to search for.")},
               {"path", prop("string",
                             "Directory or file to search (default: current working "
                             "directory).")},
               {"glob", prop("string", "Restrict to files matching this glob, e.g. \"*.tsx\".")},
               {"ignore_case", prop("boolean", "Case-insensitive search (default false).")}}},
             {"required", Json::array({"pattern"})},
             {"type", "object"}});
    return schema;
  }
  bool is_read_only() const override { return true; }
  tl::expected<std::string, std::string> label(const Json& args) const override {
    return pattern_label(args);
  }
  boost::asio::awaitable<ToolOutcome> execute(const Json& args, ToolContext& ctx) const override {
    if (ctx.cancel.is_cancelled())
      co_return std::string("[error] Search aborted before it started.");
    auto work = [args = args, cwd = ctx.cwd, root = ctx.workspace_root,
                 cancel = ctx.cancel]() -> ToolOutcome {
      auto resolved = resolve_workspace_path(text_argument(args, "path"), cwd, root, {".", false});
      if (!resolved) return tl::unexpected(resolved.error());
      std::optional<std::string> glob;
      if (bool_argument(args, "glob")) glob = text_argument(args, "glob");
      return grep_files(*resolved, text_argument(args, "pattern"), glob,
                        bool_argument(args, "ignore_case"), cancel);
    };
    co_return co_await run_tool_work(std::move(work));
  }
};

}  // namespace

std::string grep_files(const std::string& path, std::string_view pattern,
                       const std::optional<std::string>& glob, bool ignore_case,
                       const base::async::CancellationToken& cancel) {
  GrepRun run;
  return grep_files(path, pattern, glob, ignore_case, cancel, run);
}

std::string grep_files(const std::string& path, std::string_view pattern,
                       const std::optional<std::string>& glob, bool ignore_case,
                       const base::async::CancellationToken& cancel, GrepRun& run) {
  auto matcher = LineMatcher::compile(pattern, ignore_case);
  if (!matcher) return "[error] invalid regular expression: " + matcher.error();

  std::vector<Rule> overrides;
  std::vector<std::string_view> globs;
  if (glob) globs.push_back(*glob);
  globs.insert(globs.end(), kExclusionGlobs.begin(), kExclusionGlobs.end());
  for (std::string_view g : globs) {
    auto rule = parse_rule(g, true);
    if (!rule) return fmt::format("[error] invalid glob {}: {}", g, rule.error());
    if (*rule) overrides.push_back(std::move(**rule));
  }

  Search search(std::move(*matcher), std::move(overrides), cancel, run);
  search.run(path);
  std::string output = search.take_output();
  output.resize(engine::trim_end_view(output).size());
  std::string answer = engine::trim_view(output).empty() ? std::string("No matches found.")
                       : run.whole_output                ? std::move(output)
                                          : base::truncate_middle(output, kAnswerUnits);
  // Files that could not be searched are named, so that no answer hides what it did not see.
  return answer + search.unsearched_notes();
}

engine::ToolPtr make_grep_tool() { return std::make_shared<const GrepTool>(); }

}  // namespace orvik::agent::tools
