/*
 * Answers the AppRegistry queries from public containers that a test fills. Queries copy their
 * result under the mutex, so code under test may run on other threads while the test edits through
 * change().
 */
#pragma once
// A registry of given handlers, entries and processes, for tests.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app_registry.hpp"

namespace orvik::platform {

class FakeAppRegistry : public AppRegistry {
 public:
  std::optional<std::string> protocol_handler_command(std::string_view scheme) const override {
    std::lock_guard lock(mu_);
    auto found = handlers.find(std::string(scheme));
    if (found == handlers.end()) return std::nullopt;
    return found->second;
  }
  std::vector<UninstallEntry> uninstall_entries() const override {
    std::lock_guard lock(mu_);
    return entries;
  }
  std::vector<std::string> running_executables() const override {
    std::lock_guard lock(mu_);
    ++snapshots;
    return processes;
  }

  template <class F>
  void change(F&& fn) {
    // The mutex is held while fn runs, so fn must edit the fields directly; calling a query from
    // it would deadlock.
    std::lock_guard lock(mu_);
    fn(*this);
  }

  std::map<std::string, std::string> handlers;
  std::vector<UninstallEntry> entries;
  std::vector<std::string> processes;
  mutable int snapshots = 0;

 private:
  mutable std::mutex mu_;
};

}  // namespace orvik::platform
