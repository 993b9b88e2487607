#pragma once
// What a test page reports through a command of the test, by key, and the wait for a report; and
// the suite-wide environment that starts the test's one application session and stops it.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/json.hpp"

namespace orvik::framework::gtk::testing {

class PageReports {
 public:
  void record(const std::string& key, base::Json value) {
    std::lock_guard lock(mu_);
    reports_[key] = std::move(value);
    cv_.notify_all();
  }

  // The report under `key` once it is there and `done` (when given) holds for it; nothing when
  // `wait` passes first (a bound on failure, never a pause).
  std::optional<base::Json> wait(const std::string& key, std::chrono::seconds wait,
                                 const std::function<bool(const base::Json&)>& done = {}) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, wait, [&] {
          auto found = reports_.find(key);
          return found != reports_.end() && (!done || done(found->second));
        })) {
      return std::nullopt;
    }
    return reports_.at(key);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, base::Json> reports_;
};

// `Session::get()` is the suite's session, with start(error) and stop().
template <class Session>
class SessionEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(Session::get().start(error)) << error;
    // GLib ends a process whose session bus goes away with SIGTERM; the suite's own private bus
    // goes away before the process ends, which must then still end normally (and stop its
    // virtual display). The held reference keeps that one shared connection.
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus_) g_dbus_connection_set_exit_on_close(bus_, FALSE);
  }
  void TearDown() override { Session::get().stop(); }

 private:
  GDBusConnection* bus_ = nullptr;  // held until the process ends
};

}  // namespace orvik::framework::gtk::testing
