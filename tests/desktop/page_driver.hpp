#pragma once
// Drives a page of the program's window from the test: a script of the test's own plugin asks
// for the next action, does it, and hands back its result with the next request. An action
// {"do": "reload"} reloads the page, whose first request then answers it.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "framework/invocation.hpp"

namespace orvik::desktop::testing {

// A bound on failure, never a pause: a loaded machine can take this long to start a webview.
inline constexpr std::chrono::seconds PAGE_WAIT{60};

// The page's side: `actions` is the body of a function of the action `a` that returns its
// result (or a promise of it); the requests go to "plugin:<plugin>|next".
inline std::string page_driver_script(std::string_view plugin, std::string_view actions) {
  return std::string(R"((() => {
  const bridge = window.__ORVIK__;
  if (!bridge) return;
  const $ = (id) => document.getElementById(id);
  const act = (a) => {)") +
         std::string(actions) + R"(
  };
  const next = (result) =>
    bridge.invoke("plugin:)" +
         std::string(plugin) + R"(|next", { result }).then((a) => {
      // The new page's first request answers the reload.
      if (a.do === "reload") return location.reload();
      Promise.resolve()
        .then(() => act(a))
        .then((r) => (r === undefined ? null : r), (e) => ({ error: String(e) }))
        .then(next);
    }, () => setTimeout(next, 100, null));
  document.addEventListener("DOMContentLoaded", () => next(null));
})();)";
}

// The test's side: one action at a time, answered by the page.
class PageDriver {
 public:
  bool handle(framework::Invocation& inv) {
    if (inv.plugin_command() != "next") return false;
    std::unique_lock lock(mu_);
    if (outstanding_) {
      outstanding_ = false;
      result_ = inv.json().value("result", base::Json());
      answered_ = true;
      cv_.notify_all();
    }
    waiting_ = inv;
    give(lock);
    return true;
  }

  // Does `action` in the page and returns what it gave (null for most).
  std::optional<base::Json> act(base::Json action) {
    std::unique_lock lock(mu_);
    actions_.push_back(std::move(action));
    answered_ = false;
    give(lock);
    if (!cv_.wait_for(lock, PAGE_WAIT, [&] { return answered_; })) return std::nullopt;
    return result_;
  }

 private:
  // Answers the page's waiting request with the next action; the answer goes out unlocked.
  void give(std::unique_lock<std::mutex>& lock) {
    if (!waiting_ || actions_.empty()) return;
    base::Json action = std::move(actions_.front());
    actions_.pop_front();
    outstanding_ = true;
    framework::Invocation inv = std::move(*waiting_);
    waiting_.reset();
    lock.unlock();
    inv.resolve(action);
    lock.lock();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<base::Json> actions_;
  std::optional<framework::Invocation> waiting_;
  bool outstanding_ = false;
  bool answered_ = false;
  base::Json result_;
};

}  // namespace orvik::desktop::testing
