#pragma once
// parent_directory and normalize_path (base/text.hpp) as byte strings: names that are not UTF-8
// are kept as they are (those two give text, with U+FFFD for them), so the result still names
// the file. For paths handed to the file system, not for paths shown as text.
#include <string>
#include <string_view>

namespace orvik::base {

std::string parent_directory_bytes(std::string_view path);
std::string normalize_path_bytes(std::string_view path);

}  // namespace orvik::base
