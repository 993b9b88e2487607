#pragma once
// Tests drive an application through these: Harness builds it on the headless backend and runs
// its event loop on a thread of its own; TestClient plays the frontend of one window (invoke
// with a JSON body and get the answer, listen and emit events, open channels and read what
// arrives on them, in order).
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "framework/app.hpp"
#include "framework/context.hpp"
#include "framework/headless/headless_backend.hpp"

namespace orvik::framework::headless {

struct Answer {
  bool ok = false;
  Json value;  // the result, or the error (a string for every error of this program)
};

// A call whose answer may come later.
class PendingCall {
 public:
  struct State;
  explicit PendingCall(std::shared_ptr<State> state, std::chrono::milliseconds timeout)
      : state_(std::move(state)), timeout_(timeout) {}

  bool ready() const;
  // Waits for the answer; throws std::runtime_error when none comes within the loop timeout.
  Answer wait() const;
  // How many times the call was answered (the framework answers each call once).
  int answer_count() const;

 private:
  std::shared_ptr<State> state_;
  std::chrono::milliseconds timeout_;
};

class TestClient {
 public:
  static constexpr std::string_view LOCAL_PAGE = "app://localhost/index.html";

  TestClient(HeadlessBackend& backend, std::string label = "main",
             std::string frame_url = std::string(LOCAL_PAGE));

  PendingCall start(std::string command, const Json& body = Json::object(), Headers headers = {});
  Answer invoke(std::string command, const Json& body = Json::object(), Headers headers = {});
  Answer invoke_raw(std::string command, std::string bytes, Headers headers = {});

  // A channel as the page opens it; pass channel_argument(id) as the command argument.
  std::uint32_t open_channel();
  static std::string channel_argument(std::uint32_t id);
  std::vector<Json> channel_messages(std::uint32_t id) const;  // in arrival order
  std::vector<std::uint64_t> channel_indexes(std::uint32_t id) const;
  bool wait_channel(std::uint32_t id, std::size_t count) const;

  // A page listener through plugin:event|listen (target: every target); the listener's id.
  std::uint32_t listen(const std::string& event);
  std::vector<Json> events(std::string_view event) const;  // payloads in arrival order
  bool wait_events(std::string_view event, std::size_t count) const;
  // The page emits through plugin:event|emit.
  Answer emit(const std::string& event, const Json& payload);

  // The page navigates: a new document replaces this one (its listeners and channels go).
  void navigate(const std::string& url);

  const std::string& label() const { return label_; }

 private:
  std::vector<PageMessage> mine(std::string_view event, bool channel, std::uint32_t id) const;

  HeadlessBackend& backend_;
  std::string label_;
  std::string frame_url_;
  std::vector<std::uint32_t> handlers_;
};

// A context that builds: identity, version and package information, the given windows.
AppContext test_context(std::vector<WindowConfig> windows = {});

class Harness {
 public:
  using Configure = std::function<void(Builder&)>;

  // Builds the application on a new headless backend (configure adds plugins and hooks) and
  // runs its loop on a thread of its own; returns once the setup hook has run. The process
  // arguments default to {"/opt/orvik/orvik"}.
  static tl::expected<std::unique_ptr<Harness>, std::string> start(AppContext context,
                                                                   Configure configure = {},
                                                                   RunHandler run = {},
                                                                   HeadlessOptions options = {});
  ~Harness();
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  HeadlessBackend& backend() { return *backend_; }
  AppHandle app() const { return app_.handle(); }
  TestClient client(std::string label = "main",
                    std::string frame_url = std::string(TestClient::LOCAL_PAGE));
  // The loop's exit code once it has ended (waits up to the loop timeout), else nothing.
  std::optional<int> wait_exit();

 private:
  Harness(App app, HeadlessBackend* backend) : app_(std::move(app)), backend_(backend) {}

  App app_;
  HeadlessBackend* backend_;
  std::thread loop_;
  std::promise<int> exit_;
  std::shared_future<int> exit_code_;
};

}  // namespace orvik::framework::headless
