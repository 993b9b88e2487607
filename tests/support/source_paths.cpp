/*
 * Returns path macros that the build must define as strings.
 */
#include "source_paths.hpp"

namespace orvik::test {

std::string peers_dir() { return ORVIK_PEERS_DIR; }
std::string source_dir() { return ORVIK_SOURCE_DIR; }

}  // namespace orvik::test
