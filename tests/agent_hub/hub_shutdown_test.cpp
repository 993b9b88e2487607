// Bringing a hub to rest: turns cancelled, questions denied, a bounded wait, every session with a
// user message saved; a turn that ignores its cancellation and a save hung on the disk hold the
// shutdown up only for its time bounds. Also what the hub keeps from evicting and building.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <condition_variable>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "agent/hub/session_agent.hpp"
#include "agent/hub/session_files.hpp"
#include "base/async/runtime.hpp"
#include "hub_test_support.hpp"

namespace orvik::agent::hub {
namespace {

using namespace testing;

// A tool that goes on after its turn is cancelled, until the test lets it go.
class StubbornTool final : public engine::Tool {
 public:
  explicit StubbornTool(base::async::CancellationToken release) : release_(std::move(release)) {}
  std::string name() const override { return "hold_on"; }
  std::string description() const override { return "ignores being stopped"; }
  std::shared_ptr<const base::Json> parameters() const override { return nullptr; }
  bool is_read_only() const override { return true; }
  tl::expected<std::string, std::string> label(const base::Json&) const override {
    return std::string("holding");
  }
  boost::asio::awaitable<engine::ToolOutcome> execute(const base::Json&,
                                                      engine::ToolContext&) const override {
    auto released = release_.cancelled();
    co_await std::move(released);
    co_return engine::ToolOutcome("released");
  }

 private:
  base::async::CancellationToken release_;
};

// Session files whose writes hang until released; each record handed over is kept, and the
// first `failures` writes fail once released.
class HangingStore final : public SessionStore {
 public:
  explicit HangingStore(fs::path base, int failures = 0)
      : files_(std::move(base)), failures_(failures) {}
  tl::expected<void, std::string> save(common::PersistedSession& session, bool prune) override {
    std::unique_lock lock(mutex_);
    ++started_;
    released_.wait(lock, [this] { return open_; });
    saved_.emplace_back(session, prune);
    if (failures_ > 0) {
      --failures_;
      return tl::make_unexpected(std::string("disk full"));
    }
    return files_.save(session, prune);
  }
  std::optional<common::PersistedSession> load(std::string_view id) override {
    return files_.load(id);
  }
  int started() {
    std::lock_guard lock(mutex_);
    return started_;
  }
  void release() {
    std::lock_guard lock(mutex_);
    open_ = true;
    released_.notify_all();
  }
  // What each write was given: the record and whether it pruned.
  std::vector<std::pair<common::PersistedSession, bool>> saved() {
    std::lock_guard lock(mutex_);
    return saved_;
  }

