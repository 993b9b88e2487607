#pragma once
// Where the tests find their peers and fixtures. Kept out of the compile flags so that a
// checkout's location changes one object, not every test unit (ccache hits across clones).
#include <string>

namespace orvik::test {

// tests/peers of this checkout.
std::string peers_dir();
// The root of this checkout.
std::string source_dir();

}  // namespace orvik::test
