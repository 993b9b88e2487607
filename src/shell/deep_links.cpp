#include "shell/deep_links.hpp"

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/log.hpp"
#include "framework/app.hpp"
#include "framework/plugin.hpp"
#include "framework/services.hpp"
#include "shell/app_profile.hpp"
#include "shell/main_window.hpp"

namespace orvik::shell {

bool is_deep_link(std::string_view argument, std::string_view scheme) {
  return argument.size() >= scheme.size() + 3 && argument.substr(0, scheme.size()) == scheme &&
         argument.substr(scheme.size(), 3) == "://";
}

tl::expected<void, std::string> set_up_deep_links(const framework::AppHandle& app) {
  // On Linux the desktop learns the scheme from the application's desktop entry
  // (x-scheme-handler); the backend's deep-link service writes and registers it.
  if (auto registered = app.deep_link().register_scheme(profile_deep_link_scheme()); !registered) {
    base::log::tagged_err(
        fmt::format("Failed to register deep link scheme: {}", registered.error()));
  }
  // The program path comes first and never matches.
  const std::string_view scheme = profile_deep_link_scheme();
  for (const std::string& argument : app.args()) {
    if (!is_deep_link(argument, scheme)) continue;
    base::log::tagged_out("Initial deep link received");
    app.manage(InitialDeepLink{argument});  // only the first one is kept
  }
  return app.plugin(framework::single_instance_plugin(&on_second_instance));
}

void on_second_instance(framework::AppHandle& app, std::vector<std::string> arguments,
                        std::string /*working_directory*/) {
  reveal_main_window(app);
  const std::string_view scheme = profile_deep_link_scheme();
  for (const std::string& argument : arguments) {
    if (!is_deep_link(argument, scheme)) continue;
    base::log::tagged_out("Deep link received");
    if (!app.get_window(MAIN_WINDOW_LABEL)) continue;  // dropped
    (void)app.emit(DEEP_LINK_EVENT, base::Json(argument));
  }
}

}  // namespace orvik::shell
