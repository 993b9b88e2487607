#include "shell/app_identity.hpp"

#include "base/text.hpp"
#include "framework/program_name.hpp"

namespace orvik::shell {

tl::expected<void, std::string> set_app_user_model_id(std::string_view id) {
  if (id.empty() || id.find('\0') != std::string_view::npos ||
      base::utf16_len(id) > MAX_APP_IDENTITY_UTF16_UNITS) {
    return tl::unexpected(std::string("Invalid Windows application identity"));
  }
  // Linux has no per-process identity call that can fail: the name is handed to the framework.
  framework::set_program_name(std::string(id));
  return {};
}

}  // namespace orvik::shell
