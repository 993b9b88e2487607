#pragma once
// The glob tool: files by name pattern, most recently modified first. Its walk is its own: no
// ignore files, dot-files included, but eight build and dependency folders are never entered
// and credential files are never reported.
#include <string>
#include <string_view>
#include <vector>

#include "agent/common/regex.hpp"
#include "agent/engine/tool.hpp"
#include "base/json_fwd.hpp"

namespace orvik::agent::tools {

inline constexpr std::string_view kGlobName = "glob";

// Folder names neither the glob nor the grep walk enters (exact bytes).
bool is_skipped_folder_name(std::string_view name);

// The `pattern` member as text; the label of glob and grep.
std::string pattern_label(const base::Json& args);

struct GlobMatch {
  // Components below the searched folder joined with "/", each as the tools show a name
  // (common::shown_path).
  std::string path;
  // Modification time in milliseconds since 1970; 0 when unknown or earlier.
  double mtime_ms = 0;
};

// Bare names match at any depth ("**/" is put in front of a pattern without "/"); "**/" spans
// folders, "*" and "?" stay inside one (all three take a line feed too); every other character
// stands for itself. A pattern that does not compile gives an expression that matches nothing.
common::Regex glob_pattern_to_regex(std::string_view pattern);

// Breadth-first walk of `folder` (at most 15 levels, stops collecting at 800 matches), sorted by
// time, newest first, ties in walk order. Blocks; never fails.
std::vector<GlobMatch> glob_files(const std::string& folder, std::string_view pattern);

engine::ToolPtr make_glob_tool();

}  // namespace orvik::agent::tools
