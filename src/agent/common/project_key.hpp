#pragma once
// The stable key of a working folder: it names the folder that holds the folder's session files
// and keys the folder's entry in allowlist.json, so it must not change for a given folder.
#include <string>
#include <string_view>

namespace orvik::agent::common {

// Each ASCII letter and digit kept, every run of other bytes one "-", cut to 120 bytes; an
// empty result is "root".
std::string sanitize_path_component(std::string_view text);

// The folder made absolute against the current folder and put into lexical normal form, with
// invalid UTF-8 replaced. Letter case is kept: two folders that differ only in case are two
// projects on a case-sensitive file system.
std::string absolute_normalized_path(std::string_view path);

// The sanitized key cut to 96 bytes, "-", and the FNV-1a 64 hash of the key in 16 lower-case
// hexadecimal digits (at most 113 bytes).
std::string project_session_dir_name(std::string_view cwd);

}  // namespace orvik::agent::common
