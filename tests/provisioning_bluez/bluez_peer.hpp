#pragma once
// The scripted BlueZ of tests/peers/bluez_peripheral.py on its private bus, and a runner for
// provisioning coroutines on the test thread (real time: every wait here is short).
#include <sys/types.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
#include <string>

#include "base/json.hpp"

namespace orvik::provisioning::testing {

class BluezPeer {
 public:
  // Starts the peer with `config` and waits for its bus address.
  explicit BluezPeer(const base::Json& config);
  ~BluezPeer();
  BluezPeer(const BluezPeer&) = delete;
  BluezPeer& operator=(const BluezPeer&) = delete;

  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::string address_;
};

// Runs `task` to its end on a fresh io_context of this thread.
template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  std::optional<T> result;
  std::exception_ptr error;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    error = e;
    if (!e) result.emplace(std::move(value));
  });
  io.run();
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

}  // namespace orvik::provisioning::testing
