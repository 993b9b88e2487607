/*
 * Builds the table of window commands that the frontend can call, with the two coroutines behind
 * opening and releasing a widget window. Each of these hands the surfaces' hooks a callback that
 * owns the sending end of a one-shot channel, then suspends on the receiving end, so it ends when
 * the callback runs or when its last copy is destroyed. The other rows answer at once, or act on
 * the calling window or one looked up by label. The hooks are copied into the rows, but the clock
 * is kept as a bare pointer and must outlive them.
 */
#include "shell/window_commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <string>

#include "base/async/channel.hpp"
#include "base/async/clock.hpp"
#include "base/async/race.hpp"
#include "commands/command_rows.hpp"
#include "framework/app.hpp"
#include "shell/app_profile.hpp"
#include "shell/main_window.hpp"

namespace orvik::shell {

namespace {

using orvik::commands::CommandResult;
using orvik::commands::Task;

bool is_widget_label(std::string_view label) {
  // The list is held in a local so that both iterators below come from the same range.
  auto labels = widget_window_labels();
  return std::find(labels.begin(), labels.end(), label) != labels.end();
}

// The sending side of a completion, shared by the copies of the operation that carries it: once
// the last copy goes unsent, the waiting command learns that no answer will come.
template <class T>
using SharedSender = std::shared_ptr<base::async::OneshotSender<T>>;

// True means that the queued operation ran; a foreign label, a dropped operation and a time-out
// all give false. The parameters are taken by value because the coroutine's frame has to own them
// across the suspension.
Task<bool> open_widget_window(WidgetWindowHooks hooks, base::async::Clock* clock,
                              framework::AppHandle app, std::string label) {
  if (!is_widget_label(label)) co_return false;
  auto [sender, receiver] = base::async::oneshot<bool>();
  auto shared = std::make_shared<base::async::OneshotSender<bool>>(std::move(sender));
  hooks.enqueue_widget_op(app, label, [shared] { (void)shared->send(true); });
  // This frame's own reference must go before the wait. If it stayed, an operation dropped unrun
  // would leave the sender alive, and the command would sit out all 15 seconds.
  shared.reset();
  base::async::Clock& time = clock ? *clock : base::async::system_clock();
  auto waiting = base::async::with_timeout(
      receiver.recv(), time,
      std::chrono::duration_cast<base::async::Clock::Duration>(OPEN_WIDGET_WAIT));
  auto outcome = co_await std::move(waiting);
  // A signal after the time-out goes into a closed channel.
  receiver.close();
  // The outer value is missing after a time-out, the inner one when the sender went away unsent.
  co_return outcome.has_value() && outcome->value_or(false);
}

// Has no time-out of its own: it relies on the hook either calling the callback or dropping it.
Task<bool> release_widget_window(WidgetWindowHooks hooks, framework::AppHandle app,
                                 framework::Window window) {
  auto [sender, receiver] = base::async::oneshot<bool>();
  auto shared = std::make_shared<base::async::OneshotSender<bool>>(std::move(sender));
  hooks.release_widget_ops(app, window.label(),
                           [shared](bool released) { (void)shared->send(released); });
  // As above, but with more at stake: a reference kept here would suspend the command for good if
  // the callback were dropped.
  shared.reset();
  auto answer = co_await receiver.recv();
  co_return answer.value_or(false);
}

}  // namespace

// With a work area from y 0 and 1040 high, a client bottom of 1080 gives 40 and one of 1000 gives
// 0.
std::int32_t bottom_obstruction(std::int32_t client_bottom,
                                const std::optional<framework::Monitor>& monitor) {
  if (!monitor) return 0;
  // Summed in 64 bits, since position plus height can pass the 32-bit range.
  const std::int64_t work_bottom = static_cast<std::int64_t>(monitor->work_area_position.y) +
                                   static_cast<std::int64_t>(monitor->work_area_size.height);
  const std::int64_t below = static_cast<std::int64_t>(client_bottom) - work_bottom;
  // A work area at negative coordinates can push the difference past INT32_MAX, hence the upper
  // limit.
  return below > 0 ? static_cast<std::int32_t>(std::min<std::int64_t>(below, INT32_MAX)) : 0;
}

orvik::commands::RowSet window_command_rows(const WidgetWindowHooks& hooks,
                                            base::async::Clock* clock) {
  using orvik::commands::app;
  using orvik::commands::args;
  using orvik::commands::async_command;
  using orvik::commands::calling_window;
  using orvik::commands::key;
  using orvik::commands::webview_window;
  orvik::commands::RowSet rows;

  // The window frame's look is fixed when the main window is built; these only answer.
  rows.push_back(async_command("set_window_theme", args(app(), key<std::string>("theme")),
                               [](framework::AppHandle, std::string) -> Task<void> { co_return; }));
  rows.push_back(async_command(
      "set_window_theme_color",
      args(app(), key<std::uint8_t>("r"), key<std::uint8_t>("g"), key<std::uint8_t>("b")),
      [](framework::AppHandle, std::uint8_t, std::uint8_t, std::uint8_t) -> Task<void> {
        co_return;
      }));

  // The work area of the window's monitor stands for the taskbar: panels that hide themselves
  // reserve no room here, so nothing is added for them.
  rows.push_back(async_command(
      "window_bottom_obstruction", args(calling_window()),
      [](framework::Window window) -> Task<tl::expected<std::int32_t, std::string>> {
        auto position = window.inner_position();
        if (!position) co_return tl::unexpected(std::move(position.error()));
        auto size = window.inner_size();
        // An unreadable size counts as no obstruction, whereas an unreadable position above is
        // reported as an error.
        if (!size) co_return 0;
        auto monitor = window.current_monitor();
        const std::int64_t bottom =
            static_cast<std::int64_t>(position->y) + static_cast<std::int64_t>(size->height);
        // Only the upper side is limited, because adding a height cannot take the sum below the
        // 32-bit minimum. A failed monitor query is treated like no monitor and gives 0.
        co_return bottom_obstruction(
            static_cast<std::int32_t>(std::min<std::int64_t>(bottom, INT32_MAX)),
            monitor ? *monitor : std::nullopt);
      }));

  // The lambda is no coroutine itself: it passes copies of its captures on, so the running task
  // does not depend on the row staying alive. A null clock is resolved at each call.
  rows.push_back(async_command("open_widget_window", args(app(), key<std::string>("label")),
                               [hooks, clock](framework::AppHandle handle, std::string label) {
                                 return open_widget_window(hooks, clock, std::move(handle),
                                                           std::move(label));
                               }));
  rows.push_back(async_command("release_widget_window", args(app(), webview_window()),
                               [hooks](framework::AppHandle handle, framework::Window window) {
                                 return release_widget_window(hooks, std::move(handle),
                                                              std::move(window));
                               }));

  rows.push_back(
      async_command("show_main_window", args(app()),
                    [](framework::AppHandle handle) -> Task<tl::expected<void, std::string>> {
                      std::optional<framework::Window> main = handle.get_window(MAIN_WINDOW_LABEL);
                      if (!main) co_return tl::unexpected(std::string("Main window not found"));
                      co_return main->show();
                    }));

  // Show comes before focus; either may fail without stopping the other.
  rows.push_back(async_command(
      "raise_window_to_front", args(app(), key<std::string>("label")),
      [](framework::AppHandle handle, std::string label) -> Task<tl::expected<void, std::string>> {
        std::optional<framework::Window> window = handle.get_window(label);
        if (!window) co_return tl::unexpected(fmt::format("window {} not found", label));
        // The window is copied into the closure, as the local optional may be gone when the main
        // thread gets to it. The command's result tells only whether the closure was handed over,
        // not whether the window rose.
        co_return handle.run_on_main_thread([window = *window] {
          (void)window.show();
          (void)window.set_focus();
        });
      }));
  return rows;
}

}  // namespace orvik::shell
