#include "devtools/git_status.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "base/fs.hpp"
#include "base/path_text.hpp"
#include "base/text.hpp"

namespace orvik::devtools {

namespace {

namespace fs = std::filesystem;
using base::WhiteSpace;

constexpr std::string_view INVALID_PATH = "Percorso file non valido.";
constexpr std::string_view PATH_ESCAPES = "Il percorso deve restare nella cartella di lavoro.";
constexpr std::string_view BINARY_LINE = "Binary files ";
constexpr std::string_view WORKTREE_ELSEWHERE =
    "Il repository indica una cartella di lavoro fuori da questa cartella: {}";

// How the view treats submodules: a submodule counts as changed when its checked-out commit
// moved, and is never looked into. Looking into one would run git there, under the
// submodule's own settings (its filters, its external diff), which the view's settings do not
// reach.
constexpr std::string_view SUBMODULES_SUMMARISED = "--ignore-submodules=dirty";

// The diff options of every preview and count: no external diff program and no text
// conversion from the repository's settings runs for the view, and a submodule's diff is its
// commit line.
constexpr std::string_view NO_DRIVERS[] = {"--no-ext-diff", "--no-textconv", SUBMODULES_SUMMARISED,
                                           "--submodule=short"};

std::vector<std::string> with_no_drivers(std::vector<std::string> head,
                                         std::vector<std::string> tail) {
  head.insert(head.end(), std::begin(NO_DRIVERS), std::end(NO_DRIVERS));
  head.insert(head.end(), std::make_move_iterator(tail.begin()),
              std::make_move_iterator(tail.end()));
  return head;
}

// The NUL-separated records of a -z listing, without a last record the capture cut short.
std::vector<std::string_view> z_records(std::string_view text, bool cut) {
  std::vector<std::string_view> records;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\0', start);
    if (end == std::string_view::npos) {
      if (!cut) records.push_back(text.substr(start));
      break;
    }
    if (end > start) records.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return records;
}

// "added<TAB>deleted<TAB>path" records of diff --numstat -z; "-" (binary) and other text count 0.
void add_numstat(GitStatus& status, std::string_view text, bool cut) {
  for (std::string_view record : z_records(text, cut)) {
    const auto tab1 = record.find('\t');
    if (tab1 == std::string_view::npos) continue;
    const auto tab2 = record.find('\t', tab1 + 1);
    if (tab2 == std::string_view::npos) continue;
    GitFileStat stat;
    stat.additions = parse_git_unsigned(record.substr(0, tab1)).value_or(0);
    stat.deletions = parse_git_unsigned(record.substr(tab1 + 1, tab2 - tab1 - 1)).value_or(0);
    stat.path = std::string(record.substr(tab2 + 1));
    status.additions += stat.additions;
    status.deletions += stat.deletions;
    status.files.push_back(std::move(stat));
  }
}

bool renames(char column) { return column == 'R' || column == 'C'; }

// "XY path" entries of status --porcelain -z; a rename or copy is followed by its source path.
void add_short_status(GitStatus& status, std::string_view text, bool cut) {
  const std::vector<std::string_view> records = z_records(text, cut);
  for (std::size_t i = 0; i < records.size(); ++i) {
    const std::string_view entry = records[i];
    ++status.changed_files;
    if (renames(entry[0]) || (entry.size() > 1 && renames(entry[1]))) {
      ++i;
      continue;
    }
    if (entry.size() >= 3 && entry.starts_with("??")) {
      status.files.push_back({std::string(entry.substr(3)), 0, 0, true});
    }
  }
}

void add_upstream(GitStatus& status, const GitOutput& counts) {
  const std::vector<std::string_view> tokens = white_space_tokens(counts.stdout_text, 2);
  status.has_upstream = true;
  if (!tokens.empty()) status.behind = parse_git_unsigned(tokens[0]).value_or(0);
  if (tokens.size() > 1) status.ahead = parse_git_unsigned(tokens[1]).value_or(0);
}

// Only a plain relative path: no root, no drive, no UNC or device prefix, no ".." component.
// Slash and backslash both separate; the test is on the text alone.
bool stays_inside(std::string_view path) {
  if (path.empty() || path[0] == '/' || path[0] == '\\') return false;
  const auto letter = static_cast<unsigned char>(path[0]);
  if (path.size() >= 2 && path[1] == ':' &&
      ((letter >= 'a' && letter <= 'z') || (letter >= 'A' && letter <= 'Z'))) {
    return false;
  }
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

// The file itself as a new-file diff, for when git cannot compare it. The file is read to its
// end to count its lines and check its encoding, but only what the preview can show is kept.
tl::expected<FileDiff, std::string> new_file_diff(const std::string& top, const std::string& path) {
  auto failed = [&path](int err) {
    return tl::unexpected(
        fmt::format("Impossibile leggere il file {}: {}", path, base::os_error_text(err)));
  };
  const std::string full = top + "/" + path;
  // Without O_NONBLOCK, opening a FIFO would wait for a writer.
  base::UniqueFd fd(::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.ok()) return failed(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failed(errno);
  if (S_ISDIR(st.st_mode)) return failed(EISDIR);
  if (!S_ISREG(st.st_mode)) return failed(EINVAL);

  std::string body;
  std::uint64_t lines = 0;
  bool line_start = true, pending_cr = false, ends_with_lf = true;
  std::string carry;  // the start of a character the last read cut
  char buffer[64 * 1024];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(errno);
    if (n == 0) break;
    const std::string_view chunk(buffer, static_cast<std::size_t>(n));
    // The encoding, across reads: a character cut by the end of one read ends in the next.
    std::string joined;
    std::string_view checked = chunk;
    if (!carry.empty()) {
      joined = carry + std::string(chunk);
      checked = joined;
    }
    const base::Utf8Scan scan = base::scan_utf8(checked);
    if (scan.valid_up_to < checked.size() && !scan.cut_at_end) {
      return FileDiff{path, std::string(BINARY_NOTICE), true, false};
    }
    carry.assign(checked.substr(scan.valid_up_to));

    for (const char* p = chunk.data();
         (p = static_cast<const char*>(std::memchr(p, '\n', chunk.data() + chunk.size() - p)));
         ++p) {
      ++lines;
    }
    ends_with_lf = chunk.back() == '\n';
    for (std::size_t i = 0; i < chunk.size() && body.size() <= PREVIEW_LIMIT; ++i) {
      const char c = chunk[i];
      if (line_start) body += '+';
      line_start = false;
      if (c == '\n') {
        body += '\n';
        line_start = true;
        pending_cr = false;
        continue;
      }
      if (pending_cr) body += '\r';
      pending_cr = c == '\r';
      if (!pending_cr) body += c;
    }
  }
  if (!carry.empty()) return FileDiff{path, std::string(BINARY_NOTICE), true, false};
  if (!ends_with_lf) ++lines;
  if (body.size() <= PREVIEW_LIMIT) {
    if (pending_cr) body += '\r';
    if (!line_start) body += '\n';
  }
  std::string text = fmt::format(
      "diff --git a/{0} b/{0}\nnew file mode 100644\n--- /dev/null\n+++ b/{0}\n@@ -0,0 +1,{1} @@\n",
      path, lines);
  text += body;
  PreviewText preview = truncate_preview_text(std::move(text));
  return FileDiff{path, std::move(preview.text), true, preview.truncated};
}

// The folder whose `.git` entry git finds walking up from `folder`: the folder itself or the
// nearest parent that has one; empty when none has.
fs::path discovered_top(const fs::path& folder) {
  for (fs::path dir = folder;; dir = dir.parent_path()) {
    struct stat st {};
    if (::lstat((dir / ".git").c_str(), &st) == 0) return dir;
    if (dir == dir.parent_path()) return {};
  }
}

// The top folder of the worktree git works on from `cwd`, when it is the folder's own: the one
// that holds the repository git found from there. A worktree the repository's settings name
// elsewhere (core.worktree: /etc, the home folder) is refused with its path. Nothing when git
// names no worktree (no repository, a bare one).
tl::expected<std::optional<std::string>, std::string> own_worktree(const Git& git,
                                                                   const std::string& cwd) {
  auto top = git.look({"rev-parse", "--show-toplevel"});
  if (!top || !top->success || top->stdout_text.empty()) return std::nullopt;
  std::error_code ec;
  const fs::path real_top = fs::canonical(top->stdout_text, ec);
  const fs::path real_cwd = ec ? fs::path() : fs::canonical(cwd, ec);
  if (ec || real_top != discovered_top(real_cwd)) {
    return tl::unexpected(fmt::format(WORKTREE_ELSEWHERE, top->stdout_text));
  }
  return std::move(top->stdout_text);
}

}  // namespace

PreviewText truncate_preview_text(std::string text) {
  if (text.size() <= PREVIEW_LIMIT) return {std::move(text), false};
  std::size_t cut = PREVIEW_LIMIT;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  if (cut > 0) {
    const auto lf = text.rfind('\n', cut - 1);
    if (lf != std::string::npos) cut = lf;
  }
  text.resize(cut);
  return {std::move(text), true};
}

FileDiff truncate_diff_preview(std::string path, std::string_view bytes, bool untracked, bool cut) {
  const base::Utf8Scan scan = base::scan_utf8(bytes);
  const bool text = scan.valid_up_to == bytes.size() || (cut && scan.cut_at_end);
  if (!text || bytes.starts_with(BINARY_LINE) ||
      bytes.find("\n" + std::string(BINARY_LINE)) != std::string_view::npos) {
    return {std::move(path), std::string(BINARY_NOTICE), untracked, false};
  }
  // What decides the preview lies within its first PREVIEW_LIMIT + 1 bytes.
  PreviewText preview = truncate_preview_text(std::string(bytes.substr(0, PREVIEW_LIMIT + 1)));
  return {std::move(path), std::move(preview.text), untracked, preview.truncated};
}

tl::expected<GitStatus, std::string> read_git_status(const std::string& cwd,
                                                     const GitSetup& setup) {
  if (auto ok = check_git_workdir(cwd); !ok) return tl::unexpected(std::move(ok.error()));
  const Git git(setup, cwd);
  auto head = read_git_head(git);
  if (!head) return tl::unexpected(std::move(head.error()));
  GitStatus status;
  if (!head->branch) return status;
  // Everything below reads the worktree.
  if (auto top = own_worktree(git, cwd); !top) return tl::unexpected(std::move(top.error()));
  status.is_repo = true;
  status.branch = std::move(*head->branch);

  // A branch without a commit compares with the empty tree.
  const std::optional<std::string> base =
      head->unborn ? empty_tree_id(git) : std::optional<std::string>("HEAD");
  if (base) {
    auto numstat =
        git.look_bytes(with_no_drivers({"diff", *base, "--numstat", "--no-renames", "-z"}, {}));
    if (numstat && numstat->code == 0) {
      add_numstat(status, base::sanitize_utf8(numstat->stdout_bytes), numstat->stdout_cut);
    }
  }
  if (auto short_status =
          git.look_bytes({"status", "--porcelain", "-z", std::string(SUBMODULES_SUMMARISED)})) {
    add_short_status(status, base::sanitize_utf8(short_status->stdout_bytes),
                     short_status->stdout_cut);
  }
  auto counts = git.look({"rev-list", "--left-right", "--count", "@{upstream}...HEAD"});
  if (counts && counts->success) add_upstream(status, *counts);
  return status;
}

tl::expected<GitBranches, std::string> list_branches(const std::string& cwd,
                                                     const GitSetup& setup) {
  if (auto ok = check_git_workdir(cwd); !ok) return tl::unexpected(std::move(ok.error()));
  const Git git(setup, cwd);
  auto head = read_git_head(git);
  if (!head) return tl::unexpected(std::move(head.error()));
  GitBranches branches;
  if (!head->branch) return branches;
  branches.current = std::move(*head->branch);
  auto listing = git.look({"branch", "--list", "--format=%(refname:short)"});
  if (!listing) return branches;
  std::string_view rest = listing->stdout_text;
  while (!rest.empty()) {
    const auto lf = rest.find('\n');
    const std::string_view line = base::trim_view(rest.substr(0, lf), WhiteSpace::UnicodeOnly);
    if (!line.empty()) branches.branches.emplace_back(line);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
  }
  return branches;
}

tl::expected<FileDiff, std::string> read_file_diff(const std::string& cwd, std::string_view path,
                                                   const GitSetup& setup) {
  if (auto ok = check_git_workdir(cwd); !ok) return tl::unexpected(std::move(ok.error()));
  const std::string file(base::trim_view(path, WhiteSpace::UnicodeOnly));
  if (file.empty() || !base::is_path_text(file)) {
    return tl::unexpected(std::string(INVALID_PATH));
  }
  if (!stays_inside(file)) return tl::unexpected(std::string(PATH_ESCAPES));

  Git git(setup, cwd);
  auto top = own_worktree(git, cwd);
  if (!top) return tl::unexpected(std::move(top.error()));
  if (*top) git.set_folder(std::move(**top));

  // The path names one file: no glob or pathspec magic in it.
  auto known = git.look({"--literal-pathspecs", "ls-files", "--error-unmatch", "--", file});
  if (known && known->success) {
    auto against = [&](const std::string& base) {
      return git.look_bytes(
          with_no_drivers({"--literal-pathspecs", "diff", base, "--no-renames"}, {"--", file}));
    };
    auto diff = against("HEAD");
    if (!diff) return tl::unexpected(std::move(diff.error()));
    if (diff->code != 0) {
      // Staged on a branch without a commit yet: everything is new against the empty tree.
      std::optional<GitBytesOutput> retry;
      auto head = read_git_head(git);
      if (head && head->unborn) {
        if (auto empty = empty_tree_id(git)) {
          if (auto again = against(*empty); again && again->code == 0) retry = std::move(*again);
        }
      }
      if (!retry)
        return tl::unexpected(fmt::format("git diff non riuscito: {}", diff->stderr_text));
      *diff = std::move(*retry);
    }
    return truncate_diff_preview(file, diff->stdout_bytes, false, diff->stdout_cut);
  }

  auto added = git.look_bytes(with_no_drivers({"diff", "--no-index"}, {"--", "/dev/null", file}));
  if (added && (added->code == 0 || added->code == 1)) {
    return truncate_diff_preview(file, added->stdout_bytes, true, added->stdout_cut);
  }
  return new_file_diff(git.folder(), file);
}

}  // namespace orvik::devtools
