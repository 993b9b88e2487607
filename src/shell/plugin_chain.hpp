#pragma once
// The plugins the application is built with, in their fixed order and under their conditions.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.hpp"
#include "framework/plugin.hpp"

namespace orvik::shell {

// One of the framework's own plugins that this build does not carry yet, registered by its
// identifier with the settings the program passes (an object; empty for the plugin's defaults).
// Its commands answer "Command {name} is not available in this build", so that a page is never
// told that a registered plugin has no such command.
class FrameworkPlugin final : public framework::Plugin {
 public:
  FrameworkPlugin(std::string name, const base::Json& settings);
  ~FrameworkPlugin() override;

  std::string_view name() const override { return name_; }
  const base::Json& settings() const { return *settings_; }
  bool invoke(framework::Invocation& inv) override;

 private:
  std::string name_;
  std::unique_ptr<base::Json> settings_;
};

// Whether the process runs in a Flatpak sandbox: FLATPAK_ID is set, whatever its value.
bool running_under_flatpak();

// Plugins of the chain that parts of the program above the shell carry (the updater, which the
// updates subsystem provides), by identifier: made when the chain registers them.
using ProvidedPlugins =
    std::map<std::string, std::function<std::unique_ptr<framework::Plugin>()>, std::less<>>;

// Registers the plugin chain on the builder, reading FLATPAK_ID and AIRGAP_ACTIVE now; sets
// UPDATER_REGISTERED right after the updater. Returns the identifiers in registration order.
std::vector<std::string> register_plugins(framework::Builder& builder, std::string_view identifier,
                                          const ProvidedPlugins& provided = {});

}  // namespace orvik::shell
