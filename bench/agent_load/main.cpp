// Many sessions at once through the hub, wired as the host wires it (file tools, the engine's
// session gate, session files), against the loopback fake model server:
//   bench_agent_load script FILE          writes the server's script: a short text and one
//                                         write_file call, then, once the request carries the
//                                         tool's result, a long streamed text
//   bench_agent_load run URL N FOLDER     starts N sessions together (each in its own folder),
//                                         answers each permission question once, checks every
//                                         text, file and session file, and prints one
//                                         "<name> <value>" line per figure
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/engine/agent_http_client.hpp"
#include "agent/hub/session_agent.hpp"
#include "agent/hub/session_files.hpp"
#include "agent/hub/session_hub.hpp"
#include "agent/tools/file_tools.hpp"
#include "base/async/runtime.hpp"
#include "base/http.hpp"
#include "base/proxy_env.hpp"
#include "base/text.hpp"

namespace fs = std::filesystem;
namespace hub = orvik::agent::hub;
namespace common = orvik::agent::common;
namespace engine = orvik::agent::engine;
namespace base = orvik::base;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kLead = "Writing the note.";
constexpr std::string_view kWritten = "written by the bench";

// About 200 KB of distinct words, with a blank at both ends: the live stream carries those, the
// saved reply is trimmed.
std::string final_text() {
  std::mt19937 rng(5);
  std::string out = " ";
  while (out.size() < 200000) {
    const int len = 3 + static_cast<int>(rng() % 7);
    for (int i = 0; i < len; ++i) out += static_cast<char>('a' + rng() % 26);
    out += ' ';
  }
  return out;
}

json chunk(json delta, const char* finish = nullptr) {
  json choice = {{"index", 0}, {"delta", std::move(delta)}};
  if (finish != nullptr) choice["finish_reason"] = finish;
  return {{"choices", json::array({choice})}};
}

int write_script(const char* path) {
  const json args = {{"path", "note.txt"}, {"content", kWritten}};
  json tool_events = {
      chunk({{"content", kLead}}),
      chunk({{"tool_calls",
              {{{"index", 0},
                {"id", "call_1"},
                {"type", "function"},
                {"function", {{"name", "write_file"}, {"arguments", args.dump()}}}}}}}),
      chunk(json::object(), "tool_calls")};
  const std::string text = final_text();
  json final_events = json::array();
  for (std::size_t at = 0; at < text.size(); at += 500) {
    final_events.push_back(chunk({{"content", text.substr(at, 500)}}));
  }
  final_events.push_back(chunk(json::object(), "stop"));
  const json script = {{"rules",
                        {{{"route", "chat"},
                          {"body_contains", R"("role":"tool")"},
                          {"reply", {{"events", final_events}, {"done", true}}}}}},
                       {"chat", {{{"events", tool_events}, {"done", true}}}}};
  std::ofstream(path) << script.dump();
  return 0;
}

// What /proc says about this process.
std::string status_field(std::string_view name) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':') {
      return line.substr(name.size() + 1);
    }
  }
  return "0";
}
double status_mb(std::string_view name) { return std::atof(status_field(name).c_str()) / 1024.0; }
int status_int(std::string_view name) { return std::atoi(status_field(name).c_str()); }
int open_descriptors() {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n - 1;  // the iterator's own
}

struct SessionRun {
  Clock::time_point prompted;
  std::optional<Clock::time_point> first_delta;
  std::optional<Clock::time_point> ended;
  std::size_t streamed = 0;  // bytes of text so far, each as expected
  bool streamed_ok = true;
  int questions = 0;
  bool clean_end = false;
};

struct Board {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, SessionRun> runs;
  std::map<std::string, std::string> opened;  // request id -> session id
  std::size_t ended = 0;
};

// The session files, with a count of the writes.
class CountingStore final : public hub::SessionStore {
 public:
  explicit CountingStore(fs::path base) : files_(std::move(base)) {}
  tl::expected<void, std::string> save(common::PersistedSession& session, bool prune) override {
    ++writes;
    return files_.save(session, prune);
  }
  std::optional<common::PersistedSession> load(std::string_view id) override {
    return files_.load(id);
  }
  std::atomic<int> writes{0};

 private:
  hub::FileSessionStore files_;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto at = static_cast<std::size_t>(std::max(0.0, std::ceil(p * v.size()) - 1));
  return v[std::min(at, v.size() - 1)];
}

