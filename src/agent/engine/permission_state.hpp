#pragma once
// What the permission gate and the session hub share about one session: the approval mode,
// the session's grants, where allowlist.json lives and how the user is asked.
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "agent/common/permission.hpp"
#include "base/async/cancellation.hpp"
#include "base/json_fwd.hpp"

namespace orvik::agent::engine {

// What the gate puts to the user; the hub adds an id of its own and sends it to the clients.
struct PermissionAsk {
  std::string tool;
  std::string description;
  common::PermissionRequest impact;
  std::optional<std::string> session_scope;
  std::optional<std::string> persistent_scope;
  // The call's arguments; nullptr when the object has no keys.
  std::shared_ptr<const base::Json> arguments;
};

// The hub's question to the user. It completes with the answer, or with deny when the turn's
// token is cancelled while it waits.
using PermissionRequestCallback = std::function<boost::asio::awaitable<common::PermissionDecision>(
    PermissionAsk ask, base::async::CancellationToken cancel)>;

// One per session. The mode and the grants have separate locks, each held for one read, one
// lookup or one change, never while the user is asked.
class PermissionState {
 public:
  PermissionState(std::string workspace, std::optional<std::filesystem::path> allowlist_dir,
                  std::shared_ptr<const PermissionRequestCallback> request_callback,
                  bool persistent_grants, common::PermissionMode mode)
      : workspace_(std::move(workspace)),
        allowlist_dir_(std::move(allowlist_dir)),
        request_callback_(std::move(request_callback)),
        persistent_grants_(persistent_grants),
        mode_(mode) {}

  const std::string& workspace() const { return workspace_; }
  const std::optional<std::filesystem::path>& allowlist_dir() const { return allowlist_dir_; }
  const std::shared_ptr<const PermissionRequestCallback>& request_callback() const {
    return request_callback_;
  }
  bool persistent_grants() const { return persistent_grants_; }

  common::PermissionMode mode() const {
    std::lock_guard lock(mode_mutex_);
    return mode_;
  }
  void set_mode(common::PermissionMode mode) {
    std::lock_guard lock(mode_mutex_);
    mode_ = mode;
  }

  bool has_grant(const std::string& key) const {
    std::lock_guard lock(grants_mutex_);
    return session_grants_.contains(key);
  }
  void add_grant(std::string key) {
    std::lock_guard lock(grants_mutex_);
    session_grants_.insert(std::move(key));
  }
  // Empties the session grants, then sets the mode to ask; the number of grants removed.
  std::size_t revoke() {
    std::size_t n = 0;
    {
      std::lock_guard lock(grants_mutex_);
      n = session_grants_.size();
      session_grants_.clear();
    }
    set_mode(common::PermissionMode::Ask);
    return n;
  }

 private:
  const std::string workspace_;
  const std::optional<std::filesystem::path> allowlist_dir_;
  const std::shared_ptr<const PermissionRequestCallback> request_callback_;
  const bool persistent_grants_;
  mutable std::mutex mode_mutex_;
  common::PermissionMode mode_;
  mutable std::mutex grants_mutex_;
  std::set<std::string> session_grants_;
};

}  // namespace orvik::agent::engine
