#pragma once
// What the shell's commands ask of the desktop's input: a paste chord (Control+V) into whatever
// control has the keyboard focus, and where the pointer is.
#include <cstdint>
#include <memory>
#include <utility>

namespace orvik::shell {

class DesktopInput {
 public:
  virtual ~DesktopInput() = default;
  // False when no window has the focus or the keys could not all be sent.
  virtual bool paste_into_focused_field() = 0;
  // Screen pixels of the pointer; (0, 0) when it cannot be had.
  virtual std::pair<std::int32_t, std::int32_t> cursor_position() = 0;
};

// The X server named by DISPLAY, through a connection of its own for each call (XTest for the
// keys, the server's input focus for the check). Without an X display (a Wayland-only session)
// nothing is pasted and the pointer is at (0, 0).
std::shared_ptr<DesktopInput> x11_desktop_input();

}  // namespace orvik::shell
