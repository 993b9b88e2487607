/*
 * Supplies the main window's title and brings that window forward, revealing it first and only
 * then restoring it from the minimised state and focusing it.
 */
#include "shell/main_window.hpp"

#include "framework/app.hpp"
#include "framework/window.hpp"
#include "shell/app_profile.hpp"

namespace orvik::shell {

std::string main_window_title() { return branded_name(BRAND_WORD); }

void reveal_main_window(const framework::AppHandle& app) {
  std::optional<framework::Window> window = app.get_window(MAIN_WINDOW_LABEL);
  if (!window) return;
  reveal_window(*window);
  (void)window->unminimize();
  (void)window->set_focus();
}

}  // namespace orvik::shell
