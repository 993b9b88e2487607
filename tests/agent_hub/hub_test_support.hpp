#pragma once
// A hub wired as the host wires it, for tests: the scripted model server, the real file tools on
// a temporary workspace, the engine's session gate, session files in a temporary folder, and a
// subscriber that records every message in its JSON form.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../agent_engine/engine_test_support.hpp"
#include "../agent_engine/loop_test_support.hpp"
#include "agent/hub/server_message.hpp"
#include "agent/hub/session_agent.hpp"
#include "agent/hub/session_hub.hpp"
#include "agent/tools/file_tools.hpp"
#include "agent/tools/workspace.hpp"
#include "base/async/clock.hpp"

namespace orvik::agent::hub::testing {

namespace fs = std::filesystem;
using engine::testing::chunk;
using engine::testing::FakeModelServer;
using engine::testing::run;
using engine::testing::TempDir;
using engine::testing::tool_call_delta;
using nlohmann::json;

// Every message a subscriber received, as the frontend would read it.
class Recorder {
 public:
  HubEventSink sink() {
    // Shares the list: a late broadcast of a task that outlives the test finds it still there.
    return [state = state_](const ServerMessage& message) {
      auto text = serialize_server_message(message);
      std::lock_guard lock(state->mutex);
      state->messages.push_back(json::parse(text.value()));
      state->changed.notify_all();
      return true;
    };
  }
  ReplyHandle reply() { return std::make_shared<const HubEventSink>(sink()); }

