#pragma once
// A private session bus (dbus-daemon) and the scripted tray side of a desktop on it
// (tests/peers/sni_watcher.py), driven line by line.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

namespace orvik::framework::sni::testing {

class PrivateBus {
 public:
  PrivateBus();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  // Empty when the daemon did not start.
  const std::string& address() const { return address_; }

 private:
  std::string folder_;
  std::string address_;
  pid_t pid_ = -1;
};

class TrayDesktop {
 public:
  // Starts the watcher on the bus; ready() tells whether it owns its name.
  explicit TrayDesktop(const std::string& bus_address);
  ~TrayDesktop();
  TrayDesktop(const TrayDesktop&) = delete;
  TrayDesktop& operator=(const TrayDesktop&) = delete;

  bool ready() const { return ready_; }
  // The next line the peer writes, or nothing within the limit.
  std::optional<std::string> line(std::chrono::seconds limit = std::chrono::seconds(20));
  // Sends a command and returns its answer (lines "registered ..." met on the way are kept).
  std::string ask(const std::string& command);
  // Waits for an item's registration; its service name.
  std::optional<std::string> registered();

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
  std::optional<std::string> pending_registration_;
  bool ready_ = false;
};

}  // namespace orvik::framework::sni::testing