 private:
  FileSessionStore files_;
  std::mutex mutex_;
  std::condition_variable released_;
  bool open_ = false;
  int started_ = 0;
  int failures_ = 0;
  std::vector<std::pair<common::PersistedSession, bool>> saved_;
};

// Drives the shutdown on the manual clock in 25 ms steps; the clock time it took. With
// `may_advance`, the clock stands still until it holds (the turns have stopped, say), so the clock
// time is what the shutdown waited beyond that, however slowly a loaded machine runs its work.
std::chrono::milliseconds shut_down(const HubPtr& hub, base::async::ManualClock& clock,
                                    const std::function<bool()>& may_advance = {}) {
  auto done = boost::asio::co_spawn(base::async::Runtime::shared().executor(),
                                    shutdown_hub(hub, kShutdownGrace, kShutdownGrace),
                                    boost::asio::use_future);
  const auto real_limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::chrono::milliseconds advanced{0};
  // Time moves only while the shutdown sleeps, so the clock time is what its waits took.
  while (done.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) {
    if (advanced > std::chrono::seconds(60) || std::chrono::steady_clock::now() > real_limit) break;
    if (clock.sleepers() == 0 || (may_advance && !may_advance())) continue;
    clock.advance(std::chrono::milliseconds(25));
    advanced += std::chrono::milliseconds(25);
  }
  done.get();
  return advanced;
}

const json kShutdownWrite = {{"path", "a.txt"}, {"content", "written"}};

TEST(HubShutdown, CancelsTurnsDeniesQuestionsAndSavesEverySessionWithAUserMessage) {
  base::async::ManualClock clock;
  HubFixture f(
      json{{"chat",
            {tool_reply("wait_here", json::object()), tool_reply("write_file", kShutdownWrite),
             final_reply("done"), final_reply("done")}}},
      &clock);
  const std::string waiting = f.open();
  f.prompt(waiting, "wait");
  f.recorder.wait_for_event("tool_start");
  const std::string asking = f.open();
  f.prompt(asking, "write it");
  f.recorder.wait_for_type("permission_request");
  const std::string untouched = f.open();

  const auto took = shut_down(f.hub, clock, [&] {
    return !is_turn_running(*find_session(f.hub, waiting)) &&
           !is_turn_running(*find_session(f.hub, asking));
  });
  EXPECT_LT(took, kShutdownGrace);
  EXPECT_EQ(f.recorder.of_type("permission_closed").size(), 1u);
  EXPECT_FALSE(fs::exists(f.workspace() / "a.txt"));
  EXPECT_FALSE(is_turn_running(*find_session(f.hub, waiting)));
  EXPECT_TRUE(load_session_file(waiting, f.sessions_base()).has_value());
  EXPECT_TRUE(load_session_file(asking, f.sessions_base()).has_value());
  EXPECT_FALSE(load_session_file(untouched, f.sessions_base()).has_value());
  // The sessions stay in the hub; only the caller's dropping of it ends them.
  EXPECT_NE(find_session(f.hub, untouched), nullptr);
}

TEST(HubShutdown, AStubbornTurnAndAHungSaveHoldItUpOnlyForTheirBounds) {
  base::async::ManualClock clock;
  base::async::CancellationToken release;
  TempDir files;
  auto store = std::make_shared<HangingStore>(files.path());
  HubFixture f(json{{"chat", {tool_reply("hold_on", json::object()), final_reply("done")}}}, &clock,
               store);
  f.extra_tools->push_back(std::make_shared<StubbornTool>(release));
  const std::string id = f.open();
  f.prompt(id, "hold on");
  f.recorder.wait_for_event("tool_start");

  const auto took = shut_down(f.hub, clock);
  // The grace for the turn, then the bound of the saves, which wait behind the hung one.
  EXPECT_GE(took, 2 * kShutdownGrace);
  EXPECT_LE(took, 2 * kShutdownGrace + std::chrono::milliseconds(50));
  EXPECT_GE(store->started(), 1);
  EXPECT_TRUE(is_turn_running(*find_session(f.hub, id)));

  // Once the disk answers and the tool lets go, the session is saved after all.
  store->release();
  release.cancel();
  f.recorder.wait_for_idle();
  EXPECT_TRUE(f.recorder
                  .wait_in([&](const std::vector<json>&) -> std::optional<json> {
                    if (load_session_file(id, files.path())) return json(true);
                    return std::nullopt;
                  })
                  .is_boolean());
}

// Waits (real time, a minute at most) until `done` holds: for states that other threads reach.
void wait_until(const std::function<bool()>& done) {
  for (int i = 0; i < 30000 && !done(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(done());
}

std::uint64_t save_requests(const SessionPtr& session) {
  std::lock_guard lock(session->saved_mutex);
  return session->save_requests;
}

// The session's conversation becomes a user message followed by these replies.
void publish(const SessionPtr& session, const std::vector<std::string>& replies) {
  auto next = std::make_shared<engine::ConversationSnapshot>();
  next->messages.push_back(
      common::share_message({.role = common::ChatRole::User, .content = "hello"}));
  for (const auto& reply : replies) {
    next->messages.push_back(
        common::share_message({.role = common::ChatRole::Assistant, .content = reply}));
  }
  session->snapshot->store(std::move(next));
}

std::vector<std::string> contents(const common::PersistedSession& session) {
  std::vector<std::string> out;
  for (const auto& m : session.messages) out.push_back(m.content);
  return out;
}

using Strings = std::vector<std::string>;

// One open session whose saves go to a store that holds them until released.
struct HeldSaves {
  explicit HeldSaves(int failures = 0)
      : store(std::make_shared<HangingStore>(files.path(), failures)),
        f(json{{"chat", {final_reply("done")}}}, &clock, store),
        id(f.open()),
        session(find_session(f.hub, id)) {}

  // A background write of a user message and `first` that the store holds; then the session
  // moves on to `next`.
  void hold_a_write(const Strings& first, const Strings& next) {
    publish(session, first);
    save_in_background(f.hub, session);
    wait_until([&] { return store->started() == 1; });
    publish(session, next);
  }

  base::async::ManualClock clock;
  TempDir files;
  std::shared_ptr<HangingStore> store;
  HubFixture f;
  const std::string id;
  const SessionPtr session;
};

TEST(HubSaving, SavesQueuedBehindAWriteAreServedByOneWriteOfTheNewestState) {
  HeldSaves h;
  auto& [clock, files, store, f, id, session] = h;
  h.hold_a_write({}, {"one"});
  save_in_background(f.hub, session);
  save_in_background(f.hub, session);
  publish(session, {"one", "two"});
  auto awaited =
      boost::asio::co_spawn(base::async::Runtime::shared().executor(),
                            persist_session(f.hub, session, true), boost::asio::use_future);
  wait_until([&] { return save_requests(session) == 4; });
  EXPECT_EQ(awaited.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  store->release();
  awaited.get();

  // The first write, then one for the three waiting, with the state of the last of them.
  auto saved = store->saved();
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(contents(saved[0].first), Strings{"hello"});
  EXPECT_FALSE(saved[0].second);
  EXPECT_EQ(contents(saved[1].first), (Strings{"hello", "one", "two"}));
  EXPECT_TRUE(saved[1].second);  // one of them asked for pruning
  auto on_disk = load_session_file(id, files.path());
  ASSERT_TRUE(on_disk.has_value());
  EXPECT_EQ(contents(*on_disk), (Strings{"hello", "one", "two"}));
  EXPECT_EQ(on_disk->meta.title, "hello");

  // What the file holds already is not written again, pruned or not; anything new is.
  run(persist_session(f.hub, session, true));
  run(persist_session(f.hub, session, false));
  EXPECT_EQ(store->saved().size(), 2u);
  publish(session, {"one", "two", "three"});
  run(persist_session(f.hub, session, false));
  run(persist_session(f.hub, session, true));  // the same state, but not yet pruned
  saved = store->saved();
  ASSERT_EQ(saved.size(), 4u);
  EXPECT_EQ(contents(saved[2].first), (Strings{"hello", "one", "two", "three"}));
  EXPECT_FALSE(saved[2].second);
  EXPECT_TRUE(saved[3].second);
  EXPECT_EQ(contents(*load_session_file(id, files.path())),
            (Strings{"hello", "one", "two", "three"}));
  run(shutdown_hubs({}));
}

TEST(HubSaving, AFailedWriteLeavesTheSavesWaitingBehindItToWriteAgain) {
  HeldSaves h(1);
  auto& [clock, files, store, f, id, session] = h;
  h.hold_a_write({"one"}, {"one", "two"});
  auto awaited =
      boost::asio::co_spawn(base::async::Runtime::shared().executor(),
                            persist_session(f.hub, session, false), boost::asio::use_future);
  wait_until([&] { return save_requests(session) == 2; });
  store->release();
  awaited.get();
  EXPECT_EQ(f.recorder.wait_for_type("error")["message"], "could not save the session: disk full");
  ASSERT_EQ(store->saved().size(), 2u);
  EXPECT_EQ(contents(*load_session_file(id, files.path())), (Strings{"hello", "one", "two"}));
  run(shutdown_hubs({}));
}

TEST(HubSaving, ShutdownWritesTheNewestStateWhileABackgroundWriteIsUnderWay) {
  HeldSaves h;
  auto& [clock, files, store, f, id, session] = h;
  h.hold_a_write({"one"}, {"one", "two"});
  // The clock stands still: the shutdown's bound on its saves does not run out.
  auto stopping = boost::asio::co_spawn(base::async::Runtime::shared().executor(),
                                        shutdown_hub(f.hub, kShutdownGrace, kShutdownGrace),
                                        boost::asio::use_future);
  wait_until([&] { return save_requests(session) == 2; });
  // Until then the file is the one the first write leaves or none: never a part of one.
  EXPECT_FALSE(load_session_file(id, files.path()).has_value());
  store->release();
  stopping.get();
  auto saved = store->saved();
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_TRUE(saved[1].second);
  EXPECT_EQ(contents(*load_session_file(id, files.path())), (Strings{"hello", "one", "two"}));
  run(shutdown_hubs({}));
}

TEST(HubSessions, AnEvictedSessionStartsNoTurn) {
  HubFixture f(json{{"chat", {final_reply("never")}}});
  const std::string oldest = f.open();
  const SessionPtr evicted = find_session(f.hub, oldest);
  for (std::size_t i = 0; i < kMaxIdleSessions; ++i) f.open();
  EXPECT_EQ(f.recorder.wait_for_type("session_closed")["sessionId"], oldest);
  EXPECT_EQ(find_session(f.hub, oldest), nullptr);
  EXPECT_FALSE(start_prompt_turn(f.hub, evicted, "hello"));
  EXPECT_FALSE(is_turn_running(*evicted));
}

TEST(HubSessions, AnAgentWithoutAToolListGetsTheDefaultTools) {
  AgentConfig config;
  config.cwd = "/";
  const SessionAgent built = create_agent_state(std::move(config));
  std::vector<std::string> names;
  for (const auto& tool : built.state.tools) names.push_back(tool->name());
  EXPECT_EQ(names, (std::vector<std::string>{"bash", "read_file", "write_file", "edit_file",
                                             "list_dir", "glob", "grep"}));
}

}  // namespace
}  // namespace orvik::agent::hub
