#pragma once
// The companion's two system-wide shortcuts: the companion shortcut (off at start) and the
// dictation shortcut (Alt+Space at start), each held in a process-wide slot of its own, and the
// commands through which the frontend changes or switches off each of them.
#include <tl/expected.hpp>

#include <string>
#include <string_view>

#include "commands/command_table.hpp"
#include "framework/services.hpp"
#include "shell/widget_hooks.hpp"

namespace orvik::shell {

inline constexpr std::string_view PELLIN_SHORTCUT_CHANGED_EVENT = "pellin-shortcut-changed";

enum class ShortcutKind { Companion, Dictation };

// Switches the kind off (`enabled` false: the accelerator is not looked at), or on with the
// accelerator and `on_press` as its handler. A text that does not parse changes nothing; a
// combination the system refuses leaves the kind off.
tl::expected<void, std::string> register_shortcut(ShortcutKind kind, framework::AppHandle& app,
                                                  bool enabled, std::string_view accelerator,
                                                  const framework::ShortcutHandler& on_press);

// The body of set_pellin_shortcut and set_dictation_shortcut: nothing at all when the profile
// does not host the companion; else the registration, and "pellin-shortcut-changed" to every
// window after a change.
tl::expected<void, std::string> set_shortcut(ShortcutKind kind, framework::AppHandle& app,
                                             bool hosts_companion, bool enabled,
                                             std::string_view accelerator,
                                             const framework::ShortcutHandler& on_press);

// set_pellin_shortcut and set_dictation_shortcut, with the hooks' press handlers.
orvik::commands::RowSet shortcut_rows(const WidgetWindowHooks& hooks);

}  // namespace orvik::shell
