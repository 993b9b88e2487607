#include "agent/engine/long_text.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace orvik::agent::engine {

namespace {

constexpr std::size_t kLarge = std::size_t{1} << 20;

// Asks the kernel to make the whole pages inside [data, data + size) present and writable; on a
// kernel without it nothing happens and the pages fault in as they are written.
void prefault(char* data, std::size_t size) {
#ifdef MADV_POPULATE_WRITE
  const auto from = reinterpret_cast<std::uintptr_t>(data);
  const auto to = from + size;
  // Huge pages where the kernel offers them on request: one fault per 2 MiB instead of 512.
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  const auto huge_begin = (from + kHuge - 1) / kHuge * kHuge;
  const auto huge_end = to / kHuge * kHuge;
  if (huge_end > huge_begin) {
    ::madvise(reinterpret_cast<void*>(huge_begin), huge_end - huge_begin, MADV_HUGEPAGE);
  }
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = (from + page - 1) / page * page;
  const auto end = to / page * page;
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#else
  (void)data;
  (void)size;
#endif
}

}  // namespace

void reserve_long(std::string& text, std::size_t capacity) {
  if (capacity <= text.capacity()) return;
  if (capacity < kLarge) {
    text.reserve(capacity);
    return;
  }
  // A fresh block is made present before the old contents are copied into it.
  std::string grown;
  grown.reserve(capacity);
  prefault(grown.data(), grown.capacity());
  grown.append(text);
  text.swap(grown);
}

void append_long(std::string& text, std::string_view more) {
  const std::size_t need = text.size() + more.size();
  if (need > text.capacity() && need >= kLarge) {
    reserve_long(text, std::max(need, 2 * text.capacity()));
  }
  text.append(more);
}

}  // namespace orvik::agent::engine
