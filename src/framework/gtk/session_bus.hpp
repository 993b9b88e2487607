#pragma once
// The session bus the window's libraries talk to (the accessibility bridge, notifications).
//
// A desktop session gives its programs one. Without it (a bare X server, xvfb-run) the
// accessibility bridge has libdbus autolaunch a bus that belongs to the display: that bus and the
// accessibility services it starts outlive the program, one set per run. So the program then runs
// a bus of its own for as long as it runs, and nothing it started that way is left behind.

#include <string_view>

namespace orvik::framework::gtk {

// When the environment names no session bus (DBUS_SESSION_BUS_ADDRESS empty and no user bus at
// $XDG_RUNTIME_DIR/bus), starts dbus-daemon in a process group of its own and names it in
// DBUS_SESSION_BUS_ADDRESS. The daemon ends when this process ends, also when it is killed, and
// the services it activated end with it. Call it once, early in main() and from the main
// thread (the daemon follows the thread that started it), before anything reads the environment
// from another thread. Without dbus-daemon nothing changes.
//
// With an `identifier`, the bus listens at $XDG_RUNTIME_DIR/<identifier>.bus, and a later
// process of the same application that finds a bus listening there uses it instead of starting
// one. A second launch then talks to the accessibility bus the running process already has: with
// a bus of its own it would start a second accessibility bus at the same per-display path in the
// runtime folder, taking that path from the running process (whose screen reader could no longer
// reach it) and waiting for that start before it can hand its arguments over.
void provide_session_bus(std::string_view identifier = {});

}  // namespace orvik::framework::gtk
