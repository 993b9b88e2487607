// The stand-in frontend's agent panel in a real window, with the program's own start-up pieces
// (compiled configuration and frontend, plugin chain, setup hook, command rows), against the
// scripted model server's failing replies. A script of the test's own fills the panel's fields
// and submits its forms as a user does, and reads back the text the page shows.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>

#include "../agent_engine/engine_test_support.hpp"
#include "agent_host/agent_connection.hpp"
#include "base/json.hpp"
#include "framework/app.hpp"
#include "framework/invocation.hpp"
#include "framework/plugin.hpp"
#include "program_process.hpp"
#include "program_window.hpp"

namespace orvik::desktop::testing {
namespace {

using namespace std::chrono_literals;
using agent::engine::testing::FakeModelServer;
using agent::engine::testing::TempDir;
using base::Json;
using nlohmann::json;

// A bound on failure, never a pause: a loaded machine can take this long to start a webview.
constexpr auto PAGE_WAIT = 60s;

// Runs in the panel's page: asks the test for the next action, does it, and hands back its
// result with the next request. A reload starts it again with an empty result.
constexpr std::string_view DRIVER = R"((() => {
  const bridge = window.__ORVIK__;
  if (!bridge) return;
  const $ = (id) => document.getElementById(id);
  const act = (a) => {
    if (a.do === "fill") $(a.id).value = a.value;
    else if (a.do === "submit") $(a.id).requestSubmit();
    else if (a.do === "read")
      return { log: $("agent-log").innerText, notice: $("agent-notice").innerText,
               ready: !$("agent-text").disabled };
    return null;
  };
  const next = (result) =>
    bridge.invoke("plugin:panel-test|next", { result }).then((a) => {
      // The new page's first request answers the reload.
      if (a.do === "reload") return location.reload();
      let r = null;
      try {
        r = act(a);
      } catch (e) {
        r = { error: String(e) };
      }
      next(r);
    }, () => setTimeout(next, 100, null));
  document.addEventListener("DOMContentLoaded", () => next(null));
})();)";

// The test's side of the driver: one action at a time, answered by the page.
class Driver {
 public:
  bool handle(framework::Invocation& inv) {
    if (inv.plugin_command() != "next") return false;
    std::unique_lock lock(mu_);
    if (outstanding_) {
      outstanding_ = false;
      result_ = inv.json().value("result", Json());
      answered_ = true;
      cv_.notify_all();
    }
    waiting_ = inv;
    give(lock);
    return true;
  }

  // Does `action` in the page and returns what it gave (null for most).
  std::optional<Json> act(Json action) {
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
    Json action = std::move(actions_.front());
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
  std::deque<Json> actions_;
  std::optional<framework::Invocation> waiting_;
  bool outstanding_ = false;
  bool answered_ = false;
  Json result_;
};

// The application as the program builds it, with the driver's plugin added.
class PanelApp {
 public:
  PanelApp() { std::filesystem::create_directories(workspace()); }

  bool start(std::string& error) {
    return window_.start(
        framework::PluginBuilder("panel-test")
            .js_init_script(std::string(DRIVER), false)
            .invoke_handler([this](framework::Invocation& inv) { return driver_.handle(inv); })
            .build(),
        error);
  }

  std::filesystem::path workspace() const { return window_.home() / "work"; }
  Driver& driver() { return driver_; }

 private:
  // Declared before the window, so the window (and its loop) ends first.
  Driver driver_;
  ProgramWindow window_;
};

struct Shown {
  std::string log;
  std::string notice;
  bool ready = false;
};

class PanelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(app_.start(error)) << error;
  }

  void act(Json action) { ASSERT_TRUE(app_.driver().act(std::move(action))); }
  void fill(const std::string& id, const std::string& value) {
    act({{"do", "fill"}, {"id", id}, {"value", value}});
  }
  void submit(const std::string& id) { act({{"do", "submit"}, {"id", id}}); }
  Shown read() {
    auto shown = app_.driver().act({{"do", "read"}});
    if (!shown || !shown->is_object()) return {};
    return {shown->value("log", ""), shown->value("notice", ""), shown->value("ready", false)};
  }
  // Reads the page until `done` holds for what it shows; the last reading either way.
  Shown read_until(const std::function<bool(const Shown&)>& done) {
    Shown shown;
    eventually(
        [&] {
          shown = read();
          return done(shown);
        },
        PAGE_WAIT);
    return shown;
  }

  // A fresh page connected to `address`, its session open.
  void connect(const std::string& address) {
    act({{"do", "reload"}});
    fill("agent-address", address);
    fill("agent-token", "login-token");
    fill("agent-cwd", app_.workspace().string());
    submit("agent-connect");
  }
  void prompt(const std::string& text) {
    fill("agent-text", text);
    submit("agent-prompt");
  }

  PanelApp app_;
};

