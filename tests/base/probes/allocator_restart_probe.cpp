// Starts as the program does, then prints, one per line: its process id, how many of 100 blocks
// of one size that it frees stay in its thread's cache, and GLIBC_TUNABLES as the process and
// as a child see it ("-" where it is unset).
#include <malloc.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/memory.hpp"

namespace {

std::string shown(const char* value) { return value != nullptr ? value : "-"; }

// The freed blocks that glibc's free lists of the heap did not take: they went to the cache.
int cached_of_100() {
  constexpr std::size_t kChunk = 112;  // what a block of 100 bytes takes in the heap
  std::array<void*, 100> blocks{};
  for (auto& b : blocks) b = std::malloc(100);
  void* keep_apart_from_the_top = std::malloc(100);
  const std::size_t before = mallinfo2().fordblks;
  for (void* b : blocks) std::free(b);
  const std::size_t in_lists = (mallinfo2().fordblks - before) / kChunk;
  std::free(keep_apart_from_the_top);
  return static_cast<int>(blocks.size() - in_lists);
}

std::string in_child() {
  FILE* child = ::popen("printf %s \"${GLIBC_TUNABLES--}\"", "r");
  if (child == nullptr) return "?";
  std::string out;
  char buffer[256];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, child)) out.append(buffer, n);
  ::pclose(child);
  return out;
}

}  // namespace

int main(int, char** argv) {
  orvik::base::start_with_deep_allocator_caches(argv);
  std::printf("%d\n%d\n%s\n%s\n", static_cast<int>(::getpid()), cached_of_100(),
              shown(std::getenv("GLIBC_TUNABLES")).c_str(), in_child().c_str());
  return 0;
}
