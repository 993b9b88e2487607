#include "shell/main_window.hpp"

#include "framework/app.hpp"
#include "framework/window.hpp"
#include "shell/app_profile.hpp"

namespace orvik::shell {

std::string main_window_title() {
  const AppProfile* profile = current_profile();
  if (profile == nullptr || profile->id == "all" || profile->product_name.empty()) {
    return std::string(BRAND_WORD);
  }
  return profile->product_name;
}

void reveal_window(framework::Window& window) { (void)window.show(); }

void reveal_main_window(const framework::AppHandle& app) {
  std::optional<framework::Window> window = app.get_window(MAIN_WINDOW_LABEL);
  if (!window) return;
  reveal_window(*window);
  (void)window->unminimize();
  (void)window->set_focus();
}

}  // namespace orvik::shell
