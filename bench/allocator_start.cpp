// Every benchmark runs with the allocator set up as the program sets it up, before its main:
// glibc hands the constructors of a program its arguments.
#include "base/memory.hpp"

namespace {

__attribute__((constructor)) void start_as_the_program_does(int, char** argv, char**) {
  orvik::base::start_with_deep_allocator_caches(argv);
}

}  // namespace
