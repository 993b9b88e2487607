#pragma once
// The name the program gives itself to the desktop, which groups its windows under it. Set once
// at start, before the application is built; a backend applies it when its event loop starts.
#include <optional>
#include <string>

namespace orvik::framework {

void set_program_name(std::string name);
// Nothing until set_program_name has been called.
std::optional<std::string> program_name();

}  // namespace orvik::framework
