#pragma once
// The two documents the applications of the suite share (session and appearance), kept as the
// frontend's text byte for byte in one folder under the user's home that every application uses
// alike, and the command that would end another application of the suite.
#include <tl/expected.hpp>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "commands/command_table.hpp"

namespace orvik::shell {

inline constexpr std::string_view SUITE_SESSION_FILE = "session.json";
inline constexpr std::string_view SUITE_APPEARANCE_FILE = "appearance.json";
// Larger documents are refused on writing and read as absent.
inline constexpr std::size_t SUITE_FILE_LIMIT = 262144;

// ~/.zandrel/suite/<file>, or "Cannot resolve the home directory." when there is no home.
tl::expected<std::filesystem::path, std::string> suite_dir_path(std::string_view file);

// The file's text; nothing when it, or its folder, does not exist or it is above the limit.
// At most one byte more than the limit is read, whatever the file's size.
tl::expected<std::optional<std::string>, std::string> read_suite_file(std::string_view file);

// Checks that `payload` is a JSON object within the limit and replaces the file with it in one
// step (a temporary "<name>.<pid>.tmp" beside it, flushed, then moved over it).
tl::expected<void, std::string> write_suite_file(std::string_view file, std::string_view payload);

// The temporary name of one process's write of `file`: the name with every trailing ".json"
// removed, then ".<pid>.tmp".
std::string suite_temp_name(std::string_view file, long pid);

// suite_session_read/_write, suite_appearance_read/_write and suite_app_quit.
orvik::commands::RowSet suite_file_rows();

}  // namespace orvik::shell