void spawn(hub::HubPtr h, hub::ReplyHandle reply, json message) {
  boost::asio::co_spawn(
      base::async::Runtime::shared().executor(),
      hub::dispatch_client_message(std::move(h), std::move(reply), std::move(message)),
      boost::asio::detached);
}

int run(const char* url, int sessions, const fs::path& folder) {
  base::set_proxy_env({});
  const base::HttpClientConfig pool = engine::shared_http_client().config();
  const fs::path profile = folder / "profile";
  fs::create_directories(profile);

  auto board = std::make_shared<Board>();
  std::weak_ptr<hub::SessionHub> weak_hub;
  hub::HubSettings settings;
  settings.model_settings.base_url = url;
  settings.model_settings.api_key = "key";
  settings.model_settings.model = "bench";
  settings.model_settings.context_window = 200000;
  settings.model_settings.max_tokens = 1000;
  settings.cwd = folder.string();
  settings.client_value = "orvik-app/bench";
  auto store = std::make_shared<CountingStore>(profile);
  settings.store = store;
  settings.agent_factory =
      std::make_shared<const hub::AgentFactory>([profile](hub::AgentRequest request) {
        hub::AgentConfig config;
        config.settings = std::move(request.settings);
        config.cwd = request.cwd;
        config.tools = orvik::agent::tools::file_tools();
        config.system_prompt = "You are a bench.";
        config.permission_callback = std::move(request.permission_callback);
        config.permission_mode = request.permission_mode;
        config.allowlist_dir = profile;
        return hub::create_agent_state(std::move(config));
      });
  hub::HubPtr h = hub::create_hub(std::move(settings));
  weak_hub = h;

  // The answers to our own messages: the opened sessions' ids.
  auto reply = std::make_shared<const hub::HubEventSink>([board](const hub::ServerMessage& m) {
    if (const auto* opened = std::get_if<hub::SessionOpenedMessage>(&m)) {
      std::lock_guard lock(board->mutex);
      if (opened->request_id) board->opened[*opened->request_id] = opened->session_id;
    }
    return true;
  });
  // Every broadcast: timestamps and texts per session, and each question answered at once.
  const std::string text = final_text();
  const std::string expected = std::string(kLead) + text;
  hub::subscribe_client(h, [board, weak_hub, reply, &expected](const hub::ServerMessage& message) {
    const auto now = Clock::now();
    if (const auto* ask = std::get_if<hub::PermissionRequestMessage>(&message)) {
      {
        std::lock_guard lock(board->mutex);
        ++board->runs[ask->session_id].questions;
      }
      if (auto h = weak_hub.lock()) {
        spawn(h, reply,
              {{"type", "permission"},
               {"sessionId", ask->session_id},
               {"id", ask->prompt.id},
               {"allow", true}});
      }
    } else if (const auto* e = std::get_if<hub::EventMessage>(&message)) {
      std::lock_guard lock(board->mutex);
      SessionRun& run = board->runs[e->session_id];
      if (const auto* delta = std::get_if<common::TextDeltaEvent>(&e->event)) {
        if (!run.first_delta) run.first_delta = now;
        // Compared as it comes: the bench keeps none of the texts itself.
        run.streamed_ok =
            run.streamed_ok && expected.compare(run.streamed, delta->text.size(), delta->text) == 0;
        run.streamed += delta->text.size();
      } else if (const auto* end = std::get_if<common::TurnEndEvent>(&e->event)) {
        run.ended = now;
        run.clean_end = !end->aborted.value_or(false) && !end->failed.value_or(false) &&
                        end->finish_reason.value_or("") == "stop";
        ++board->ended;
        board->changed.notify_all();
      }
    }
    return true;
  });

  const int fds_before = open_descriptors();
  const int threads_before = status_int("Threads");
  const double rss_before = status_mb("VmRSS");

  // One task opens the sessions and prompts each as soon as it is open, as a client's messages
  // come in one after another: an open session that is idle may be closed to make room for the
  // next one. Nothing in between waits for a reply to come back.
  std::vector<fs::path> folders;
  for (int i = 0; i < sessions; ++i) {
    folders.push_back(folder / ("w" + std::to_string(i)));
    fs::create_directories(folders.back());
  }
  auto start_all =
      [](hub::HubPtr h, hub::ReplyHandle reply, std::shared_ptr<Board> board,
         std::vector<fs::path> folders) -> boost::asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < folders.size(); ++i) {
      const std::string request = "r" + std::to_string(i);
      auto opening = hub::dispatch_client_message(
          h, reply,
          {{"type", "open_session"}, {"cwd", folders[i].string()}, {"requestId", request}});
      co_await std::move(opening);
      std::string id;
      {
        std::lock_guard lock(board->mutex);
        id = board->opened.at(request);
        board->runs[id].prompted = Clock::now();
      }
      ids.push_back(id);
      auto prompting = hub::dispatch_client_message(
          h, reply, {{"type", "prompt"}, {"sessionId", id}, {"text", "write the note"}});
      co_await std::move(prompting);
    }
    co_return ids;
  };
  const std::vector<std::string> ids =
      boost::asio::co_spawn(base::async::Runtime::shared().make_strand(),
                            start_all(h, reply, board, folders), boost::asio::use_future)
          .get();
  {
    std::unique_lock lock(board->mutex);
    board->changed.wait_for(lock, std::chrono::minutes(2),
                            [&] { return board->ended >= static_cast<std::size_t>(sessions); });
  }
  const double rss_peak = status_mb("VmHWM");

  // Every text as sent, every file written, every session file loadable with the trimmed reply.
  const std::string saved_expected = base::trim_text(text);
  int complete = 0, exact = 0;
  std::vector<double> first_ms, turn_ms;
  // From the first prompt to the last: the sessions count as started together only while this
  // stays well below the turns' time.
  double prompts_ms = 0;
  {
    std::lock_guard lock(board->mutex);
    if (!ids.empty()) {
      prompts_ms = std::chrono::duration<double, std::milli>(board->runs[ids.back()].prompted -
                                                             board->runs[ids.front()].prompted)
                       .count();
    }
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const SessionRun& run = board->runs[ids[i]];
      if (!run.ended || !run.first_delta || !run.clean_end || run.questions != 1) continue;
      ++complete;
      first_ms.push_back(
          std::chrono::duration<double, std::milli>(*run.first_delta - run.prompted).count());
      turn_ms.push_back(
          std::chrono::duration<double, std::milli>(*run.ended - run.prompted).count());
      std::ifstream in(folders[i] / "note.txt");
      std::stringstream note;
      note << in.rdbuf();
      auto saved = hub::load_session_file(ids[i], profile);
      const bool saved_ok = saved && saved->messages.size() == 5 &&
                            saved->messages.back().content == saved_expected &&
                            saved->messages[2].content == kLead;
      if (run.streamed_ok && run.streamed == expected.size() && note.str() == kWritten &&
          saved_ok) {
        ++exact;
      }
    }
  }

  for (const auto& id : ids) {
    if (auto s = hub::find_session(h, id)) hub::close_session(h, s);
  }
  // The closes' last tasks end on the runtime.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const int fds_closed = open_descriptors();
  const int threads_after = status_int("Threads");
  std::this_thread::sleep_for(pool.idle_connection_timeout + std::chrono::seconds(1));
  const int fds_idle = open_descriptors();
  const double rss_settled = status_mb("VmRSS");

  std::printf("sessions %d\ncomplete %d\nexact %d\n", sessions, complete, exact);
  std::printf("first_delta_p50_ms %.1f\nfirst_delta_p99_ms %.1f\n", percentile(first_ms, 0.5),
              percentile(first_ms, 0.99));
  std::printf("turn_p50_ms %.1f\nturn_p99_ms %.1f\n", percentile(turn_ms, 0.5),
              percentile(turn_ms, 0.99));
  std::printf("prompts_ms %.1f\n", prompts_ms);
  std::printf("rss_before_mb %.1f\nrss_peak_mb %.1f\nrss_settled_mb %.1f\n", rss_before, rss_peak,
              rss_settled);
  std::printf("threads_before %d\nthreads_after %d\n", threads_before, threads_after);
  std::printf("session_writes %d\n", store->writes.load());
  std::printf("fds_before %d\nfds_closed %d\nfds_idle %d\n", fds_before, fds_closed, fds_idle);
  std::printf("cache_bound %zu\nidle_timeout_s %.0f\n", pool.max_idle_per_host,
              std::chrono::duration<double>(pool.idle_connection_timeout).count());
  std::fflush(stdout);
  std::_Exit(0);  // the hub's detached tasks need no orderly end
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "script") == 0) return write_script(argv[2]);
  if (argc >= 5 && std::strcmp(argv[1], "run") == 0) {
    return run(argv[2], std::atoi(argv[3]), argv[4]);
  }
  std::fprintf(stderr, "usage: bench_agent_load script FILE | run URL SESSIONS FOLDER\n");
  return 2;
}
