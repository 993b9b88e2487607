/*
 * Closes what a webview's previous page left open in the HTTP fetch plugin. The plugin's page-load
 * hook hands the webview to the cleanup, which picks entries of the webview's resource table by
 * type-name prefix and closes them in one locked pass.
 */
#include "shell/http_reload_cleanup.hpp"

#include <fmt/format.h>

#include <vector>

#include "base/log.hpp"
#include "framework/plugins/plugins.hpp"
#include "framework/resources.hpp"
#include "framework/window.hpp"

namespace orvik::shell {

void http_reload_cleanup(framework::Window& webview) {
  std::shared_ptr<framework::ResourceTable> table = webview.resources();
  if (!table) return;
  table->with_lock([&](framework::ResourceTable::Locked& locked) {
    // The ids are gathered first and closed in a second loop, so no entry goes away while the walk
    // over the table is still running.
    std::vector<framework::ResourceId> leftovers;
    for (framework::ResourceId id : locked.ids()) {
      if (locked.type_name(id).starts_with(framework::plugins::HTTP_RESOURCE_TYPE_PREFIX)) {
        leftovers.push_back(id);
      }
    }
    for (framework::ResourceId id : leftovers) (void)locked.close(id);
    if (!leftovers.empty()) {
      base::log::debug("app_core::http_reload_cleanup",
                       fmt::format("Closed {} plugin-http resource(s) left by the previous page of "
                                   "webview {}",
                                   leftovers.size(), webview.label()));
    }
  });
}

std::unique_ptr<framework::Plugin> http_reload_cleanup_plugin() {
  return framework::PluginBuilder(std::string(HTTP_RELOAD_CLEANUP_PLUGIN))
      .on_page_load([](framework::Window& webview, const framework::PageLoadPayload& payload) {
        // Acting on a later load event could close fetches that the new page has already opened
        // itself.
        if (payload.event == framework::PageLoadEvent::Started) http_reload_cleanup(webview);
      })
      .build();
}

}  // namespace orvik::shell
