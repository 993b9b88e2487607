// Boost.Asio's own functions, compiled once here: every other unit sees only their declarations
// (BOOST_ASIO_SEPARATE_COMPILATION), instead of compiling them inline again.
#include <boost/asio/impl/src.hpp>
