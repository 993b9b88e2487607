#pragma once
// The grep tool: lines that match a regular expression (line_regex.hpp: the dialect ripgrep
// reads, matched in time linear in the input), "path:line:content", at most 30 per file. The walk
// honours .ignore and .gitignore files (the git ones inside a repository, with the repository's
// info/exclude and the user's global excludes), skips hidden entries, files over 2 MiB, the eight
// build and dependency folders and every credential file.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/engine/tool.hpp"
#include "base/async/cancellation.hpp"

namespace orvik::agent::tools {

inline constexpr std::string_view kGrepName = "grep";

// Searches `path` (a file, or a folder walked depth-first in byte order of the names) and
// returns the answer text; every problem is worded in the text, and a file or folder that could
// not be searched is named after the matches ("[not searched: path: reason]"). Stops soon once
// `cancel` is cancelled, also in the middle of a file. Blocks.
std::string grep_files(const std::string& path, std::string_view pattern,
                       const std::optional<std::string>& glob, bool ignore_case,
                       const base::async::CancellationToken& cancel);

// How one search ran, for measuring it against other tools: `whole_output` lifts the stop at the
// answer's size and its shortening, so that every match is listed; the counts are filled in.
struct GrepRun {
  bool whole_output = false;
  // Threads that search files, the walk's own included: 0 for as many as the processors allow
  // (at most 8); the answer is the same whatever the number.
  unsigned threads = 0;
  std::uint64_t files = 0;  // files searched
  std::uint64_t bytes = 0;  // bytes read from them
};
std::string grep_files(const std::string& path, std::string_view pattern,
                       const std::optional<std::string>& glob, bool ignore_case,
                       const base::async::CancellationToken& cancel, GrepRun& run);

engine::ToolPtr make_grep_tool();

}  // namespace orvik::agent::tools
