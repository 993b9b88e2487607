#include "framework/permissions.hpp"

#include <fmt/format.h>

namespace orvik::framework {

std::string acl_refusal(std::string_view command) {
  return fmt::format("Command {} not allowed by ACL", command);
}

tl::expected<Admission, std::string> LocalOnlyAuthority::admit(const CallerInfo& caller) const {
  if (caller.origin != Origin::Local) return tl::unexpected(acl_refusal(caller.command));
  return Admission{};
}

}  // namespace orvik::framework
