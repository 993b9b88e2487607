#pragma once
// Text that becomes a path. A JSON string from the page, the model or a file may hold U+0000;
// every system call ends a path at that byte, so a check that reads the whole text and the
// call that acts on it would see two different files ("/vault/x\0/../../elsewhere" passes a
// containment check and opens /vault/x; "allowlist.json\0" escapes a deny list by name and
// writes allowlist.json). Such text is refused before any check or call: every boundary that
// takes a path from outside goes through here, and so do the checks themselves.
#include <tl/expected.hpp>

#include <filesystem>
#include <string>
#include <string_view>

namespace orvik::base {

// Why a path text was refused, without naming the argument (the command layer's argument
// errors name it themselves).
inline constexpr std::string_view kNulInPathReason = "a path cannot contain a NUL character";

// False when the text holds U+0000 and so names no file.
bool is_path_text(std::string_view text);

// "invalid path in `{argument}`: a path cannot contain a NUL character".
std::string nul_in_path_error(std::string_view argument);

// Nothing, or nul_in_path_error(argument) when the text is no path.
tl::expected<void, std::string> check_path_text(std::string_view text, std::string_view argument);

// The text as a path, or nul_in_path_error(argument).
tl::expected<std::filesystem::path, std::string> path_from_text(std::string_view text,
                                                                std::string_view argument);

}  // namespace orvik::base
