#pragma once
// Plugins: named parts of the application with hooks into its life. The builder calls their
// setups in registration order when the application is built (an error fails the build); a
// plugin added at run time is set up at once. Every other hook runs on the event-loop thread,
// for every plugin in registration order.
#include <tl/expected.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/fwd.hpp"

namespace orvik::framework {

enum class PageLoadEvent { Started, Finished };

struct PageLoadPayload {
  std::string url;
  PageLoadEvent event = PageLoadEvent::Started;
};

// A script the webview runs at the start of every document: in every frame, or in the top-level
// document only.
struct InitScript {
  std::string source;
  bool all_frames = false;
};

class Plugin {
 public:
  virtual ~Plugin() = default;

  // The plugin's identifier: its commands are "plugin:<name>|<command>" and its settings are the
  // configuration's entry under this name.
  virtual std::string_view name() const = 0;
  // `config` is the plugin's settings, null when the configuration has none.
  virtual tl::expected<void, std::string> setup(AppHandle& app, const Json& config);
  virtual std::vector<InitScript> initialization_scripts() const;
  virtual void on_window_created(Window& window);
  virtual void on_page_load(Window& window, const PageLoadPayload& payload);
  virtual void on_event(AppHandle& app, RunEvent& event);
  // A call of one of the plugin's commands (inv.plugin_command()), already admitted. Returns
  // false when the plugin has no such command; the framework then answers "Command {} not found".
  virtual bool invoke(Invocation& inv);
};

// Builds a plugin from functions, for plugins that need no class of their own.
class PluginBuilder {
 public:
  explicit PluginBuilder(std::string name);

  PluginBuilder& setup(std::function<tl::expected<void, std::string>(AppHandle&, const Json&)> fn);
  PluginBuilder& js_init_script(std::string source, bool all_frames);
  PluginBuilder& on_window_created(std::function<void(Window&)> fn);
  PluginBuilder& on_page_load(std::function<void(Window&, const PageLoadPayload&)> fn);
  PluginBuilder& on_event(std::function<void(AppHandle&, RunEvent&)> fn);
  PluginBuilder& invoke_handler(std::function<bool(Invocation&)> fn);

  std::unique_ptr<Plugin> build();

  struct Parts;

 private:
  std::shared_ptr<Parts> parts_;
};

}  // namespace orvik::framework
