#pragma once
// The shell's own rows of the command table.
#include <memory>

#include "commands/command_table.hpp"
#include "shell/widget_hooks.hpp"

namespace orvik::shell {

class DesktopInput;

// What the shell's rows take from the rest of the program.
struct ShellServices {
  std::shared_ptr<DesktopInput> input;  // none: the X server's (x11_desktop_input)
  WidgetWindowHooks widgets = no_widget_windows();
};

orvik::commands::RowSet command_rows(const ShellServices& services = {});

}  // namespace orvik::shell
