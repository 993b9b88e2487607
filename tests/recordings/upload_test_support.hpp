#pragma once
// Fixtures for the recording upload tests: the upload peer (tests/peers/upload_server.py), a
// manual clock that a driver thread moves on whenever the upload sleeps, and recording files.
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../base/http_test_support.hpp"
#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"
#include "recordings/recording_upload.hpp"

namespace orvik::recordings::testing {

namespace fs = std::filesystem;
using base::testing::ChildPeer;
using base::testing::TempDir;
using nlohmann::json;

// Runs a task to its end on a strand of its own, as the command layer runs a command.
template <class T>
T run_task(boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(base::async::Runtime::shared().make_strand(), std::move(task),
                               boost::asio::use_future)
      .get();
}

class UploadPeer {
 public:
  UploadPeer(const TempDir& dir, const json& rules = json::array(), std::uint64_t chunk_bytes = 0,
             std::string name = "upload")
      : record_(dir / (name + "-record.jsonl")) {
    auto script = dir / (name + "-script.json");
    base::testing::write_text(script, json{{"rules", rules}}.dump());
    std::vector<std::string> argv = {
        "/usr/bin/python3", orvik::test::peers_dir() + "/upload_server.py",
        "--script",         script.string(),
        "--record",         record_.string()};
    if (chunk_bytes != 0) {
      argv.push_back("--chunk-bytes");
      argv.push_back(std::to_string(chunk_bytes));
    }
    child_ = std::make_unique<ChildPeer>(argv);
    std::string line = child_->first_line();
    if (!line.starts_with("PORT ")) throw std::runtime_error("unexpected peer line: " + line);
    port_ = std::stoi(line.substr(5));
  }

  std::string url(std::string_view path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  int port() const { return port_; }

  std::vector<json> records(std::string_view event = "request") const {
    std::vector<json> out;
    for (const std::string& line : test_support::whole_lines(base::testing::read_text(record_))) {
      auto j = json::parse(line);
      if (j.value("event", "") == event) out.push_back(std::move(j));
    }
    return out;
  }
  // "POST /api/files/upload/recording/transfers", ... for every request, in order.
  std::vector<std::string> request_lines() const {
    std::vector<std::string> out;
    for (const auto& r : records()) {
      out.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
    }
    return out;
  }

 private:
  fs::path record_;
  std::unique_ptr<ChildPeer> child_;
  int port_ = 0;
};

// A manual clock that logs every sleep's length; with drive() a thread advances it by `step`
// whenever something sleeps, so that waits of seconds pass in no real time.
class DrivenClock final : public base::async::Clock {
 public:
  ~DrivenClock() override { stop(); }

  TimePoint now() const override { return manual_.now(); }
  boost::asio::awaitable<void> sleep_until(TimePoint deadline) override {
    {
      std::lock_guard lock(mutex_);
      sleeps_.push_back(deadline - manual_.now());
    }
    co_await manual_.sleep_until(deadline);
  }

  void drive(Duration step) {
    driver_ = std::thread([this, step] {
      while (!stopping_) {
        if (manual_.wait_for_sleepers(1, std::chrono::milliseconds(20))) manual_.advance(step);
      }
    });
  }
  void stop() {
    stopping_ = true;
    if (driver_.joinable()) driver_.join();
    stopping_ = false;
  }

  base::async::ManualClock& manual() { return manual_; }
  // How many sleeps were exactly `length` long.
  std::size_t sleeps_of(Duration length) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(sleeps_.begin(), sleeps_.end(), length));
  }

 private:
  base::async::ManualClock manual_;
  mutable std::mutex mutex_;
  std::vector<Duration> sleeps_;
  std::atomic<bool> stopping_{false};
  std::thread driver_;
};

// Timings for a driven clock: the request watch ticks at a length of its own, so that retry
// waits can be counted apart, and the limits that no test of them needs are out of reach.
inline RecordingUploadTimings test_timings(DrivenClock& clock) {
  RecordingUploadTimings t;
  t.clock = &clock;
  t.watch_period = std::chrono::milliseconds(170);
  t.stall_limit = std::chrono::hours(1000);
  t.confirmation_limit = std::chrono::hours(1000);
  return t;
}

// A recording of `size` bytes of reproducible noise.
inline std::string noise(std::size_t size, unsigned seed = 7) {
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(gen() & 0xFF);
  return out;
}

// Collects progress records.
struct ProgressLog {
  std::shared_ptr<std::vector<json>> items = std::make_shared<std::vector<json>>();
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  ProgressSink sink() const {
    return [items = items, mutex = mutex](std::string text) {
      std::lock_guard lock(*mutex);
      items->push_back(json::parse(text));
    };
  }
  std::vector<json> all() const {
    std::lock_guard lock(*mutex);
    return *items;
  }
};

}  // namespace orvik::recordings::testing
