// The global-shortcut plugin: the page registers key combinations system-wide, on the same key
// grabs as the application's own shortcuts (AppHandle::global_shortcut), and hears each press
// and release on the channel it passed. An event is
// {"shortcut": <the text the page registered>, "id": <number>, "state": "Pressed"|"Released"}.
#include <cstdint>
#include <string>
#include <vector>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "framework/app.hpp"
#include "framework/invocation.hpp"
#include "framework/plugins/plugin_args.hpp"
#include "framework/plugins/plugins.hpp"
#include "framework/services.hpp"

namespace orvik::framework::plugins {
namespace {

using base::Json;

// The accelerators of the "shortcuts" argument, parsed, each with its text as the page wrote it.
struct Requested {
  std::string text;
  Shortcut shortcut;
};

tl::expected<std::vector<Requested>, std::string> requested_shortcuts(const Invocation& inv) {
  const Json& list = arg(inv, "shortcuts");
  if (!list.is_array()) return tl::unexpected(invalid_arg(inv, "shortcuts", "expected a list"));
  std::vector<Requested> out;
  for (const Json& item : list) {
    if (!item.is_string()) {
      return tl::unexpected(invalid_arg(inv, "shortcuts", "expected a list of texts"));
    }
    std::string text = item.get<std::string>();
    auto shortcut = parse_accelerator(text);
    if (!shortcut) return tl::unexpected(shortcut.error());
    out.push_back(Requested{std::move(text), std::move(*shortcut)});
  }
  return out;
}

void register_shortcuts(Invocation& inv) {
  auto requested = requested_shortcuts(inv);
  if (!requested) {
    inv.reject_message(requested.error());
    return;
  }
  const Json& handler = arg(inv, "handler");
  if (!handler.is_string()) {
    inv.reject_message(invalid_arg(inv, "handler", "expected a channel"));
    return;
  }
  auto channel = inv.channel(handler.get<std::string>());
  if (!channel) {
    inv.reject_message(channel.error());
    return;
  }
  GlobalShortcuts shortcuts = inv.app().global_shortcut();
  // All or none: a combination that cannot be had takes back the ones this call registered.
  std::vector<Shortcut> done;
  for (const Requested& one : *requested) {
    auto registered = shortcuts.register_shortcut(
        one.shortcut, [channel = *channel, text = one.text, id = global_shortcut_id(one.shortcut)](
                          AppHandle&, const Shortcut&, ShortcutState state) {
          // A page that is gone no longer hears its shortcut; the grab stays until unregistered.
          (void)channel.send(
              Json{{"shortcut", text},
                   {"id", id},
                   {"state", state == ShortcutState::Pressed ? "Pressed" : "Released"}});
        });
    if (!registered) {
      for (const Shortcut& taken : done) (void)shortcuts.unregister(taken);
      inv.reject_message(registered.error());
      return;
    }
    done.push_back(one.shortcut);
  }
  inv.resolve(Json());
}

void unregister_shortcuts(Invocation& inv) {
  auto requested = requested_shortcuts(inv);
  if (!requested) {
    inv.reject_message(requested.error());
    return;
  }
  GlobalShortcuts shortcuts = inv.app().global_shortcut();
  for (const Requested& one : *requested) {
    auto gone = shortcuts.unregister(one.shortcut);
    if (!gone) {
      inv.reject_message(gone.error());
      return;
    }
  }
  inv.resolve(Json());
}

class GlobalShortcutPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "global-shortcut"; }

  bool invoke(Invocation& inv) override {
    const std::string_view command = inv.plugin_command();
    if (command == "register") {
      register_shortcuts(inv);
    } else if (command == "unregister") {
      unregister_shortcuts(inv);
    } else if (command == "is_registered") {
      auto shortcut = text_arg(inv, "shortcut").and_then([](const std::string& text) {
        return parse_accelerator(text);
      });
      if (!shortcut) {
        inv.reject_message(shortcut.error());
      } else {
        inv.resolve(inv.app().global_shortcut().is_registered(*shortcut));
      }
    } else {
      return false;
    }
    return true;
  }
};

}  // namespace

std::uint32_t global_shortcut_id(const Shortcut& shortcut) {
  // FNV-1a of the canonical accelerator text: the same combination has the same id however the
  // page wrote it.
  return base::fnv1a_32(shortcut.to_string());
}

std::unique_ptr<Plugin> global_shortcut_plugin() {
  return std::make_unique<GlobalShortcutPlugin>();
}

}  // namespace orvik::framework::plugins