  std::vector<json> messages() const {
    std::lock_guard lock(state_->mutex);
    return state_->messages;
  }
  // Waits (half a minute of real time at most: a bound on failure on a loaded machine) until
  // `find` finds something in the list so far.
  json wait_in(const std::function<std::optional<json>(const std::vector<json>&)>& find) const {
    std::unique_lock lock(state_->mutex);
    json found;
    state_->changed.wait_for(lock, std::chrono::seconds(30), [&] {
      auto hit = find(state_->messages);
      if (hit) found = std::move(*hit);
      return hit.has_value();
    });
    return found;
  }
  // The first message that matches.
  json wait_for(const std::function<bool(const json&)>& match) const {
    return wait_in([&](const std::vector<json>& list) -> std::optional<json> {
      for (const auto& m : list) {
        if (match(m)) return m;
      }
      return std::nullopt;
    });
  }
  json wait_for_type(const std::string& type) const {
    return wait_for([&](const json& m) { return m.value("type", "") == type; });
  }
  json wait_for_event(const std::string& event_type) const {
    return wait_for([&](const json& m) {
      return m.value("type", "") == "event" && m["event"].value("type", "") == event_type;
    });
  }
  // The session_state that shows the n-th turn over (running false after running true).
  json wait_for_idle(int turns = 1) const {
    return wait_in([turns](const std::vector<json>& list) -> std::optional<json> {
      bool running = false;
      int ended = 0;
      for (const auto& m : list) {
        if (m.value("type", "") != "session_state") continue;
        const bool now = m["session"]["running"].get<bool>();
        if (running && !now && ++ended == turns) return m;
        running = now;
      }
      return std::nullopt;
    });
  }
  std::vector<json> of_type(const std::string& type) const {
    std::vector<json> out;
    for (auto& m : messages()) {
      if (m.value("type", "") == type) out.push_back(m);
    }
    return out;
  }
  std::vector<std::string> event_types() const {
    std::vector<std::string> out;
    for (auto& m : of_type("event")) out.push_back(m["event"]["type"].get<std::string>());
    return out;
  }
  void clear() {
    std::lock_guard lock(state_->mutex);
    state_->messages.clear();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<json> messages;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A tool that waits until the turn is cancelled.
class WaitingTool final : public engine::Tool {
 public:
  std::string name() const override { return "wait_here"; }
  std::string description() const override { return "waits until stopped"; }
  std::shared_ptr<const base::Json> parameters() const override { return nullptr; }
  bool is_read_only() const override { return true; }
  tl::expected<std::string, std::string> label(const base::Json&) const override {
    return std::string("waiting");
  }
  boost::asio::awaitable<engine::ToolOutcome> execute(const base::Json&,
                                                      engine::ToolContext& context) const override {
    auto stopped = context.cancel.cancelled();
    co_await std::move(stopped);
    co_return engine::ToolOutcome("[interrupted] stopped");
  }
};

inline json final_reply(const std::string& text) {
  return {{"events", {chunk({{"content", text}}), chunk(json::object(), "stop")}}, {"done", true}};
}

inline json tool_reply(const std::string& name, const json& args) {
  return {{"events",
           {chunk(tool_call_delta(0, "call_1", name, args.dump())),
            chunk(json::object(), "tool_calls")}},
          {"done", true}};
}

// One hub over a workspace, a session folder and a scripted model server.
class HubFixture {
 public:
  explicit HubFixture(const json& script, base::async::Clock* clock = nullptr,
                      std::shared_ptr<SessionStore> store = nullptr)
      : server_(dir_, script) {
    engine::testing::clear_proxies();
    fs::create_directories(workspace());
    hub = make_hub(clock, std::move(store));
    subscription = subscribe_client(hub, recorder.sink());
  }

  HubPtr make_hub(base::async::Clock* clock = nullptr,
                  std::shared_ptr<SessionStore> store = nullptr) {
    HubSettings settings;
    settings.model_settings.base_url = server_.base_url();
    settings.model_settings.api_key = "key";
    settings.model_settings.model = "m";
    settings.model_settings.context_window = 200000;
    settings.model_settings.max_tokens = 1000;
    settings.cwd = workspace().string();
    settings.client_value = "orvik-app/test";
    settings.store = store ? store : std::make_shared<FileSessionStore>(sessions_base());
    settings.clock = clock;
    settings.agent_factory = std::make_shared<const AgentFactory>(
        [base = sessions_base(), extra = extra_tools](AgentRequest request) {
          AgentConfig config;
          config.settings = std::move(request.settings);
          config.cwd = request.cwd;
          engine::ToolList tools = tools::file_tools();
          tools.push_back(std::make_shared<WaitingTool>());
          tools.insert(tools.end(), extra->begin(), extra->end());
          config.tools = std::move(tools);
          config.system_prompt = "You are a test.";
          config.permission_callback = std::move(request.permission_callback);
          config.permission_mode = request.permission_mode;
          config.allowlist_dir = base;
          config.persistent_grants = true;
          config.edit_path_guard = [](std::string_view path, std::string_view cwd,
                                      std::string_view root) {
            tools::PathGuardOptions options;
            options.allow_missing = true;
            return tools::resolve_workspace_path(path, cwd, root, options);
          };
          return create_agent_state(std::move(config));
        });
    return create_hub(std::move(settings));
  }

  fs::path workspace() const { return dir_ / "work"; }
  fs::path sessions_base() const { return dir_ / "profile"; }
  FakeModelServer& server() { return server_; }

  void send(const json& message, HubPtr target = nullptr) {
    run(dispatch_client_message(target ? target : hub, recorder.reply(), message));
  }
  // Opens a session in the workspace and waits for the usage update that opening starts, so
  // that its event never lands among what a test looks at next; the session's id.
  std::string open(HubPtr target = nullptr) {
    const std::string request = "r" + std::to_string(++requests_);
    send({{"type", "open_session"}, {"cwd", workspace().string()}, {"requestId", request}}, target);
    const json usage = recorder.wait_in([&](const std::vector<json>& list) -> std::optional<json> {
      std::optional<std::string> id;
      for (const auto& m : list) {
        if (m.value("type", "") == "session_opened" && m.value("requestId", "") == request) {
          id = m["sessionId"].get<std::string>();
        } else if (id && m.value("type", "") == "event" && m.value("sessionId", "") == *id &&
                   m["event"].value("type", "") == "context_usage") {
          return m;
        }
      }
      return std::nullopt;
    });
    return usage.at("sessionId").get<std::string>();
  }
  void prompt(const std::string& session, const std::string& text) {
    send({{"type", "prompt"}, {"sessionId", session}, {"text", text}});
  }

  TempDir dir_;
  // Added to the tools of every session opened from now on.
  std::shared_ptr<engine::ToolList> extra_tools = std::make_shared<engine::ToolList>();
  Recorder recorder;
  HubPtr hub;
  std::uint64_t subscription = 0;

 private:
  FakeModelServer server_;
  int requests_ = 0;
};

}  // namespace orvik::agent::hub::testing
