// The build's own program (and the restart probe), named in this one object's flags (as the
// checkout's paths are in tests/support), so that the other test units stay the same across build
// folders.
#include "program_process.hpp"

namespace orvik::desktop::testing {

std::string program_path() { return ORVIK_PROGRAM; }

std::string restart_probe_path() { return ORVIK_RESTART_PROBE; }

}  // namespace orvik::desktop::testing
