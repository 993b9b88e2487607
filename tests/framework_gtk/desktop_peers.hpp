#pragma once
// What the GTK tests need around the program: a virtual X server, a loopback web server for a
// remote page, and a screenshot of the screen.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvik::framework::gtk::testing {

// Xvfb on a display number it picks itself; DISPLAY names it while it runs.
class VirtualDisplay {
 public:
  VirtualDisplay() = default;
  ~VirtualDisplay();
  // Starts the server and waits (at most `wait_ms`) until it names its display.
  bool start(int wait_ms);
  const std::string& name() const { return name_; }
  // Ends the server: every client loses its connection.
  void stop();

 private:
  pid_t pid_ = -1;
  std::string name_;
};

// openbox on a display, with its settings under `home`, until the object goes.
class WindowManager {
 public:
  WindowManager() = default;
  ~WindowManager();
  // Starts it and waits (at most `wait_ms`) until it has taken over the display.
  bool start(const std::string& display, const std::string& home, int wait_ms);
  // Ends it; the windows it managed go back to the root window as they are.
  void stop();

 private:
  pid_t pid_ = -1;
};

// Points this process's GTK at `display` over X11, without the accessibility bus, with its home
// and XDG configuration and data folders under `root`.
void use_display_and_home(const std::string& display, const std::filesystem::path& root);

// A shell command line run on `display`: its standard output, or nothing when it failed.
std::optional<std::string> run_on_display(const std::string& display, const std::string& command);

// A window's client area in root coordinates, as xwininfo reads it back from the X server.
struct WindowPlace {
  int x = 0, y = 0, width = 0, height = 0;
  bool viewable = false;
  friend bool operator==(const WindowPlace&, const WindowPlace&) = default;
};
// `which` selects the window as xwininfo's arguments do ("-id 0x...", "-name 'title'").
std::optional<WindowPlace> read_window_place(const std::string& display, const std::string& which);

// A D-Bus session bus of the test's own, with python3-dbusmock's notification daemon on it;
// DBUS_SESSION_BUS_ADDRESS names the bus while it runs. The daemon logs every call it gets.
class PrivateSessionBus {
 public:
  PrivateSessionBus() = default;
  ~PrivateSessionBus();
  bool start(int wait_ms);
  // The notification daemon's log so far ("<time> Notify \"app\" 0 \"icon\" \"title\" ...").
  std::string notification_log() const;

 private:
  std::string folder_;
  pid_t bus_pid_ = -1;
  pid_t mock_pid_ = -1;
};

// Answers every GET on 127.0.0.1 with one HTML page.
class LoopbackPage {
 public:
  explicit LoopbackPage(std::string html);
  ~LoopbackPage();
  std::uint16_t port() const { return port_; }

 private:
  void serve();
  std::string html_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Python's http.server on one loopback address (127.0.0.1, 127.0.0.2, ...: one origin each),
// serving the files of a folder, on a port the system picks.
class StaticSite {
 public:
  StaticSite() = default;
  ~StaticSite();
  bool start(const std::string& address, const std::string& folder, int wait_ms);
  int port() const { return port_; }
  std::string origin() const { return "http://" + address_ + ":" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  std::string address_;
  int port_ = 0;
};

struct Screenshot {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;  // three bytes per pixel, rows top to bottom
  // Pixels within `tolerance` of the colour on every channel.
  std::size_t count_near(std::uint8_t r, std::uint8_t g, std::uint8_t b, int tolerance) const;
};

// The whole screen of the display, taken with ImageMagick's import.
std::optional<Screenshot> take_screenshot(const std::string& display);

}  // namespace orvik::framework::gtk::testing
