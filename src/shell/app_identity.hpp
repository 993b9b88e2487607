#pragma once
// The process's application identity towards the desktop. On Linux it is the program name the
// desktop groups the windows under (the windows' application id), which the framework's backend
// applies when it starts.
#include <tl/expected.hpp>

#include <string>
#include <string_view>

namespace orvik::shell {

inline constexpr std::size_t MAX_APP_IDENTITY_UTF16_UNITS = 128;

// Fails with "Invalid Windows application identity" for an empty id, one that holds a NUL
// character, or one longer than 128 UTF-16 code units.
tl::expected<void, std::string> set_app_user_model_id(std::string_view id);

}  // namespace orvik::shell
