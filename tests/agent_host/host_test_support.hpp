/*
 * Runs a whole agent host inside the test process and shows it to the tests as the page would see
 * it. HostFixture::start sets the environment, starts the scripted model server, puts the command
 * rows over a HubRegistry of the fixture's own and opens two headless windows. A test then invokes
 * commands through a TestClient and reads what the host sends back through a ChannelReader, which
 * polls the client's list of messages. The reply helpers build entries for the script, which has
 * to be complete when start is called. TearDown shuts the host down while the server and the
 * folders still exist.
 */
#pragma once
// The agent host as the page drives it: the agent rows over a host with a registry of its own,
// on the headless backend, with HOME and ORVIK_HOME in a temporary folder and the scripted
// model server standing in for the appliance.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../agent_engine/engine_test_support.hpp"
#include "../agent_engine/loop_test_support.hpp"
#include "agent_host/agent_connection.hpp"
#include "agent_host/agent_host_rows.hpp"
#include "agent_host/hub_registry.hpp"
#include "agent_host/profile_paths.hpp"
#include "commands/command_table.hpp"
#include "framework/headless/test_client.hpp"

namespace orvik::agent_host::testing {

namespace fs = std::filesystem;
using agent::engine::testing::chunk;
using agent::engine::testing::FakeModelServer;
using agent::engine::testing::ScopedEnv;
using agent::engine::testing::TempDir;
using agent::engine::testing::tool_call_delta;
using framework::headless::Answer;
using framework::headless::Harness;
using framework::headless::TestClient;
using nlohmann::json;

// The text comes whole in one chunk, and an empty one with "stop" closes the reply, so the turn
// ends without a tool call.
inline json final_reply(const std::string& text) {
  return {{"events", {chunk({{"content", text}}), chunk(json::object(), "stop")}}, {"done", true}};
}

// The arguments are dumped to a string because the chat protocol carries them as JSON text, not as
// an object. A script usually needs another reply after this one, for the request that brings the
// tool's result.
inline json tool_reply(const std::string& call_id, const std::string& name, const json& args) {
  return {{"events",
           {chunk(tool_call_delta(0, call_id, name, args.dump())),
            chunk(json::object(), "tool_calls")}},
          {"done", true}};
}

// The page's side of one channel: waits (ten seconds of real time at most) for a message.
class ChannelReader {
 public:
  // Keeps a pointer to the client, so the client has to outlive the reader.
  ChannelReader(TestClient& client, std::uint32_t id) : client_(&client), id_(id) {}
  std::uint32_t id() const { return id_; }
  std::string argument() const { return TestClient::channel_argument(id_); }
  std::vector<json> messages() const { return client_->channel_messages(id_); }

  // Each pass scans from the first message again, so a message that came before the call is found
  // at once, and the same call made twice returns the same message. The time is checked after the
  // scan, so the list is read at least once. No match within the limit gives nullopt.
  std::optional<json> wait_for(const std::function<bool(const json&)>& match) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      for (const json& m : messages()) {
        if (match(m)) return m;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  std::optional<json> wait_for_type(const std::string& type) const {
    // A message without a type counts as "" and does not match.
    return wait_for([&](const json& m) { return m.value("type", "") == type; });
  }
  // The session_state that shows the first turn over (running false after running true).
  std::optional<json> wait_for_idle() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      // Starts at false on each pass because the scan starts over. States false, true, false
      // return the third message; a lone false from before the turn is passed over.
      bool running = false;
      for (const json& m : messages()) {
        if (m.value("type", "") != "session_state") continue;
        const bool now = m["session"]["running"].get<bool>();
        if (running && !now) return m;
        running = now;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

 private:
  TestClient* client_;
  std::uint32_t id_;
};

class HostFixture : public ::testing::Test {
 protected:
  // Every test builds with its own script before calling start().
  void start(const json& script) {
    // Proxy settings of the machine could otherwise catch the requests meant for the local server.
    agent::engine::testing::clear_proxies();
    env_.set("HOME", (dir_ / "home").string());
    env_.set("ORVIK_HOME", (dir_ / "harness").string());
    env_.unset("XDG_CONFIG_HOME");
    fs::create_directories(dir_ / "home");
    fs::create_directories(workspace());
    server_ = std::make_unique<FakeModelServer>(dir_, script);
    host_ = std::make_shared<AgentHost>(registry_);
    auto table = std::make_shared<commands::CommandTable>();
    table->add(command_rows(host_));
    std::vector<framework::WindowConfig> windows;
    for (const char* label : {"main", "second"}) {
      framework::WindowConfig window;
      window.label = label;
      windows.push_back(window);
    }
    // The handler holds the table by shared pointer, so the table lives on after start() returns.
    auto harness = Harness::start(
        framework::headless::test_context(windows), [table](framework::Builder& builder) {
          builder.invoke_handler(
              [table](framework::Invocation& inv) { return table->dispatch(inv); });
        });
    ASSERT_TRUE(harness) << harness.error();
    harness_ = std::move(*harness);
    main_ = std::make_unique<TestClient>(harness_->client("main"));
    second_ = std::make_unique<TestClient>(harness_->client("second"));
  }

  void TearDown() override {
    // Hubs end their turns and saves before the folders and the server go.
    if (host_) agent::engine::testing::run(shutdown_agent_host(registry_));
  }

  fs::path workspace() const { return dir_ / "home" / "work"; }
  // Throws for a key that has no digest, such as a blank one.
  fs::path profile_dir(const std::string& key) const {
    return dir_ / "harness" / "profiles" / profile_key_digest(key).value();
  }

  // An empty address means the fixture's own model server. A null organization leaves the field
  // out of the body instead of sending null.
  json connect_body(const ChannelReader& channel, const std::string& profile = "profile-a",
                    json organization = nullptr, std::string address = "") const {
    json body = {{"kelvoAddress", address.empty() ? server_->origin() : address},
                 {"token", "login-token"},
                 {"cwd", workspace().string()},
                 {"profileKey", profile},
                 {"onMessage", channel.argument()}};
    if (!organization.is_null()) body["organizationId"] = organization;
    return body;
  }
  Answer send(TestClient& client, const json& message, const std::string& profile = "profile-a") {
    return client.invoke("agent_send", {{"profileKey", profile}, {"message", message}});
  }
  ChannelReader open_channel(TestClient& client) { return {client, client.open_channel()}; }

  // The server's requests to one route (the path without its query ends with it).
  std::vector<json> requests_to(const std::string& suffix) const {
    std::vector<json> out;
    for (const json& r : server_->requests()) {
      std::string path = r["target"].get<std::string>();
      // Without a query find gives npos and the path stays whole; "/api/v1/models?model=m" becomes
      // "/api/v1/models".
      path = path.substr(0, path.find('?'));
      if (path.ends_with(suffix)) out.push_back(r);
    }
    return out;
  }

  // Members go in reverse order: the clients and the harness first, then the host before the
  // registry it was built on, and the temporary folder last of all.
  TempDir dir_;
  ScopedEnv env_;
  HubRegistry registry_;
  std::unique_ptr<FakeModelServer> server_;
  std::shared_ptr<AgentHost> host_;
  std::unique_ptr<Harness> harness_;
  std::unique_ptr<TestClient> main_;
  std::unique_ptr<TestClient> second_;
};

}  // namespace orvik::agent_host::testing
