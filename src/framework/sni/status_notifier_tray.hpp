#pragma once
// The tray icon as a StatusNotifierItem (org.kde.StatusNotifierItem) registered with the
// desktop's StatusNotifierWatcher, its menu exported as com.canonical.dbusmenu. Without a
// watcher on the bus there is no tray: creating one fails, so that the program knows.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "framework/services.hpp"

namespace orvik::framework::sni {

inline constexpr std::chrono::milliseconds DEFAULT_DOUBLE_CLICK_TIME{400};

struct StatusNotifierOptions {
  std::string bus_address;  // empty: the session bus
  // Two activations within this time are a double click (the desktop's double-click time).
  std::chrono::milliseconds double_click_time = DEFAULT_DOUBLE_CLICK_TIME;
  std::function<std::chrono::steady_clock::time_point()> now;  // the steady clock when empty
};

std::unique_ptr<TrayPlatform> make_status_notifier_tray(StatusNotifierOptions options,
                                                        TrayEvents events);

}  // namespace orvik::framework::sni
