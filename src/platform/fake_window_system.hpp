/*
 * Models a desktop with a few maps behind one mutex. The application's windows are keyed by title
 * and carry geometry and flags; windows of other programs are known only by id and process id, and
 * enter through set_front(). The WindowSystem methods answer from this state, and some change it
 * or record the request for the test to read back. Public methods that touch the state take the
 * lock themselves, while own() expects it to be held, so a public method must not call another
 * locking one.
 */
#pragma once
// A window system in memory: the test sets the pointer, our windows and the stack above them,
// and reads back the requests made of it. Safe to use from several threads.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/window_system.hpp"

namespace orvik::platform {

class FakeWindowSystem : public WindowSystem {
 public:
  struct OwnWindow {
    // Zero means "no window" throughout, so a test has to give a nonzero id for the window to be
    // found by id.
    NativeWindow id = 0;
    ScreenRect rect;
    bool visible = true;
    bool topmost = true;
    bool click_through = false;
    std::vector<StackedWindow> above;  // nearest first
  };

  // ---- Set by the test ----
  void set_pointer(double x, double y, bool left_down) {
    std::lock_guard lock(mu_);
    pointer_ = PointerState{x, y, left_down};
  }
  void set_window(const std::string& title, OwnWindow window) {
    std::lock_guard lock(mu_);
    windows_[title] = std::move(window);
  }
  template <class F>
  void edit_window(const std::string& title, F&& change) {
    // A title not seen before gets a default window first. The change runs under the lock and must
    // not call back into this object.
    std::lock_guard lock(mu_);
    change(windows_[title]);
  }
  void remove_window(const std::string& title) {
    std::lock_guard lock(mu_);
    // The foreground is left alone, so foreground_window() can still return the id of a window
    // removed here.
    windows_.erase(title);
  }
  void set_front(std::uint32_t pid, NativeWindow window) {
    std::lock_guard lock(mu_);
    foreground_ = window;
    // The entry stays after another window comes to the front, so is_window() and window_pid()
    // keep knowing this one.
    others_[window] = pid;
  }
  void set_shell_pids(std::vector<std::uint32_t> pids) {
    std::lock_guard lock(mu_);
    shell_pids_ = std::move(pids);
  }
  void set_company(std::uint32_t pid, std::string name) {
    std::lock_guard lock(mu_);
    companies_[pid] = std::move(name);
  }

  // ---- Read by the test ----
  OwnWindow window(const std::string& title) const {
    std::lock_guard lock(mu_);
    auto it = windows_.find(title);
    // An unknown title gives a default window, recognisable by its id of 0.
    return it == windows_.end() ? OwnWindow{} : it->second;
  }
  int raises() const {
    std::lock_guard lock(mu_);
    return raises_;
  }
  int company_reads() const {
    std::lock_guard lock(mu_);
    return company_reads_;
  }
  std::vector<NativeWindow> activated() const {
    std::lock_guard lock(mu_);
    return activated_;
  }

  // ---- WindowSystem ----
  std::optional<PointerState> pointer() override {
    std::lock_guard lock(mu_);
    return pointer_;
  }
  NativeWindow find_own_window(std::string_view title) override {
    std::lock_guard lock(mu_);
    auto it = windows_.find(std::string(title));
    return it == windows_.end() ? 0 : it->second.id;
  }
  bool is_window(NativeWindow window) override {
    std::lock_guard lock(mu_);
    // The test for zero comes first, since set_front() may have put 0 into the map.
    return window && (own(window) || others_.count(window));
  }
  std::optional<ScreenRect> window_rect(NativeWindow window) override {
    std::lock_guard lock(mu_);
    // Geometry exists only for the application's windows; one known from set_front() alone has no
    // rectangle.
    if (OwnWindow* w = own(window)) return w->rect;
    return std::nullopt;
  }
  bool is_visible(NativeWindow window) override {
    std::lock_guard lock(mu_);
    OwnWindow* w = own(window);
    return w && w->visible;
  }
  bool is_topmost(NativeWindow window) override {
    std::lock_guard lock(mu_);
    OwnWindow* w = own(window);
    return w && w->topmost;
  }
  std::vector<StackedWindow> windows_above(NativeWindow window, std::size_t limit) override {
    std::lock_guard lock(mu_);
    std::vector<StackedWindow> out;
    if (OwnWindow* w = own(window)) {
      for (const StackedWindow& s : w->above) {
        // The list is nearest first, so the limit cuts off the farthest: with three windows above
        // and a limit of 2, the first two are returned.
        if (out.size() >= limit) break;
        out.push_back(s);
      }
    }
    return out;
  }
  std::uint32_t own_pid() override { return OWN_PID; }
  NativeWindow foreground_window() override {
    std::lock_guard lock(mu_);
    return foreground_;
  }
  std::uint32_t window_pid(NativeWindow window) override {
    std::lock_guard lock(mu_);
    // Own windows are checked first, so they report OWN_PID even if set_front() listed the same id
    // under another process.
    if (own(window)) return OWN_PID;
    auto it = others_.find(window);
    return it == others_.end() ? 0 : it->second;
  }
  std::vector<std::uint32_t> shell_pids() override {
    std::lock_guard lock(mu_);
    return shell_pids_;
  }
  std::optional<std::string> company_name(std::uint32_t pid) override {
    std::lock_guard lock(mu_);
    // Counted before the lookup, so process ids without a company count too.
    ++company_reads_;
    auto it = companies_.find(pid);
    if (it == companies_.end()) return std::nullopt;
    return it->second;
  }
  bool set_foreground(NativeWindow window) override {
    std::lock_guard lock(mu_);
    // Grants every request without checking that the window exists, and records repeated requests
    // each time.
    activated_.push_back(window);
    foreground_ = window;
    return true;
  }
  bool raise_topmost(NativeWindow window) override {
    std::lock_guard lock(mu_);
    OwnWindow* w = own(window);
    if (!w) return false;
    ++raises_;
    // Only the flag and the counter change; the windows listed in `above` stay, so a test that
    // wants the window uncovered must edit that list.
    w->topmost = true;
    return true;
  }
  tl::expected<void, std::string> set_click_through(NativeWindow window, bool on) override {
    std::lock_guard lock(mu_);
    OwnWindow* w = own(window);
    if (!w) return tl::unexpected(std::string("no such window"));
    w->click_through = on;
    return {};
  }

  static constexpr std::uint32_t OWN_PID = 100;

 private:
  // Searches by id because the map is keyed by title. The pointer leads into the map, so it may be
  // used only while the caller holds the lock.
  OwnWindow* own(NativeWindow id) {
    for (auto& [title, w] : windows_) {
      if (id && w.id == id) return &w;
    }
    return nullptr;
  }

  mutable std::mutex mu_;
  // Starts with a value, so pointer() has an answer before set_pointer() is called.
  std::optional<PointerState> pointer_ = PointerState{};
  std::map<std::string, OwnWindow> windows_;
  NativeWindow foreground_ = 0;
  std::map<NativeWindow, std::uint32_t> others_;  // windows of other programs seen in front
  std::vector<std::uint32_t> shell_pids_;
  std::map<std::uint32_t, std::string> companies_;
  std::vector<NativeWindow> activated_;
  int raises_ = 0;
  int company_reads_ = 0;
};

}  // namespace orvik::platform
