#pragma once
// Fixtures for the engine tests: the scripted model server started on loopback, a private
// temporary folder, a clock that tests move by hand and that counts the waits, and running a
// task to its end from a test body.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../support/scoped_env.hpp"
#include "../support/source_paths.hpp"
#include "../support/whole_lines.hpp"
#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"
#include "base/crypto.hpp"
#include "base/proxy_env.hpp"

extern char** environ;

namespace orvik::agent::engine::testing {

namespace fs = std::filesystem;
using nlohmann::json;

// Starts the task on a strand of the shared runtime; get() waits for its result.
template <class T>
std::future<T> start(boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(base::async::Runtime::shared().make_strand(), std::move(task),
                               boost::asio::use_future);
}

template <class T>
T run(boost::asio::awaitable<T> task) {
  return start(std::move(task)).get();
}

// Polls `done` every millisecond for up to ten seconds of real time.
inline bool wait_until(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "orvik-engine-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(std::string_view name) const { return path_ / name; }

 private:
  fs::path path_;
};

inline void write_text(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A ManualClock that also counts the waits started on it, so that a test can tell which wait of
// a call is pending before it moves time or cancels.
class CountingClock final : public base::async::Clock {
 public:
  TimePoint now() const override { return inner_.now(); }
  boost::asio::awaitable<void> sleep_until(TimePoint deadline) override {
    waits_.fetch_add(1);
    co_await inner_.sleep_until(deadline);
  }
  void advance(Duration d) { inner_.advance(d); }
  int waits() const { return waits_.load(); }
  std::size_t sleepers() const { return inner_.sleepers(); }
  // True once `n` waits have started and one of them is still pending.
  bool wait_for_wait(int n) {
    return wait_until([&] { return waits() >= n && sleepers() >= 1; });
  }

 private:
  base::async::ManualClock inner_;
  std::atomic<int> waits_{0};
};

// The scripted model server of tests/peers, on an ephemeral loopback port; stopped (its
// standard input closed, then SIGTERM) when the object goes.
class FakeModelServer {
 public:
  struct Tls {
    fs::path cert;
    fs::path key;
  };

  FakeModelServer(const TempDir& dir, const json& script, std::optional<Tls> tls = std::nullopt)
      : record_(dir / ("record-" + base::random_hex(4) + ".jsonl")), tls_(tls.has_value()) {
    const fs::path script_path = dir / ("script-" + base::random_hex(4) + ".json");
    write_text(script_path, script.dump());
    std::vector<std::string> argv = {
        "/usr/bin/python3", orvik::test::peers_dir() + "/fake_model_server.py",
        "--script",         script_path.string(),
        "--record",         record_.string()};
    if (tls) {
      argv.insert(argv.end(), {"--tls-cert", tls->cert.string(), "--tls-key", tls->key.string()});
    }
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    int rc = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    if (rc != 0) {
      pid_ = -1;
      throw std::runtime_error("cannot start the fake model server");
    }
    std::string line = first_line();
    if (line.rfind("PORT ", 0) != 0) throw std::runtime_error("fake model server said: " + line);
    port_ = std::stoi(line.substr(5));
  }
  ~FakeModelServer() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (stdout_ >= 0) ::close(stdout_);
  }
  FakeModelServer(const FakeModelServer&) = delete;
  FakeModelServer& operator=(const FakeModelServer&) = delete;

  int port() const { return port_; }
  std::string origin() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
  }
  // The base URL of the provider, e.g. http://127.0.0.1:1234/api/v1.
  std::string base_url(std::string_view path = "/api/v1") const {
    return origin() + std::string(path);
  }

  // Every request recorded so far.
  std::vector<json> requests() const {
    std::vector<json> out;
    for (const std::string& line : test_support::whole_lines(read_text(record_))) {
      out.push_back(json::parse(line));
    }
    return out;
  }
  static std::string body_of(const json& request) {
    return base::base64_decode(request.at("body_b64").get<std::string>()).value();
  }

 private:
  std::string first_line() {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char c;
      if (::read(stdout_, &c, 1) != 1) break;
      if (c == '\n') return line;
      line += c;
    }
    return line;
  }

  fs::path record_;
  bool tls_ = false;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  int port_ = 0;
};

// Tests talk to loopback only: no proxy from the environment may come in between.
inline void clear_proxies() { base::set_proxy_env({}); }

}  // namespace orvik::agent::engine::testing

namespace orvik::agent::engine::testing {

using orvik::test_support::ScopedEnv;

}  // namespace orvik::agent::engine::testing
