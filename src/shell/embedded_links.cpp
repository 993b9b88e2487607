/*
 * Builds a plugin whose script is injected into all frames, not just the top one.
 */
#include "shell/embedded_links.hpp"

#include <string>

namespace orvik::shell {

std::unique_ptr<framework::Plugin> embedded_links_plugin() {
  return framework::PluginBuilder(std::string(EMBEDDED_LINKS_PLUGIN))
      .js_init_script(std::string(embedded_links_script()), /*all_frames=*/true)
      .build();
}

}  // namespace orvik::shell
