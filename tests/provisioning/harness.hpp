#pragma once
// Runs provisioning coroutines on a single-threaded io_context under a manual clock: whenever
// nothing is ready to run, time moves on by one millisecond, so waits of seconds take no real
// time and every timestamp is exact.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/async/clock.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "fake_appliance.hpp"
#include "provisioning/ble_commands.hpp"
#include "provisioning/ble_state.hpp"

namespace orvik::provisioning::testing {

using namespace std::chrono_literals;

// A command's answer as one text: its JSON value, compact, or its error text.
inline std::string answer(const CommandResult& r) { return r ? base::to_compact(*r) : r.error(); }

inline bool has_line(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// One task started on the harness; its result once it has ended.
template <class T>
struct Started {
  std::shared_ptr<std::optional<T>> result = std::make_shared<std::optional<T>>();
  std::shared_ptr<std::exception_ptr> error = std::make_shared<std::exception_ptr>();
  std::shared_ptr<bool> done = std::make_shared<bool>(false);
  std::shared_ptr<boost::asio::cancellation_signal> cancel =
      std::make_shared<boost::asio::cancellation_signal>();
};

class Harness {
 public:
  static constexpr auto kStep = 1ms;

  Harness() : env{clock}, stack(std::make_shared<FakeStack>(env)), state(stack, clock) {
    adapter = std::make_shared<FakeAdapter>(env);
    stack->adapters.push_back(adapter);
    base::log::set_sink_for_tests([this](std::string_view line) {
      std::lock_guard lock(log_mutex_);
      log_.emplace_back(line);
    });
    start_ = clock.now();
  }
  ~Harness() { base::log::set_sink_for_tests({}); }

  // A device the adapter knows; an appliance advertising the service unless told otherwise.
  std::shared_ptr<FakeDevice> add_device(const std::string& address,
                                         std::optional<std::string> name = "Kelvo",
                                         std::optional<std::int16_t> rssi = -50,
                                         bool appliance = true) {
    auto device = std::make_shared<FakeDevice>(env, *BleAddress::parse(address));
    PeripheralProperties props;
    props.address = device->address();
    props.local_name = std::move(name);
    props.rssi = rssi;
    if (appliance) props.services.push_back(uuid_of(appliance::kService));
    device->advert = props;
    adapter->devices.push_back(device);
    return device;
  }

  template <class T>
  Started<T> start(Task<T> task) {
    Started<T> s;
    boost::asio::co_spawn(
        io, std::move(task),
        boost::asio::bind_cancellation_slot(s.cancel->slot(), [s](std::exception_ptr e, T value) {
          *s.error = e;
          if (!e) s.result->emplace(std::move(value));
          *s.done = true;
        }));
    io.poll();
    return s;
  }

  // Lets virtual time pass until `pred` holds (or the limit passes).
  template <class Pred>
  void run_until(Pred pred, Clock::Duration limit = std::chrono::hours(1)) {
    const auto until = clock.now() + limit;
    io.poll();
    while (!pred()) {
      ASSERT_LT(clock.now(), until) << "nothing happened within the virtual time limit";
      clock.advance(kStep);
      io.poll();
    }
  }

  template <class T>
  T finish(const Started<T>& s) {
    run_until([&] { return *s.done; });
    if (!*s.done) throw std::runtime_error("the task did not end");
    if (*s.error) std::rethrow_exception(*s.error);
    return std::move(**s.result);
  }

  template <class T>
  T run(Task<T> task) {
    return finish(start(std::move(task)));
  }

  // Virtual time since the harness was built.
  Clock::Duration elapsed() const { return clock.now() - start_; }
  Clock::Duration since(Clock::TimePoint t) const { return t - start_; }

  std::vector<std::string> log_lines() {
    std::lock_guard lock(log_mutex_);
    return log_;
  }
  void clear_log() {
    std::lock_guard lock(log_mutex_);
    log_.clear();
  }

  // Initializes the state with the adapter and connects `device` through the commands.
  void connect(const std::shared_ptr<FakeDevice>& device);

  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  base::async::ManualClock clock;
  FakeEnv env;
  std::shared_ptr<FakeStack> stack;
  std::shared_ptr<FakeAdapter> adapter;
  BleState state;

 private:
  Clock::TimePoint start_;
  std::mutex log_mutex_;
  std::vector<std::string> log_;
};

// A whole reply in one notification, `after` the write's acknowledgement.
inline std::vector<Chunk> reply(std::string text, Duration after = 200ms) {
  return {{after, std::move(text)}};
}

// Tests against one connected appliance; fresh() starts over with a new harness, for each case
// of a table.
class ConnectedAppliance : public ::testing::Test {
 protected:
  static constexpr const char* kAddress = "0A:1B:2C:3D:4E:5F";

  void SetUp() override { fresh(); }
  virtual void fresh() {
    harness.reset();
    harness = std::make_unique<Harness>();
    device = harness->add_device(kAddress);
    harness->connect(device);
  }
  Harness& h() { return *harness; }

  // What was written to the characteristic `uuid`, in order.
  std::vector<std::string> written(const char* uuid) const {
    std::vector<std::string> out;
    for (const auto& w : device->writes) {
      if (w.uuid == uuid) out.push_back(w.bytes);
    }
    return out;
  }

  std::unique_ptr<Harness> harness;
  std::shared_ptr<FakeDevice> device;
};

}  // namespace orvik::provisioning::testing
