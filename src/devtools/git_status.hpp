#pragma once
// What the git view shows of the agent's working folder: its status, its local branches and the
// diff preview of one file. Each operation runs its git commands one after another on the
// calling (blocking) thread and keeps nothing between calls.
#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "devtools/git_tools.hpp"

namespace orvik::devtools {

// The preview sent to the page is at most this many bytes.
inline constexpr std::size_t PREVIEW_LIMIT = 200000;
inline constexpr std::string_view BINARY_NOTICE = "File binario: nessuna anteprima disponibile.";

struct GitFileStat {
  std::string path;  // relative to the repository's top folder
  std::uint64_t additions = 0;
  std::uint64_t deletions = 0;
  bool untracked = false;  // untracked entries carry 0 and 0

  bool operator==(const GitFileStat&) const = default;
};

// The not-a-repository value is the default one.
struct GitStatus {
  bool is_repo = false;
  std::string branch;  // "HEAD" when detached
  std::uint64_t additions = 0;
  std::uint64_t deletions = 0;
  std::uint64_t changed_files = 0;  // entries of the short status
  std::vector<GitFileStat> files;   // changed tracked files, then untracked ones
  std::uint64_t ahead = 0;
  std::uint64_t behind = 0;
  bool has_upstream = false;
};

struct GitBranches {
  std::string current;  // "" outside a repository
  std::vector<std::string> branches;
};

struct FileDiff {
  std::string path;  // as asked, trimmed
  std::string diff;  // unified diff, or BINARY_NOTICE
  bool untracked = false;
  bool truncated = false;
};

// Outside a repository: the default GitStatus. Errors: WORKDIR_MISSING, or git cannot start.
tl::expected<GitStatus, std::string> read_git_status(const std::string& cwd,
                                                     const GitSetup& setup = {});

// The files and counts that read_git_status takes from git's `diff --numstat -z` and
// `status --porcelain -z` output (bytes of a repository's names, either possibly cut short by
// the capture limit).
GitStatus read_status_listings(std::string_view numstat, bool numstat_cut,
                               std::string_view short_status, bool short_status_cut);

// Outside a repository: no current branch and no branches.
tl::expected<GitBranches, std::string> list_branches(const std::string& cwd,
                                                     const GitSetup& setup = {});

// The diff of one file against HEAD (tracked) or as a new file (untracked). `path` is relative
// to the repository's top folder and must stay inside it.
tl::expected<FileDiff, std::string> read_file_diff(const std::string& cwd, std::string_view path,
                                                   const GitSetup& setup = {});

// The preview of captured diff output: BINARY_NOTICE when it is not UTF-8 or reports binary
// files, else the text cut by truncate_preview_text. `cut`: the capture kept only a prefix.
FileDiff truncate_diff_preview(std::string path, std::string_view bytes, bool untracked,
                               bool cut = false);

struct PreviewText {
  std::string text;
  bool truncated = false;
};
// The text when it fits in PREVIEW_LIMIT bytes; else cut before the last line feed within the
// limit (on a character boundary), or at the limit when there is none.
PreviewText truncate_preview_text(std::string text);

}  // namespace orvik::devtools
