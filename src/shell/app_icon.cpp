/*
 * Answers the page's icon, media-permission, file-panel and privacy-settings commands. All but
 * open_privacy_settings reply with a constant. That one starts the settings program on the shared
 * runtime and answers once the spawn has succeeded or failed, not when the program ends.
 */
#include "shell/app_icon.hpp"

#include <fmt/format.h>

#include <utility>

#include "base/async/runtime.hpp"
#include "base/process.hpp"
#include "commands/command_rows.hpp"
#include "framework/app.hpp"

namespace orvik::shell {

namespace {

using orvik::commands::Task;

// The desktop's settings application (GNOME's) at the page, without waiting for it; the child is
// reaped in the background once it ends.
tl::expected<void, std::string> open_privacy_settings(std::string_view kind) {
  std::vector<std::string> command = privacy_settings_command(kind);
  base::ChildSpec spec;
  // front() and begin() + 1 rely on privacy_settings_command returning a list that is never empty.
  spec.program = command.front();
  spec.args.assign(command.begin() + 1, command.end());
  spec.out = base::Stdio::null();
  spec.err = base::Stdio::null();
  // The settings window belongs to the user and must stay open when the ChildProcess object goes
  // away.
  spec.kill_on_drop = false;
  base::async::Runtime& runtime = base::async::Runtime::shared();
  auto child = base::ChildProcess::spawn(spec, runtime.executor());
  if (!child) {
    return tl::unexpected(
        fmt::format("Failed to open Settings: {}: {}", spec.program, child.error()));
  }
  // The child is a parameter, not a capture: a parameter lives in the coroutine frame, while a
  // capture would die with this lambda when the function returns. Without the wait an ended child
  // would stay a zombie.
  auto reap = [](base::ChildProcess running) -> Task<void> { (void)co_await running.wait(); };
  runtime.spawn(reap(std::move(*child)));
  return {};
}

}  // namespace

std::vector<std::string> privacy_settings_command(std::string_view kind) {
  // The comparison is case-sensitive, so "Microphone" falls through to the privacy page. An
  // unknown kind is not an error.
  std::string page = kind == "microphone"      ? "microphone"
                     : kind == "notifications" ? "notifications"
                                               : "privacy";
  return {std::string(SETTINGS_PROGRAM), std::move(page)};
}

orvik::commands::RowSet app_icon_rows() {
  using orvik::commands::app;
  using orvik::commands::args;
  using orvik::commands::async_command;
  using orvik::commands::key;
  orvik::commands::RowSet rows;

  // The icon is always the program's own embedded one; there are no alternates to switch to.
  rows.push_back(
      async_command("supports_alternate_icons", args(), []() -> Task<bool> { co_return false; }));
  rows.push_back(async_command("get_current_app_icon", args(),
                               []() -> Task<std::string> { co_return "default"; }));
  // The requested brand is ignored and the call still succeeds, so a page that offers a choice
  // gets no failure.
  rows.push_back(async_command("set_app_icon", args(key<std::string>("brandId")),
                               [](std::string) -> Task<void> { co_return; }));

  // No prompt and no system setting: the webview asks for media access itself.
  for (const char* name : {"request_microphone_permission", "check_microphone_permission",
                           "request_camera_permission", "check_camera_permission"}) {
    rows.push_back(async_command(name, args(), []() -> Task<std::string> { co_return "granted"; }));
  }

  rows.push_back(async_command("open_privacy_settings", args(key<std::string>("kind")),
                               [](std::string kind) -> Task<tl::expected<void, std::string>> {
                                 // open_privacy_settings takes a view of kind, which stays valid
                                 // because the call finishes before the coroutine's frame is
                                 // released.
                                 co_return open_privacy_settings(kind);
                               }));
  rows.push_back(
      async_command("file_panel_available", args(app(), key<std::string>("kind")),
                    [](framework::AppHandle, std::string) -> Task<bool> { co_return true; }));
  return rows;
}

}  // namespace orvik::shell
