#include "agent/engine/long_text.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace orvik::agent::engine {

namespace {

constexpr std::size_t kLarge = std::size_t{1} << 20;

constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;

// Huge pages where the kernel offers them on request, for the whole huge pages inside
// [data, data + size): one fault per 2 MiB instead of 512.
void advise_huge_inside(char* data, std::size_t size) {
  const auto from = reinterpret_cast<std::uintptr_t>(data);
  const auto huge_begin = (from + kHuge - 1) / kHuge * kHuge;
  const auto huge_end = (from + size) / kHuge * kHuge;
  if (huge_end > huge_begin) {
    ::madvise(reinterpret_cast<void*>(huge_begin), huge_end - huge_begin, MADV_HUGEPAGE);
  }
}

// Asks the kernel to make the whole pages inside [data, data + size) present and writable; on a
// kernel without it nothing happens and the pages fault in as they are written.
void populate(char* data, std::size_t size) {
#ifdef MADV_POPULATE_WRITE
  const auto from = reinterpret_cast<std::uintptr_t>(data);
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = (from + page - 1) / page * page;
  const auto end = (from + size) / page * page;
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#else
  (void)data;
  (void)size;
#endif
}

void prefault(char* data, std::size_t size) {
  advise_huge_inside(data, size);
  populate(data, size);
}

}  // namespace

void make_present(char* data, std::size_t size) { prefault(data, size); }

void release_pages(char* data, std::size_t size) {
  const auto from = reinterpret_cast<std::uintptr_t>(data);
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = (from + page - 1) / page * page;
  const auto end = (from + size) / page * page;
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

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

namespace {

// Heap blocks start small (most replies are short) and double up to kLarge; a text that needs
// more moves into a mapping.
constexpr std::size_t kFirstBlock = std::size_t{1} << 10;

void advise_huge(char* data, std::size_t length) {
  if (length >= (std::size_t{2} << 20)) ::madvise(data, length, MADV_HUGEPAGE);
}

}  // namespace

GrowingText::~GrowingText() { release(); }

GrowingText::GrowingText(GrowingText&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      mapped_(std::exchange(other.mapped_, false)) {}

GrowingText& GrowingText::operator=(GrowingText&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    mapped_ = std::exchange(other.mapped_, false);
  }
  return *this;
}

void GrowingText::release() {
  if (data_ != nullptr) {
    if (mapped_) {
      ::munmap(data_, capacity_);
    } else {
      std::free(data_);
    }
  }
  data_ = nullptr;
  size_ = capacity_ = 0;
  mapped_ = false;
}

void GrowingText::grow(std::size_t need) {
  std::size_t length = std::max(capacity_ == 0 ? kFirstBlock : 2 * capacity_, need);
  if (!mapped_ && length <= kLarge) {
    void* p = std::realloc(data_, length);
    if (p == nullptr) throw std::bad_alloc();
    data_ = static_cast<char*>(p);
    capacity_ = length;
    return;
  }
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  length = (length + page - 1) / page * page;
  void* p =
      mapped_ ? ::mremap(data_, capacity_, length, MREMAP_MAYMOVE)
              : ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  if (!mapped_) {
    // The heap block's contents move over once.
    if (size_ > 0) std::memcpy(p, data_, size_);
    std::free(data_);
    mapped_ = true;
  }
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

std::string GrowingText::take(std::size_t offset, std::size_t length) {
  if (!mapped_) {
    std::string out(data_ == nullptr ? std::string_view()
                                     : std::string_view(data_ + offset, length));
    release();
    return out;
  }
  std::string out;
  // Reserved, not made present: a large block's pages arrive step by step as they are filled.
  out.reserve(length);
  const bool large = length >= kLarge;
  if (large) advise_huge_inside(out.data(), length);
  const auto to = reinterpret_cast<std::uintptr_t>(out.data());
  const auto from = reinterpret_cast<std::uintptr_t>(data_);
  std::uintptr_t given_back = from;
  for (std::size_t done = 0; done < length;) {
    // Steps end on huge page boundaries of the copy, so that each is made present whole.
    const std::uintptr_t step_end = (to + done + 2 * kHuge) / kHuge * kHuge;
    const std::size_t n = std::min<std::size_t>(step_end - (to + done), length - done);
    if (large) populate(out.data() + done, n);
    out.append(data_ + offset + done, n);
    done += n;
    // Given back in whole huge pages: a part of one would make the kernel split it.
    const std::uintptr_t copied = (from + offset + done) / kHuge * kHuge;
    if (copied > given_back) {
      ::madvise(reinterpret_cast<void*>(given_back), copied - given_back, MADV_DONTNEED);
      given_back = copied;
    }
  }
  release();
  return out;
}

void GrowingText::assign(std::string_view text) {
  clear();
  append(text);
}

}  // namespace orvik::agent::engine
