#include "agent/engine/long_text.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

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

std::string copy_long(std::string_view text) {
  std::string out;
  reserve_long(out, text.size());
  out.append(text);
  return out;
}

namespace {

constexpr std::size_t kFirstMapping = std::size_t{64} << 10;

void advise_huge(char* data, std::size_t length) {
  if (length >= (std::size_t{2} << 20)) ::madvise(data, length, MADV_HUGEPAGE);
}

}  // namespace

GrowingText::~GrowingText() { release(); }

GrowingText::GrowingText(GrowingText&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

GrowingText& GrowingText::operator=(GrowingText&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

void GrowingText::release() {
  if (data_ != nullptr) ::munmap(data_, capacity_);
  data_ = nullptr;
  size_ = capacity_ = 0;
}

void GrowingText::grow(std::size_t need) {
  std::size_t length = std::max(capacity_ == 0 ? kFirstMapping : 2 * capacity_, need);
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  length = (length + page - 1) / page * page;
  void* p = data_ == nullptr ? ::mmap(nullptr, length, PROT_READ | PROT_WRITE,
                                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                             : ::mremap(data_, capacity_, length, MREMAP_MAYMOVE);
  if (p == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<char*>(p);
  capacity_ = length;
  advise_huge(data_, capacity_);
}

void GrowingText::append(std::string_view more) {
  if (more.empty()) return;
  if (size_ + more.size() > capacity_) grow(size_ + more.size());
  std::memcpy(data_ + size_, more.data(), more.size());
  size_ += more.size();
}

void GrowingText::assign(std::string_view text) {
  clear();
  append(text);
}

}  // namespace orvik::agent::engine
