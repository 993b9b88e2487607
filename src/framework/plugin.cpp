/*
 * Gives plugins hooks that do nothing by default, and builds a plugin out of plain functions. The
 * builder's setters fill one shared set of parts and return the builder, so calls can be chained.
 * Building wraps that set in an adapter whose overrides forward each hook to its stored function,
 * or act like the default when none was set.
 */
#include "framework/plugin.hpp"

#include "framework/app.hpp"

namespace orvik::framework {

// With these defaults a derived class has to define only its name; an untouched setup counts as
// success.
tl::expected<void, std::string> Plugin::setup(AppHandle&, const Json&) { return {}; }
std::vector<InitScript> Plugin::initialization_scripts() const { return {}; }
void Plugin::on_window_created(Window&) {}
void Plugin::on_page_load(Window&, const PageLoadPayload&) {}
void Plugin::on_event(AppHandle&, RunEvent&) {}
bool Plugin::invoke(Invocation&) { return false; }

// An empty function means that the hook was not set. The functions are std::function objects, so
// what they hold must be copyable: a lambda that captured a unique_ptr would not compile.
struct PluginBuilder::Parts {
  std::string name;
  std::function<tl::expected<void, std::string>(AppHandle&, const Json&)> setup;
  std::vector<InitScript> scripts;
  std::function<void(Window&)> window_created;
  std::function<void(Window&, const PageLoadPayload&)> page_load;
  std::function<void(AppHandle&, RunEvent&)> event;
  std::function<bool(Invocation&)> invoke;
};

namespace {

class BuiltPlugin final : public Plugin {
 public:
  explicit BuiltPlugin(std::shared_ptr<const PluginBuilder::Parts> parts)
      : parts_(std::move(parts)) {}
  std::string_view name() const override;
  tl::expected<void, std::string> setup(AppHandle& app, const Json& config) override;
  std::vector<InitScript> initialization_scripts() const override;
  void on_window_created(Window& window) override;
  void on_page_load(Window& window, const PageLoadPayload& payload) override;
  void on_event(AppHandle& app, RunEvent& event) override;
  bool invoke(Invocation& inv) override;

 private:
  // Shared ownership keeps the functions alive after the builder is gone.
  std::shared_ptr<const PluginBuilder::Parts> parts_;
};

}  // namespace

// The view points into the shared parts, so it must not be kept longer than they live.
std::string_view BuiltPlugin::name() const { return parts_->name; }
tl::expected<void, std::string> BuiltPlugin::setup(AppHandle& app, const Json& config) {
  // The emptiness test is needed because calling an empty std::function throws. The success value
  // is spelled out since a conditional expression cannot take a bare {}.
  return parts_->setup ? parts_->setup(app, config) : tl::expected<void, std::string>();
}
std::vector<InitScript> BuiltPlugin::initialization_scripts() const { return parts_->scripts; }
void BuiltPlugin::on_window_created(Window& window) {
  if (parts_->window_created) parts_->window_created(window);
}
void BuiltPlugin::on_page_load(Window& window, const PageLoadPayload& payload) {
  if (parts_->page_load) parts_->page_load(window, payload);
}
void BuiltPlugin::on_event(AppHandle& app, RunEvent& event) {
  if (parts_->event) parts_->event(app, event);
}
// Without a handler this is false, which says that the plugin has no such command.
bool BuiltPlugin::invoke(Invocation& inv) { return parts_->invoke && parts_->invoke(inv); }

PluginBuilder::PluginBuilder(std::string name) : parts_(std::make_shared<Parts>()) {
  parts_->name = std::move(name);
}

PluginBuilder& PluginBuilder::setup(
    std::function<tl::expected<void, std::string>(AppHandle&, const Json&)> fn) {
  parts_->setup = std::move(fn);
  return *this;
}

PluginBuilder& PluginBuilder::js_init_script(std::string source, bool all_frames) {
  // Scripts add up in call order, whereas setting a hook a second time replaces the first
  // function.
  parts_->scripts.push_back(InitScript{std::move(source), all_frames});
  return *this;
}

PluginBuilder& PluginBuilder::on_window_created(std::function<void(Window&)> fn) {
  parts_->window_created = std::move(fn);
  return *this;
}

PluginBuilder& PluginBuilder::on_page_load(
    std::function<void(Window&, const PageLoadPayload&)> fn) {
  parts_->page_load = std::move(fn);
  return *this;
}

PluginBuilder& PluginBuilder::on_event(std::function<void(AppHandle&, RunEvent&)> fn) {
  parts_->event = std::move(fn);
  return *this;
}

PluginBuilder& PluginBuilder::invoke_handler(std::function<bool(Invocation&)> fn) {
  parts_->invoke = std::move(fn);
  return *this;
}

// The parts are shared, not copied. Finish the setters before this call, because a later one would
// also change the plugin already built, and a second build gives another plugin over the same
// functions and the same name.
std::unique_ptr<Plugin> PluginBuilder::build() { return std::make_unique<BuiltPlugin>(parts_); }

}  // namespace orvik::framework
