/*
 * Keeps at most one recorded global shortcut for each kind and swaps it on request. The commands
 * built by shortcut_rows call set_shortcut, which stops early for a profile without the companion,
 * hands the change to register_shortcut and announces a success to the frontend. The slots are the
 * only state kept between calls, and each has its own lock.
 */
#include "shell/shortcuts.hpp"

#include <fmt/format.h>

#include <mutex>
#include <optional>

#include "base/json.hpp"
#include "base/log.hpp"
#include "commands/command_rows.hpp"
#include "framework/app.hpp"
#include "shell/app_profile.hpp"

namespace orvik::shell {

namespace {

struct Slot {
  std::string_view label;  // as the messages name the kind
  // Guards `shortcut` only; the label does not change after construction.
  std::mutex mu;
  // What the next change must unregister; empty while the kind is off and while a new registration
  // is under way.
  std::optional<framework::Shortcut> shortcut;
};

Slot& slot_of(ShortcutKind kind) {
  static Slot companion{"Pellin", {}, {}};
  static Slot dictation{"dictation", {}, {}};
  return kind == ShortcutKind::Companion ? companion : dictation;
}

}  // namespace

tl::expected<void, std::string> register_shortcut(ShortcutKind kind, framework::AppHandle& app,
                                                  bool enabled, std::string_view accelerator,
                                                  const framework::ShortcutHandler& on_press) {
  Slot& slot = slot_of(kind);
  std::optional<framework::Shortcut> parsed;
  // Parsing comes before the slot is touched, so a bad accelerator returns with the old shortcut
  // still registered.
  if (enabled) {
    auto read = framework::parse_accelerator(accelerator);
    if (!read) {
      return tl::unexpected(
          fmt::format("invalid {} shortcut '{}': {}", slot.label, accelerator, read.error()));
    }
    parsed = std::move(*read);
  }
  framework::GlobalShortcuts plugin = app.global_shortcut();
  {
    std::lock_guard lock(slot.mu);
    // The slot is emptied before the new registration is tried, so a refusal below leaves it
    // empty. Setting the same accelerator again also passes through here: it is released first,
    // then registered with the new handler.
    if (std::optional<framework::Shortcut> old = std::exchange(slot.shortcut, std::nullopt)) {
      (void)plugin.unregister(*old);
    }
  }
  // Switching off ends here, after the old shortcut was released.
  if (!parsed) return {};
  // Not under the slot's lock: the registration may take the system's time.
  if (auto registered = plugin.register_shortcut(*parsed, on_press); !registered) {
    // Logged here as well, since the start discards the outcome: a combination the window
    // manager or another program holds is never lost without a word.
    std::string message = fmt::format("failed to register {} shortcut '{}': {}", slot.label,
                                      accelerator, registered.error());
    base::log::warn("app_core::shortcuts", message);
    return tl::unexpected(std::move(message));
  }
  // The lock is taken again only to record the shortcut, which the system has accepted by now.
  std::lock_guard lock(slot.mu);
  slot.shortcut = std::move(parsed);
  return {};
}

tl::expected<void, std::string> set_shortcut(ShortcutKind kind, framework::AppHandle& app,
                                             bool hosts_companion, bool enabled,
                                             std::string_view accelerator,
                                             const framework::ShortcutHandler& on_press) {
  if (!hosts_companion) return {};
  // An error returns before the event; switching off counts as a success and is announced, even if
  // the kind was already off.
  if (auto done = register_shortcut(kind, app, enabled, accelerator, on_press); !done) {
    return done;
  }
  (void)app.emit(PELLIN_SHORTCUT_CHANGED_EVENT, base::Json());
  return {};
}

orvik::commands::RowSet shortcut_rows(const WidgetWindowHooks& hooks) {
  using orvik::commands::app;
  using orvik::commands::args;
  using orvik::commands::key;
  using orvik::commands::sync_command;
  orvik::commands::RowSet rows;
  const std::pair<const char*, std::pair<ShortcutKind, framework::ShortcutHandler>> kinds[] = {
      {"set_pellin_shortcut", {ShortcutKind::Companion, hooks.on_pellin_shortcut}},
      {"set_dictation_shortcut", {ShortcutKind::Dictation, hooks.on_dictation_shortcut}},
  };
  for (const auto& [name, kind] : kinds) {
    // The lambda holds its own copies of the kind and handler, since `kinds` ends with this
    // function. The profile is asked at each call, not when the rows are built.
    rows.push_back(sync_command(
        name, args(app(), key<bool>("enabled"), key<std::string>("accelerator")),
        [kind = kind.first, on_press = kind.second](framework::AppHandle handle, bool enabled,
                                                    const std::string& accelerator) {
          return set_shortcut(kind, handle, profile_hosts_companion(), enabled, accelerator,
                              on_press);
        }));
  }
  return rows;
}

}  // namespace orvik::shell
