/*
 * Implements the application services that lean on the platform backend: global shortcuts, tray
 * icons and the single-instance claim, together with the text and byte formats they use. An
 * accelerator text is parsed into a Shortcut, whose normal text form is then the key of the
 * shortcut table. Shortcut and tray entries are put into the core's tables before the backend is
 * called and taken out again if it refuses. Each table has its own mutex, which is released before
 * the backend call.
 */
#include "framework/services.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "base/text.hpp"
#include "framework/core.hpp"

namespace orvik::framework {

// ---- Single-instance hand-over ------------------------------------------------------------

std::string encode_hand_over(const HandOverMessage& message) {
  // Every field ends in a NUL, the last one too, so empty arguments survive: folder "/a" with
  // arguments "x" and "" becomes "/a", NUL, "x", NUL, NUL. A NUL inside a field would split it in
  // two on decoding.
  std::string out = message.cwd;
  out.push_back('\0');
  for (const std::string& arg : message.args) out.append(arg).push_back('\0');
  return out;
}

std::optional<HandOverMessage> decode_hand_over(std::string_view bytes) {
  std::vector<std::string> parts;
  // Only fields closed by a NUL count, so bytes after the last one are ignored. Input with no NUL
  // at all, including empty input, yields no message.
  for (std::size_t end; (end = bytes.find('\0')) != std::string_view::npos;) {
    parts.emplace_back(bytes.substr(0, end));
    bytes.remove_prefix(end + 1);
  }
  if (parts.empty()) return std::nullopt;
  HandOverMessage out{std::move(parts.front()), {}};
  // The first field was the folder; the rest become the arguments in their original order, and
  // there may be none.
  out.args.assign(std::make_move_iterator(parts.begin() + 1), std::make_move_iterator(parts.end()));
  return out;
}

// ---- Accelerators -------------------------------------------------------------------------

namespace {

using base::ascii_lower;

std::string_view trim(std::string_view text) {
  // The cast is needed because isspace is undefined for negative values, which bytes above 127
  // have where char is signed.
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  return text;
}

struct Name {
  std::string_view text;  // lower case
  std::uint8_t modifier;
};

// Several spellings share one bit. "cmd" alone means Super, while the combined forms such as
// "cmdorctrl" mean Control.
constexpr Name MODIFIER_NAMES[] = {
    {"control", MOD_CONTROL},
    {"ctrl", MOD_CONTROL},
    {"cmdorctrl", MOD_CONTROL},
    {"commandorcontrol", MOD_CONTROL},
    {"cmdorcontrol", MOD_CONTROL},
    {"commandorctrl", MOD_CONTROL},
    {"alt", MOD_ALT},
    {"option", MOD_ALT},
    {"shift", MOD_SHIFT},
    {"super", MOD_SUPER},
    {"meta", MOD_SUPER},
    {"cmd", MOD_SUPER},
    {"command", MOD_SUPER},
};

struct KeyAlias {
  std::string_view alias;  // lower case
  std::string_view code;
};

// Consulted last by key_code, for names that its letter, digit and function-key rules did not
// accept. The plus sign cannot be listed usefully, as parse_accelerator splits the text at it.
constexpr KeyAlias KEY_ALIASES[] = {
    {"space", "Space"},
    {"enter", "Enter"},
    {"return", "Enter"},
    {"tab", "Tab"},
    {"escape", "Escape"},
    {"esc", "Escape"},
    {"backspace", "Backspace"},
    {"delete", "Delete"},
    {"insert", "Insert"},
    {"home", "Home"},
    {"end", "End"},
    {"pageup", "PageUp"},
    {"pagedown", "PageDown"},
    {"arrowup", "ArrowUp"},
    {"up", "ArrowUp"},
    {"arrowdown", "ArrowDown"},
    {"down", "ArrowDown"},
    {"arrowleft", "ArrowLeft"},
    {"left", "ArrowLeft"},
    {"arrowright", "ArrowRight"},
    {"right", "ArrowRight"},
    {"comma", "Comma"},
    {",", "Comma"},
    {"period", "Period"},
    {".", "Period"},
    {"slash", "Slash"},
    {"/", "Slash"},
    {"semicolon", "Semicolon"},
    {";", "Semicolon"},
    {"quote", "Quote"},
    {"'", "Quote"},
    {"bracketleft", "BracketLeft"},
    {"[", "BracketLeft"},
    {"bracketright", "BracketRight"},
    {"]", "BracketRight"},
    {"backslash", "Backslash"},
    {"\\", "Backslash"},
    {"minus", "Minus"},
    {"-", "Minus"},
    {"equal", "Equal"},
    {"=", "Equal"},
    {"backquote", "Backquote"},
    {"`", "Backquote"},
    {"printscreen", "PrintScreen"},
};

// The key code of one token, or nothing.
std::optional<std::string> key_code(std::string_view token) {
  // Lower-casing first makes "k", "K" and "KeyK" all yield "KeyK", and "5" and "Digit5" both yield
  // "Digit5".
  std::string name = ascii_lower(token);
  if (name.size() == 1 && std::isalpha(static_cast<unsigned char>(name[0]))) {
    return fmt::format("Key{}", static_cast<char>(std::toupper(name[0])));
  }
  if (name.size() == 4 && name.rfind("key", 0) == 0 &&
      std::isalpha(static_cast<unsigned char>(name[3]))) {
    return fmt::format("Key{}", static_cast<char>(std::toupper(name[3])));
  }
  if (name.size() == 1 && std::isdigit(static_cast<unsigned char>(name[0]))) {
    return fmt::format("Digit{}", name);
  }
  if (name.size() == 6 && name.rfind("digit", 0) == 0 &&
      std::isdigit(static_cast<unsigned char>(name[5]))) {
    return fmt::format("Digit{}", name[5]);
  }
  if (name.size() >= 2 && name.size() <= 3 && name[0] == 'f' &&
      std::all_of(name.begin() + 1, name.end(), [](char c) { return std::isdigit(c); })) {
    int number = std::stoi(name.substr(1));
    // At most two digits get here, so the conversion cannot overflow. "f1" to "f24" pass; "f01" is
    // refused for its leading zero, and "f25" falls through to the alias table, where it finds
    // nothing.
    if (number >= 1 && number <= 24 && name[1] != '0') return fmt::format("F{}", number);
  }
  for (const KeyAlias& alias : KEY_ALIASES) {
    if (alias.alias == name) return std::string(alias.code);
  }
  return std::nullopt;
}

}  // namespace

std::string Shortcut::to_string() const {
  std::string text;
  // The fixed order gives one text per combination: "shift+ctrl+k" and "Ctrl+Shift+K" both become
  // "Control+Shift+KeyK". The shortcut table relies on this to recognise duplicates.
  constexpr std::array<std::pair<std::uint8_t, std::string_view>, 4> ORDER{{
      {MOD_CONTROL, "Control"},
      {MOD_ALT, "Alt"},
      {MOD_SHIFT, "Shift"},
      {MOD_SUPER, "Super"},
  }};
  for (const auto& [bit, name] : ORDER) {
    if (modifiers & bit) text += fmt::format("{}+", name);
  }
  return text + key;
}

tl::expected<Shortcut, std::string> parse_accelerator(std::string_view text) {
  // Blank text is caught here so that it gets its own message rather than the one about an empty
  // part.
  if (trim(text).empty()) return tl::unexpected(std::string("empty accelerator"));
  Shortcut shortcut;
  std::string_view rest = text;
  // Takes one token per round. "Ctrl + Shift+K" gives "Ctrl", "Shift" and "K", which set two
  // modifier bits and the key "KeyK". Modifiers may also follow the key, and repeating one changes
  // nothing because the bits are combined with OR.
  while (true) {
    auto plus = rest.find('+');
    std::string_view token = trim(rest.substr(0, plus));
    // Also catches a trailing plus: after "Ctrl+" the remainder is empty, but the loop still runs
    // once more and finds an empty token.
    if (token.empty()) return tl::unexpected(fmt::format("empty part in accelerator `{}`", text));
    std::string name = ascii_lower(token);
    auto modifier = std::find_if(std::begin(MODIFIER_NAMES), std::end(MODIFIER_NAMES),
                                 [&](const Name& n) { return n.text == name; });
    if (modifier != std::end(MODIFIER_NAMES)) {
      shortcut.modifiers |= modifier->modifier;
    } else if (auto code = key_code(token)) {
      // A key code is never empty, so a filled key means an earlier token already named one, as in
      // "A+B".
      if (!shortcut.key.empty()) {
        return tl::unexpected(fmt::format("more than one key in accelerator `{}`", text));
      }
      shortcut.key = std::move(*code);
    } else {
      return tl::unexpected(fmt::format("unknown key `{}`", token));
    }
    if (plus == std::string_view::npos) break;
    rest.remove_prefix(plus + 1);
  }
  // Modifiers alone, such as "Ctrl+Shift", do not make a shortcut.
  if (shortcut.key.empty()) return tl::unexpected(fmt::format("no key in accelerator `{}`", text));
  return shortcut;
}

// ---- Global shortcuts ---------------------------------------------------------------------

// The platform grabs and releases on the event-loop thread and waits for it, while that thread
// takes the table's lock to dispatch a press: the lock is never held across a platform call.
tl::expected<void, std::string> GlobalShortcuts::register_shortcut(const Shortcut& shortcut,
                                                                   ShortcutHandler handler) const {
  std::string key = shortcut.to_string();
  // The pointer doubles as the identity of this registration, telling it apart from a later one
  // for the same combination.
  auto ours = std::make_shared<const ShortcutHandler>(std::move(handler));
  {
    // The entry is reserved before the grab, so of two threads registering the same combination
    // only one reaches the platform, and a press that comes right after the grab finds its
    // handler.
    std::lock_guard lock(core_->shortcuts_mu);
    if (!core_->shortcuts.emplace(key, detail::AppCore::ShortcutEntry{shortcut, ours}).second) {
      return tl::unexpected(fmt::format("the shortcut {} is already registered", key));
    }
  }
  tl::expected<void, std::string> grabbed = core_->backend->shortcuts().register_hotkey(shortcut);
  bool gone = false;
  {
    std::lock_guard lock(core_->shortcuts_mu);
    auto found = core_->shortcuts.find(key);
    // The lock was free during the grab, so the entry may have been removed, or removed and
    // registered anew by someone else. Comparing the handlers shows which, and a failed grab
    // erases only its own entry.
    const bool still_ours = found != core_->shortcuts.end() && found->second.handler == ours;
    if (!grabbed && still_ours) core_->shortcuts.erase(found);
    gone = found == core_->shortcuts.end();
  }
  // Unregistered while the grab was on its way: release what it took.
  if (grabbed && gone) (void)core_->backend->shortcuts().unregister_hotkey(shortcut);
  return grabbed;
}

tl::expected<void, std::string> GlobalShortcuts::unregister(const Shortcut& shortcut) const {
  std::string key = shortcut.to_string();
  {
    // The entry goes first, so a later press finds no handler even while the platform still holds
    // the key. If the release then fails, the error is returned but the entry stays removed.
    std::lock_guard lock(core_->shortcuts_mu);
    auto found = core_->shortcuts.find(key);
    if (found == core_->shortcuts.end()) {
      return tl::unexpected(fmt::format("the shortcut {} is not registered", key));
    }
    core_->shortcuts.erase(found);
  }
  return core_->backend->shortcuts().unregister_hotkey(shortcut);
}

bool GlobalShortcuts::is_registered(const Shortcut& shortcut) const {
  std::lock_guard lock(core_->shortcuts_mu);
  // Answers from the table alone, so a shortcut counts as registered while its grab is still under
  // way.
  return core_->shortcuts.count(shortcut.to_string()) > 0;
}

// ---- Tray ---------------------------------------------------------------------------------

tl::expected<TrayIcon, std::string> AppHandle::create_tray(TrayIconSpec spec,
                                                           TrayMenuHandler on_menu,
                                                           TrayIconHandler on_icon) const {
  {
    // The handlers are stored before the icon is created, so an early click finds them, and a
    // duplicate id is refused without touching the icon that already uses it.
    std::lock_guard lock(core_->trays_mu);
    if (!core_->trays.emplace(spec.id, detail::AppCore::TrayHandlers{on_menu, on_icon}).second) {
      return tl::unexpected(fmt::format("a tray icon with the id `{}` already exists", spec.id));
    }
  }
  if (auto made = core_->backend->tray().create(spec); !made) {
    // Undoes the reservation, so the same id can be tried again after a failure.
    std::lock_guard lock(core_->trays_mu);
    core_->trays.erase(spec.id);
    return tl::unexpected(made.error());
  }
  return TrayIcon(spec.id);
}

void AppHandle::remove_tray(std::string_view id) const {
  {
    // An unknown id is ignored. When two threads remove the same icon, only the one that erases
    // the entry goes on to call the backend.
    std::lock_guard lock(core_->trays_mu);
    auto found = core_->trays.find(id);
    if (found == core_->trays.end()) return;
    core_->trays.erase(found);
  }
  core_->backend->tray().remove(id);
}

// ---- Single instance ----------------------------------------------------------------------

namespace {

class SingleInstancePlugin final : public Plugin {
 public:
  explicit SingleInstancePlugin(SingleInstanceCallback callback) : callback_(std::move(callback)) {}

  std::string_view name() const override { return "single-instance"; }

  tl::expected<void, std::string> setup(AppHandle& app, const Json&) override {
    auto& core = *app.core();
    {
      // The callback is in place before the claim is made, so a launch handed over right after the
      // claim finds it. The lock is released before the backend is called.
      std::lock_guard lock(core.single_instance_mu);
      core.single_instance_callback = callback_;
    }
    // The outcome of the claim becomes the result of setup, so a failed claim is reported as a
    // failed plugin.
    return core.backend->single_instance().claim(core.context.config.identifier, core.args);
  }

 private:
  SingleInstanceCallback callback_;
};

}  // namespace

std::unique_ptr<Plugin> single_instance_plugin(SingleInstanceCallback callback) {
  return std::make_unique<SingleInstancePlugin>(std::move(callback));
}

}  // namespace orvik::framework
