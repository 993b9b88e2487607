// The deep-link plugin: the page asks for the link that opened the application. That is the
// first process argument under one of the configured schemes, and later the last link that a
// second launch handed over (the program passes those on as "deep-link" events).
#include <mutex>

#include "base/json.hpp"
#include "framework/app.hpp"
#include "framework/events.hpp"
#include "framework/invocation.hpp"
#include "framework/plugins/plugins.hpp"

namespace orvik::framework::plugins {
namespace {

using base::Json;

// The schemes of the configuration: {"desktop": {"schemes": [...]}} or a list of such objects.
std::vector<std::string> configured_schemes(const Json& config) {
  std::vector<std::string> schemes;
  if (!config.is_object()) return schemes;
  auto desktop = config.find("desktop");
  if (desktop == config.end()) return schemes;
  auto add = [&](const Json& entry) {
    auto list = entry.is_object() ? entry.find("schemes") : entry.end();
    if (!entry.is_object() || list == entry.end() || !list->is_array()) return;
    for (const Json& scheme : *list) {
      if (scheme.is_string()) schemes.push_back(scheme.get<std::string>());
    }
  };
  if (desktop->is_array()) {
    for (const Json& entry : *desktop) add(entry);
  } else {
    add(*desktop);
  }
  return schemes;
}

class DeepLinkPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "deep-link"; }

  tl::expected<void, std::string> setup(AppHandle& app, const Json& config) override {
    schemes_ = configured_schemes(config);
    for (const std::string& argument : app.args()) {
      if (is_link(argument)) {
        set_current(argument);
        break;
      }
    }
    app.listen_any("deep-link", [this](const Event& event) {
      auto payload = base::parse_json(event.payload());
      if (payload && payload->is_string() && is_link(payload->get<std::string>())) {
        set_current(payload->get<std::string>());
      }
    });
    return {};
  }

  bool invoke(Invocation& inv) override {
    if (inv.plugin_command() != "get_current") return false;
    std::lock_guard lock(mu_);
    inv.resolve(current_ ? Json::array({*current_}) : Json());
    return true;
  }

 private:
  bool is_link(std::string_view text) const {
    for (const std::string& scheme : schemes_) {
      if (text.size() >= scheme.size() + 3 && text.starts_with(scheme) &&
          text.substr(scheme.size(), 3) == "://") {
        return true;
      }
    }
    return false;
  }
  void set_current(std::string link) {
    std::lock_guard lock(mu_);
    current_ = std::move(link);
  }

  std::vector<std::string> schemes_;
  std::mutex mu_;
  std::optional<std::string> current_;
};

}  // namespace

std::unique_ptr<Plugin> deep_link_plugin() { return std::make_unique<DeepLinkPlugin>(); }

}  // namespace orvik::framework::plugins
