/*
 * Builds the two things that join the modules to the shell: the hooks through which shell code
 * reaches the widget windows, and the table of commands the page can call. The hooks are made once
 * and shared: the table's shell rows receive them here, and program_parts takes its two shortcut
 * handlers from the same object. The table is filled module by module, then handed out read-only
 * for dispatch.
 */
#include "program_commands.hpp"

#include "agent_host/agent_host_rows.hpp"
#include "connectivity/connectivity_rows.hpp"
#include "devtools/git_rows.hpp"
#include "framework/app.hpp"
#include "provisioning/bluez/bluez_rows.hpp"
#include "recordings/batch_upload_rows.hpp"
#include "recordings/call_detection_rows.hpp"
#include "recordings/capture_records.hpp"
#include "recordings/recording_upload_rows.hpp"
#include "recordings/recording_vault_rows.hpp"
#include "shell/commands.hpp"
#include "shell/main_window.hpp"
#include "shell/tray.hpp"
#include "shell/widget_hooks.hpp"
#include "surfaces/notifications.hpp"
#include "surfaces/surfaces_rows.hpp"
#include "surfaces/widgets.hpp"
#include "trust/trust_rows.hpp"
#include "updates/update_rows.hpp"

namespace orvik::desktop {

// The shell's window commands and shortcuts reach the widget windows through the surfaces' queue
// and press handlers.
const shell::WidgetWindowHooks& widget_hooks() {
  // Built on the first call and const from then on, so the returned reference stays valid until
  // static destruction at exit.
  static const shell::WidgetWindowHooks hooks = [] {
    shell::WidgetWindowHooks h;
    h.enqueue_widget_op = [](const framework::AppHandle& app, std::string_view label,
                             std::function<void()> operation) {
      // The queue calls its operations with an AppHandle, while the shell's operation takes none.
      // The wrapper drops the handle and owns the moved operation, which may run after this hook
      // has returned.
      surfaces::enqueue_widget_op(
          app, label, [operation = std::move(operation)](framework::AppHandle&) { operation(); });
    };
    h.release_widget_ops = [](const framework::AppHandle& app, std::string_view label,
                              std::function<void(bool)> done) {
      surfaces::release_widget_ops(app, label, std::move(done));
    };
    h.mark_widget_window_ready = [](const framework::AppHandle& app, std::string_view label) {
      surfaces::mark_widget_window_ready(app, label);
    };
    h.on_pellin_shortcut = [](framework::AppHandle& app, const framework::Shortcut&,
                              framework::ShortcutState state) {
      // Both edges of the key are passed on: Pressed arrives as true and a release as false, so
      // the handler must not take a call to mean a press.
      surfaces::on_pellin_shortcut(app, state == framework::ShortcutState::Pressed);
    };
    h.on_dictation_shortcut = [](framework::AppHandle& app, const framework::Shortcut&,
                                 framework::ShortcutState state) {
      surfaces::on_dictation_shortcut(app, state == framework::ShortcutState::Pressed);
    };
    return h;
  }();
  return hooks;
}

// The caller's hooks may be a temporary, as in program_parts, where they end with the calling
// statement. Rows that run later need their own copy.
std::shared_ptr<const commands::CommandTable> assemble_commands(
    const updates::UpdateHooks& update_hooks) {
  auto table = std::make_shared<commands::CommandTable>();
  shell::ShellServices shell_services;
  shell_services.widgets = widget_hooks();
  table->add(shell::command_rows(shell_services));
  table->add(agent_host::command_rows());
  table->add(devtools::command_rows());
  table->add(recordings::command_rows());
  table->add(recordings::recording_upload_rows());
  // Each assembled table gets a batch service of its own, whereas call detection below uses the
  // shared instance.
  auto batch_uploads = std::make_shared<recordings::BatchUploadService>();
  batch_uploads->batch_size = recordings::batch_size_from_environment();
  // The end of a batch upload is told with a plain desktop notification; its failure is dropped.
  batch_uploads->notify = [](const framework::AppHandle& app, const std::string& title,
                             const std::string& body) {
    (void)surfaces::route_notification(app, title, body, std::nullopt, std::nullopt, {});
  };
  // The move leaves batch_uploads null, so batch_size and notify have to be set before this.
  table->add(recordings::batch_upload_rows(std::move(batch_uploads)));
  table->add(recordings::call_detection_rows(recordings::CallDetection::shared()));
  table->add(recordings::capture_rows());
  table->add(provisioning::bluez::command_rows());
  table->add(trust::command_rows());
  table->add(updates::command_rows(update_hooks));
  table->add(connectivity::command_rows());
  // A click on a routed notification brings the main window forward and opens its route.
  // A capture takes the widget windows off the screen and brings back what was shown.
  table->add(surfaces::command_rows(
      [](const framework::AppHandle& app, const std::string& route) {
        shell::reveal_main_window(app);
        shell::navigate_frontend(app, route);
      },
      surfaces::widget_capture_hooks()));
  return table;
}

}  // namespace orvik::desktop
