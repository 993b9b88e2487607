/*
 * Fills the security settings with the compiled content policy, exempts style-src, and leaves
 * asset protocol and prototype freezing off.
 */
#include "config/security.hpp"

#include <string>

namespace orvik::config {

framework::SecuritySettings security_settings() {
  framework::SecuritySettings security;
  security.csp = std::string(CONTENT_SECURITY_POLICY);
  security.csp_exempt_directives = {"style-src"};
  security.asset_protocol.enable = false;
  security.freeze_prototype = false;
  return security;
}

}  // namespace orvik::config
