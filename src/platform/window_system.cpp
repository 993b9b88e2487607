// The X11 window system over XCB: every request has its own reply or error, so nothing here
// touches the process-wide Xlib error handler that the toolkit relies on. The connection is
// thread-safe; the watcher thread and the event loop share it.
#include "platform/window_system.hpp"

#include <unistd.h>
#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <string>

namespace orvik::platform {

namespace {

// Owns a reply that XCB allocated with malloc, hence free rather than delete. Null stands for a
// failed request, so test it before using the arrow. Copying is deleted to prevent a double free;
// property() can still return one by value because the object is built directly in the caller.
template <class T>
struct Reply {
  T* value = nullptr;
  explicit Reply(T* v) : value(v) {}
  ~Reply() { std::free(value); }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  T* operator->() const { return value; }
  explicit operator bool() const { return value != nullptr; }
};

// Asks the server anew for every query and caches no window state. A window can vanish between two
// requests, so a null reply is an ordinary result and turns into "nothing", 0 or false. Replies
// are fetched with a null error pointer, which makes XCB discard the error itself.
class X11WindowSystem final : public WindowSystem {
 public:
  X11WindowSystem() {
    int screen_number = 0;
    conn_ = xcb_connect(nullptr, &screen_number);
    // xcb_connect returns a connection object even on failure, and that one must be disconnected
    // too. Returning here leaves ok_ false, which the other methods test before they send
    // anything.
    if (xcb_connection_has_error(conn_)) return;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn_));
    // DISPLAY may name a screen: ":0.1" gives screen_number 1, so the iterator advances once.
    for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) return;
    root_ = it.data->root;
    const char* names[] = {"_NET_WM_PID",
                           "_NET_WM_NAME",
                           "UTF8_STRING",
                           "_NET_WM_STATE",
                           "_NET_WM_STATE_ABOVE",
                           "_NET_WM_STATE_HIDDEN",
                           "_NET_ACTIVE_WINDOW",
                           "_NET_WM_WINDOW_TYPE",
                           "_NET_WM_WINDOW_TYPE_DOCK",
                           "_NET_WM_WINDOW_TYPE_DESKTOP",
                           "WM_STATE"};
    // All requests go out before the first reply is awaited, so the eleven names cost about one
    // round trip instead of eleven.
    xcb_intern_atom_cookie_t cookies[std::size(names)];
    for (std::size_t i = 0; i < std::size(names); ++i) {
      cookies[i] =
          xcb_intern_atom(conn_, 0, static_cast<std::uint16_t>(std::strlen(names[i])), names[i]);
    }
    // Must keep the order of names, since the two are matched by index: entry 3, "_NET_WM_STATE",
    // lands in state_.
    xcb_atom_t* atoms[] = {&pid_atom_,    &net_name_,     &utf8_,    &state_,
                           &state_above_, &state_hidden_, &active_,  &type_,
                           &type_dock_,   &type_desktop_, &wm_state_};
    for (std::size_t i = 0; i < std::size(names); ++i) {
      Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(conn_, cookies[i], nullptr));
      if (r) *atoms[i] = r->atom;
    }
    ok_ = true;
  }
  ~X11WindowSystem() override {
    if (conn_) xcb_disconnect(conn_);
  }

  std::optional<PointerState> pointer() override {
    if (!ok_) return std::nullopt;
    Reply<xcb_query_pointer_reply_t> r(
        xcb_query_pointer_reply(conn_, xcb_query_pointer(conn_, root_), nullptr));
    if (!r) return std::nullopt;
    return PointerState{static_cast<double>(r->root_x), static_cast<double>(r->root_y),
                        (r->mask & XCB_KEY_BUT_MASK_BUTTON_1) != 0};
  }

  // Titles are not unique across programs, so the process id must match as well. The UTF-8 name is
  // tried first, then the older WM_NAME. The result is the client window, not the frame around it.
  NativeWindow find_own_window(std::string_view title) override {
    if (!ok_) return 0;
    const std::uint32_t pid = own_pid();
    for (xcb_window_t top : children(root_)) {
      xcb_window_t client = client_of(top);
      if (client && cardinal(client, pid_atom_) == pid &&
          (text(client, net_name_, utf8_) == title ||
           text(client, XCB_ATOM_WM_NAME, XCB_ATOM_STRING) == title)) {
        return client;
      }
    }
    return 0;
  }

  // The server returns attributes only for a window that exists, so getting a reply is the whole
  // test.
  bool is_window(NativeWindow window) override {
    if (!ok_ || !window) return false;
    Reply<xcb_get_window_attributes_reply_t> r(xcb_get_window_attributes_reply(
        conn_, xcb_get_window_attributes(conn_, static_cast<xcb_window_t>(window)), nullptr));
    return static_cast<bool>(r);
  }

  std::optional<ScreenRect> window_rect(NativeWindow window) override {
    if (!ok_ || !window) return std::nullopt;
    const auto w = static_cast<xcb_window_t>(window);
    Reply<xcb_get_geometry_reply_t> g(
        xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, w), nullptr));
    if (!g) return std::nullopt;
    // Geometry gives a position relative to the parent, which may be a frame. Translating the
    // window's own corner (0, 0) to the root gives the screen position instead: a 300 by 200
    // window at (100, 50) yields left 100, top 50, right 400, bottom 250.
    Reply<xcb_translate_coordinates_reply_t> t(xcb_translate_coordinates_reply(
        conn_, xcb_translate_coordinates(conn_, w, root_, 0, 0), nullptr));
    if (!t) return std::nullopt;
    return ScreenRect{t->dst_x, t->dst_y, t->dst_x + g->width, t->dst_y + g->height};
  }

  bool is_visible(NativeWindow window) override {
    if (!ok_ || !window) return false;
    Reply<xcb_get_window_attributes_reply_t> r(xcb_get_window_attributes_reply(
        conn_, xcb_get_window_attributes(conn_, static_cast<xcb_window_t>(window)), nullptr));
    // Viewable means the window and all its ancestors are mapped. Some window managers keep
    // minimised windows mapped, so the hidden state is checked as well.
    if (!r || r->map_state != XCB_MAP_STATE_VIEWABLE) return false;
    return !has_atom(static_cast<xcb_window_t>(window), state_, state_hidden_);
  }

  bool is_topmost(NativeWindow window) override {
    return ok_ && window && has_atom(static_cast<xcb_window_t>(window), state_, state_above_);
  }

  std::vector<StackedWindow> windows_above(NativeWindow window, std::size_t limit) override {
    std::vector<StackedWindow> out;
    if (!ok_ || !window) return out;
    // Only direct children of the root appear in the stacking list, so a window inside a frame has
    // to be replaced by that frame before the search.
    const xcb_window_t top = top_level_of(static_cast<xcb_window_t>(window));
    // Children of the root come bottom to top.
    std::vector<xcb_window_t> stack = children(root_);
    auto at = std::find(stack.begin(), stack.end(), top);
    if (at == stack.end()) return out;
    // With the stack A, B, C, D, a window inside B and limit 1, the result is C alone.
    for (auto it = at + 1; it != stack.end() && out.size() < limit; ++it) {
      StackedWindow w;
      w.id = *it;
      xcb_window_t client = client_of(*it);
      Reply<xcb_get_window_attributes_reply_t> a(
          xcb_get_window_attributes_reply(conn_, xcb_get_window_attributes(conn_, *it), nullptr));
      w.visible = a && a->map_state == XCB_MAP_STATE_VIEWABLE &&
                  !(client && has_atom(client, state_, state_hidden_));
      w.click_through = (a && a->_class == XCB_WINDOW_CLASS_INPUT_ONLY) || input_empty(*it);
      // Process id and window state are properties of the client, while attributes, input shape
      // and rectangle are taken from the top-level window itself.
      w.pid = client ? cardinal(client, pid_atom_) : 0;
      // If the window is gone by now, the rectangle stays all zero and the entry is still listed.
      if (auto r = window_rect(*it)) w.rect = *r;
      out.push_back(w);
    }
    return out;
  }

  std::uint32_t own_pid() override { return static_cast<std::uint32_t>(::getpid()); }

  // The window manager keeps this property on the root window; without it the answer is 0.
  NativeWindow foreground_window() override {
    if (!ok_) return 0;
    return window_property(root_, active_);
  }

  std::uint32_t window_pid(NativeWindow window) override {
    if (!ok_ || !window) return 0;
    // Climbs to the top level and back down to the client, so a frame or an inner window also
    // leads to the application's process id. If no client is found, the given window is asked
    // directly.
    xcb_window_t client = client_of(top_level_of(static_cast<xcb_window_t>(window)));
    return cardinal(client ? client : static_cast<xcb_window_t>(window), pid_atom_);
  }

  // A process with several panels, or with a panel and the desktop, appears once for each such
  // window.
  std::vector<std::uint32_t> shell_pids() override {
    std::vector<std::uint32_t> pids;
    if (!ok_) return pids;
    for (xcb_window_t top : children(root_)) {
      xcb_window_t client = client_of(top);
      if (!client) continue;
      if (has_atom(client, type_, type_dock_) || has_atom(client, type_, type_desktop_)) {
        if (std::uint32_t pid = cardinal(client, pid_atom_)) pids.push_back(pid);
      }
    }
    return pids;
  }

  // An ELF program carries no maker's name.
  std::optional<std::string> company_name(std::uint32_t) override { return std::nullopt; }

  // True means the server accepted the message, not that the window manager acted on it.
  bool set_foreground(NativeWindow window) override {
    if (!ok_ || !window) return false;
    // Source 2: a request on the user's behalf, which window managers honour.
    return client_message(static_cast<xcb_window_t>(window), active_, {2, XCB_CURRENT_TIME, 0});
  }

  // The result covers the state message only; the outcome of the restack is not reported.
  bool raise_topmost(NativeWindow window) override {
    if (!ok_ || !window) return false;
    const auto w = static_cast<xcb_window_t>(window);
    // _NET_WM_STATE_ADD of ABOVE, then a restack on top of every sibling.
    bool sent = client_message(w, state_, {1, state_above_, 0});
    const std::uint32_t above = XCB_STACK_MODE_ABOVE;
    // Stacking is relative to siblings, so the top-level window is moved rather than a client
    // inside its frame.
    xcb_configure_window(conn_, top_level_of(w), XCB_CONFIG_WINDOW_STACK_MODE, &above);
    // Nothing waits for an answer to the restack, so without a flush it could stay in the output
    // buffer.
    xcb_flush(conn_);
    return sent;
  }

  // Window 0 is not filtered out here: the server rejects it, and the caller gets the error code
  // as text.
  tl::expected<void, std::string> set_click_through(NativeWindow window, bool on) override {
    if (!ok_) return tl::unexpected(std::string("no X display"));
    const auto w = static_cast<xcb_window_t>(window);
    xcb_void_cookie_t done;
    if (on) {
      // An empty input region: the pointer reaches whatever lies below.
      done = xcb_shape_rectangles_checked(conn_, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT,
                                          XCB_CLIP_ORDERING_UNSORTED, w, 0, 0, 0, nullptr);
    } else {
      // No input shape: the whole window takes input again.
      done = xcb_shape_mask_checked(conn_, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, w, 0, 0,
                                    XCB_PIXMAP_NONE);
    }
    // Waits for the server's verdict; null means success. The code is copied out before the error
    // is freed.
    if (xcb_generic_error_t* error = xcb_request_check(conn_, done)) {
      const int code = error->error_code;
      std::free(error);
      return tl::unexpected("X error " + std::to_string(code));
    }
    return {};
  }

 private:
  std::vector<xcb_window_t> children(xcb_window_t window) {
    std::vector<xcb_window_t> out;
    Reply<xcb_query_tree_reply_t> r(
        xcb_query_tree_reply(conn_, xcb_query_tree(conn_, window), nullptr));
    if (!r) return out;
    // This pointer lies inside the reply, so the ids are copied before the reply is freed on
    // return.
    xcb_window_t* kids = xcb_query_tree_children(r.value);
    out.assign(kids, kids + xcb_query_tree_children_length(r.value));
    return out;
  }

  // Follows parents until the next one is the root. For a client in a frame, the first step moves
  // to the frame, whose parent is the root, so the frame is returned. A failed query, or the limit
  // of 16 steps, returns the window reached so far.
  xcb_window_t top_level_of(xcb_window_t window) {
    for (int depth = 0; depth < 16; ++depth) {
      Reply<xcb_query_tree_reply_t> r(
          xcb_query_tree_reply(conn_, xcb_query_tree(conn_, window), nullptr));
      if (!r || r->parent == root_ || r->parent == XCB_WINDOW_NONE) return window;
      window = r->parent;
    }
    return window;
  }

  // The application's own window in a window manager's frame: the one with WM_STATE.
  xcb_window_t client_of(xcb_window_t top) {
    if (has_property(top, wm_state_)) return top;
    for (xcb_window_t child : children(top)) {
      if (has_property(child, wm_state_)) return child;
      // Some frames wrap the client in one more window, so the search goes two levels below the
      // top and no deeper.
      for (xcb_window_t grandchild : children(child)) {
        if (has_property(grandchild, wm_state_)) return grandchild;
      }
    }
    // No window manager: the top-level window is the application's.
    return has_property(top, pid_atom_) ? top : 0;
  }

  bool input_empty(xcb_window_t window) {
    Reply<xcb_shape_get_rectangles_reply_t> r(xcb_shape_get_rectangles_reply(
        conn_, xcb_shape_get_rectangles(conn_, window, XCB_SHAPE_SK_INPUT), nullptr));
    // A window without an input shape reports one rectangle covering itself, so zero rectangles
    // means the region was deliberately emptied. A failed query counts as not empty.
    return r && r->rectangles_len == 0;
  }

  // Reads without deleting. The length is in 32-bit units, so at most 4096 bytes come back and a
  // longer value is cut. When the property has another type, the server reports that type and its
  // format but sends no data, so callers must check the length as well as the format.
  Reply<xcb_get_property_reply_t> property(xcb_window_t window, xcb_atom_t name, xcb_atom_t type) {
    return Reply<xcb_get_property_reply_t>(xcb_get_property_reply(
        conn_, xcb_get_property(conn_, 0, window, name, type, 0, 1024), nullptr));
  }

  bool has_property(xcb_window_t window, xcb_atom_t name) {
    if (!name) return false;
    auto r = property(window, name, XCB_GET_PROPERTY_TYPE_ANY);
    // A property that does not exist still gets a reply, with type None.
    return r && r->type != XCB_ATOM_NONE;
  }

  std::uint32_t cardinal(xcb_window_t window, xcb_atom_t name) {
    auto r = property(window, name, XCB_ATOM_CARDINAL);
    // The length is in bytes, so 4 means at least one 32-bit value; only the first is used. A
    // missing property has format 0 and gives 0.
    if (!r || r->format != 32 || xcb_get_property_value_length(r.value) < 4) return 0;
    return *static_cast<std::uint32_t*>(xcb_get_property_value(r.value));
  }

  NativeWindow window_property(xcb_window_t window, xcb_atom_t name) {
    auto r = property(window, name, XCB_ATOM_WINDOW);
    if (!r || r->format != 32 || xcb_get_property_value_length(r.value) < 4) return 0;
    return *static_cast<std::uint32_t*>(xcb_get_property_value(r.value));
  }

  std::string text(xcb_window_t window, xcb_atom_t name, xcb_atom_t type) {
    auto r = property(window, name, type);
    if (!r || r->format != 8) return {};
    // The value has no terminating null, so its length must be passed along.
    return std::string(static_cast<const char*>(xcb_get_property_value(r.value)),
                       static_cast<std::size_t>(xcb_get_property_value_length(r.value)));
  }

  bool has_atom(xcb_window_t window, xcb_atom_t list, xcb_atom_t atom) {
    auto r = property(window, list, XCB_ATOM_ATOM);
    if (!r || r->format != 32) return false;
    const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(r.value));
    // A 12-byte value holds three atoms; an empty list finds nothing.
    const int n = xcb_get_property_value_length(r.value) / 4;
    return std::find(atoms, atoms + n, atom) != atoms + n;
  }

  // Sends a request to the window manager. The event goes to the root window, where the manager
  // listens through the substructure masks, and its window field names the window meant. Data
  // slots beyond the three given stay zero.
  bool client_message(xcb_window_t window, xcb_atom_t type, std::array<std::uint32_t, 3> data) {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = type;
    for (std::size_t i = 0; i < data.size(); ++i) event.data.data32[i] = data[i];
    xcb_void_cookie_t sent = xcb_send_event_checked(
        conn_, 0, root_, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
        reinterpret_cast<const char*>(&event));
    if (xcb_generic_error_t* error = xcb_request_check(conn_, sent)) {
      std::free(error);
      return false;
    }
    return true;
  }

  // These fields are written only by the constructor, so threads sharing the object can read them
  // without a lock.
  xcb_connection_t* conn_ = nullptr;
  xcb_window_t root_ = 0;
  bool ok_ = false;
  // An atom stays 0 when its name could not be interned; lookups by it then find nothing.
  xcb_atom_t pid_atom_ = 0, net_name_ = 0, utf8_ = 0, state_ = 0, state_above_ = 0,
             state_hidden_ = 0, active_ = 0, type_ = 0, type_dock_ = 0, type_desktop_ = 0,
             wm_state_ = 0;
};

}  // namespace

// Returns an object even without a server; its ok_ flag is then false.
std::shared_ptr<WindowSystem> x11_window_system() { return std::make_shared<X11WindowSystem>(); }

}  // namespace orvik::platform
