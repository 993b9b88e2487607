/*
 * Refuses texts with an embedded NUL before they are used as paths, and reports the refusal as an
 * error that names the argument; both checking functions share one test and one message.
 */
#include "base/path_text.hpp"

#include <fmt/format.h>

namespace orvik::base {

// An empty text passes, since nothing but a NUL is looked for.
bool is_path_text(std::string_view text) { return text.find('\0') == std::string_view::npos; }

std::string nul_in_path_error(std::string_view argument) {
  return fmt::format("invalid path in `{}`: {}", argument, kNulInPathReason);
}

tl::expected<void, std::string> check_path_text(std::string_view text, std::string_view argument) {
  if (!is_path_text(text)) return tl::unexpected(nul_in_path_error(argument));
  return {};
}

tl::expected<std::filesystem::path, std::string> path_from_text(std::string_view text,
                                                                std::string_view argument) {
  if (!is_path_text(text)) return tl::unexpected(nul_in_path_error(argument));
  return std::filesystem::path(std::string(text));
}

}  // namespace orvik::base
