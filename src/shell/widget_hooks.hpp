#pragma once
// What the shell's commands and shortcuts take from the desktop surfaces: the widget window
// operation queue and the press handlers of the companion shortcuts. The program hands in the
// surfaces' own; a build without widget windows uses no_widget_windows().
#include <functional>
#include <string_view>

#include "framework/fwd.hpp"
#include "framework/services.hpp"

namespace orvik::shell {

struct WidgetWindowHooks {
  // Queues `operation` for the widget window `label` and returns at once. The operation runs at
  // most once; for a label that is not a widget label of the profile it is dropped unrun, and
  // so is everything it holds.
  std::function<void(const framework::AppHandle& app, std::string_view label,
                     std::function<void()> operation)>
      enqueue_widget_op;
  // Destroys the widget window `label` when it is hidden and unused, and calls `done` with
  // whether it did; `done` may also be dropped without a call.
  std::function<void(const framework::AppHandle& app, std::string_view label,
                     std::function<void(bool)> done)>
      release_widget_ops;
  // The webview of `label` reports that it listens.
  std::function<void(const framework::AppHandle& app, std::string_view label)>
      mark_widget_window_ready;
  framework::ShortcutHandler on_pellin_shortcut;
  framework::ShortcutHandler on_dictation_shortcut;
};

// No widget window exists: every operation is dropped, every release answers false, presses and
// ready reports do nothing.
WidgetWindowHooks no_widget_windows();

}  // namespace orvik::shell
