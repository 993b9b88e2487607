/*
 * Supplies a set of hooks that do nothing, so that callers can invoke each one without first
 * testing whether it is set.
 */
#include "shell/widget_hooks.hpp"

namespace orvik::shell {

WidgetWindowHooks no_widget_windows() {
  WidgetWindowHooks hooks;
  hooks.enqueue_widget_op = [](const framework::AppHandle&, std::string_view,
                               std::function<void()>) {};
  // Answers `done` at once with false, so a caller waiting for it still continues.
  hooks.release_widget_ops = [](const framework::AppHandle&, std::string_view,
                                std::function<void(bool)> done) { done(false); };
  hooks.mark_widget_window_ready = [](const framework::AppHandle&, std::string_view) {};
  hooks.on_pellin_shortcut = [](framework::AppHandle&, const framework::Shortcut&,
                                framework::ShortcutState) {};
  hooks.on_dictation_shortcut = hooks.on_pellin_shortcut;
  return hooks;
}

}  // namespace orvik::shell
