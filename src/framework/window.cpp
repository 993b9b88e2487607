/*
 * Turns calls on a window handle into work on the application's core and backend, with the
 * window's label as the key. Commands go through send() to AppCore::request, and getters go
 * through ask() to AppCore::query, which brings back a value or an error. The handle stores no
 * window state: existence, window-event handlers and resources are looked up in the core by label
 * at the time of the call, so a handle may outlive its window.
 */
#include "framework/window.hpp"

#include "framework/core.hpp"

namespace orvik::framework {

// Only the payload that belongs to the kind is filled in; the other one stays at its zero default,
// so callers must look at kind() before reading position() or size().
WindowEvent WindowEvent::moved(PhysicalPosition position) {
  WindowEvent event(Kind::Moved);
  event.position_ = position;
  return event;
}

WindowEvent WindowEvent::resized(PhysicalSize size) {
  WindowEvent event(Kind::Resized);
  event.size_ = size;
  return event;
}

Window::Window(std::shared_ptr<detail::AppCore> core, std::string label)
    : core_(std::move(core)), label_(std::move(label)) {}

AppHandle Window::app() const { return AppHandle(core_); }

// The answer is a snapshot, since the window can go away right after it. Callers should rely on
// the result of the call they make next rather than on this check.
bool Window::exists() const { return core_->find_window(label_) != nullptr; }

namespace {

using Void = tl::expected<void, std::string>;

// A request to the backend for this window, carried to the event-loop thread when needed.
template <class F>
Void send(const std::shared_ptr<detail::AppCore>& core, const std::string& label, F op) {
  // The closure takes a copy of the label because a posted request can run after the caller's
  // string is gone. The core is captured as a raw pointer, so the closure does not keep it alive:
  // the core has to exist when the closure runs.
  detail::AppCore* raw = core.get();
  return core->request(label, [raw, label, op] { return op(*raw->backend, label); });
}

// R cannot be deduced from the arguments, so each getter names it, as in ask<bool>(...).
template <class R, class F>
tl::expected<R, std::string> ask(const std::shared_ptr<detail::AppCore>& core,
                                 const std::string& label, F op) {
  detail::AppCore* raw = core.get();
  return core->query<R>([raw, label, op]() -> tl::expected<R, std::string> {
    // The lookup sits inside the closure, so it happens when the query runs. A window that went
    // away between the call and that moment gives the error instead of a backend call with a stale
    // label.
    if (!raw->find_window(label)) return tl::unexpected(detail::window_not_found(label));
    return op(*raw->backend, label);
  });
}

}  // namespace

Void Window::show() const {
  return send(core_, label_, [](Backend& b, const std::string& l) { return b.show(l); });
}
Void Window::hide() const {
  return send(core_, label_, [](Backend& b, const std::string& l) { return b.hide(l); });
}
Void Window::set_title(std::string title) const {
  return send(core_, label_,
              [title](Backend& b, const std::string& l) { return b.set_title(l, title); });
}
Void Window::set_decorations(bool decorations) const {
  return send(core_, label_, [decorations](Backend& b, const std::string& l) {
    return b.set_decorations(l, decorations);
  });
}
Void Window::unminimize() const {
  return send(core_, label_, [](Backend& b, const std::string& l) { return b.unminimize(l); });
}
Void Window::set_focus() const {
  return send(core_, label_, [](Backend& b, const std::string& l) { return b.set_focus(l); });
}
Void Window::maximize() const {
  return send(core_, label_, [](Backend& b, const std::string& l) { return b.maximize(l); });
}
Void Window::set_fullscreen(bool fullscreen) const {
  return send(core_, label_, [fullscreen](Backend& b, const std::string& l) {
    return b.set_fullscreen(l, fullscreen);
  });
}
// Sizes are set by the inner area but positions by the outer frame. To restore a saved geometry,
// pair this with inner_size(), and set_position() with outer_position().
Void Window::set_size(PhysicalSize inner_size) const {
  return send(core_, label_, [inner_size](Backend& b, const std::string& l) {
    return b.set_inner_size(l, inner_size);
  });
}
Void Window::set_position(PhysicalPosition outer_position) const {
  return send(core_, label_, [outer_position](Backend& b, const std::string& l) {
    return b.set_outer_position(l, outer_position);
  });
}
Void Window::open_devtools() const {
  return send(core_, label_, [](Backend& b, const std::string& l) { return b.open_devtools(l); });
}

// Unlike the other commands this one ends in AppCore::destroy rather than in the backend directly,
// which is why it does not use send().
Void Window::destroy() const {
  detail::AppCore* raw = core_.get();
  std::string label = label_;
  return core_->request(label_, [raw, label] { return raw->destroy(label); });
}

tl::expected<bool, std::string> Window::is_minimized() const {
  return ask<bool>(core_, label_,
                   [](Backend& b, const std::string& l) { return b.is_minimized(l); });
}
tl::expected<bool, std::string> Window::is_maximized() const {
  return ask<bool>(core_, label_,
                   [](Backend& b, const std::string& l) { return b.is_maximized(l); });
}
tl::expected<bool, std::string> Window::is_fullscreen() const {
  return ask<bool>(core_, label_,
                   [](Backend& b, const std::string& l) { return b.is_fullscreen(l); });
}
tl::expected<bool, std::string> Window::is_visible() const {
  return ask<bool>(core_, label_, [](Backend& b, const std::string& l) { return b.is_visible(l); });
}
tl::expected<double, std::string> Window::scale_factor() const {
  return ask<double>(core_, label_,
                     [](Backend& b, const std::string& l) { return b.scale_factor(l); });
}
tl::expected<PhysicalPosition, std::string> Window::outer_position() const {
  return ask<PhysicalPosition>(
      core_, label_, [](Backend& b, const std::string& l) { return b.outer_position(l); });
}
tl::expected<PhysicalPosition, std::string> Window::inner_position() const {
  return ask<PhysicalPosition>(
      core_, label_, [](Backend& b, const std::string& l) { return b.inner_position(l); });
}
tl::expected<PhysicalSize, std::string> Window::outer_size() const {
  return ask<PhysicalSize>(core_, label_,
                           [](Backend& b, const std::string& l) { return b.outer_size(l); });
}
tl::expected<PhysicalSize, std::string> Window::inner_size() const {
  return ask<PhysicalSize>(core_, label_,
                           [](Backend& b, const std::string& l) { return b.inner_size(l); });
}
// An empty optional is a successful answer from the backend; a window that is gone shows up as the
// error instead.
tl::expected<std::optional<Monitor>, std::string> Window::current_monitor() const {
  return ask<std::optional<Monitor>>(
      core_, label_, [](Backend& b, const std::string& l) { return b.current_monitor(l); });
}

EventId Window::listen(std::string event, EventHandler handler) const {
  detail::AppCore::Listener listener;
  listener.event = std::move(event);
  // The same label serves as target and owner: the first concerns which events arrive, the second
  // whose lifetime the listener shares.
  listener.target = label_;
  listener.owner = label_;
  listener.native = std::move(handler);
  return core_->add_listener(std::move(listener));
}

// The label plays no part here; the id alone selects the listener.
void Window::unlisten(EventId id) const { core_->remove_listener(id); }

void Window::on_window_event(WindowEventHandler handler) const {
  // With the window gone the handler is dropped without notice, as there is no return value to
  // report it. The entry's own mutex guards the list.
  if (auto entry = core_->find_window(label_)) {
    std::lock_guard lock(entry->listeners_mu);
    entry->listeners.push_back(std::move(handler));
  }
}

// The shared pointer keeps the table itself alive even if the window closes while the caller still
// uses it.
std::shared_ptr<ResourceTable> Window::resources() const {
  auto entry = core_->find_window(label_);
  return entry ? entry->resources : nullptr;
}

}  // namespace orvik::framework