std::string closed_port_address() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

json delta(const std::string& text, std::optional<std::string> finish = {}) {
  json choice = {{"index", 0}, {"delta", {{"content", text}}}};
  if (finish) choice["finish_reason"] = *finish;
  return {{"choices", json::array({choice})}};
}

TEST_F(PanelTest, ShowsModelErrorsTheEndOfEachTurnAndTheHubsAnswerToASecondPrompt) {
  // An address without a scheme is refused with what is wrong with it.
  connect("127.0.0.1:18771");
  Shown refused = read_until([](const Shown& s) { return !s.notice.empty(); });
  EXPECT_EQ(refused.notice, agent_host::kAddressSchemeText);

  const TempDir scripts;
  // The streamed reply holds after its first part until the test has seen a second prompt
  // refused.
  const std::string release = (scripts.path() / "release").string();
  const json script = {
      {"models", {{{"json", {{"data", {{{"id", "m"}, {"context_window", 65536}}}}}}}}},
      {"chat",
       {{{"status", 500}, {"json", {{"error", {{"message", "the model is overloaded"}}}}}},
        {{"events", {delta("Hal"), "{not json"}}, {"done", true}},
        {{"steps",
          {{{"event", delta("Uno ")}},
           {{"until_file", release}},
           {{"event", delta("due.", "stop")}},
           {{"data", "data: [DONE]\n\n"}}}}}}}};
  FakeModelServer server(scripts, script);

  struct Case {
    std::string name;
    std::string address;
    std::vector<std::string> shown;  // in this order, after the prompt
  };
  const std::vector<Case> cases = {
      {"unreachable server",
       closed_port_address(),
       {"» uno", "[errore] ", "— turno non riuscito —"}},
      {"HTTP 500 with an error body",
       server.origin(),
       {"» uno", "[errore] ", "the model is overloaded", "— turno non riuscito —"}},
      // The address may name the model API itself.
      {"malformed stream",
       server.origin() + "/api/v1",
       {"» uno", "Hal", "[errore] ", "— turno non riuscito —"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    connect(c.address);
    ASSERT_TRUE(read_until([](const Shown& s) { return s.ready; }).ready) << read().notice;
    prompt("uno");
    Shown shown =
        read_until([&](const Shown& s) { return s.log.find(c.shown.back()) != std::string::npos; });
    std::size_t at = 0;
    for (const std::string& part : c.shown) {
      at = shown.log.find(part, at);
      ASSERT_NE(at, std::string::npos) << part << " in:\n" << shown.log;
    }
    EXPECT_EQ(shown.notice, "");
  }

  // A second prompt while the reply streams: the hub refuses it, the panel says so below the
  // log, and the turn's output stays in one piece.
  connect(server.origin());
  ASSERT_TRUE(read_until([](const Shown& s) { return s.ready; }).ready);
  prompt("primo");
  read_until([](const Shown& s) { return s.log.find("Uno") != std::string::npos; });
  prompt("secondo");
  const Shown refusal = read_until([](const Shown& s) { return !s.notice.empty(); });
  EXPECT_EQ(refusal.log.find("— fine del turno —"), std::string::npos) << refusal.log;
  std::ofstream(release).put('\n');
  Shown shown = read_until([](const Shown& s) {
    return s.log.find("— fine del turno —") != std::string::npos && !s.notice.empty();
  });
  EXPECT_NE(shown.log.find("» primo\nUno due.\n— fine del turno —"), std::string::npos)
      << shown.log;
  EXPECT_EQ(shown.log.find("secondo"), std::string::npos) << shown.log;
  EXPECT_EQ(shown.notice, "«secondo» non inviato: a turn is already running");
}

}  // namespace
}  // namespace orvik::desktop::testing
