#pragma once
// Memory for texts that can grow very long (a whole streamed reply, a large tool output).
#include <cstddef>
#include <string>
#include <string_view>

namespace orvik::agent::engine {

// Makes `text` hold at least `capacity` bytes. A large new block has its pages made present in
// one call before anything is written to it: faulting in tens of megabytes page by page costs
// more than the work done on them. Only a hint; the contents stay as they were.
void reserve_long(std::string& text, std::size_t capacity);

// Makes the whole pages inside [data, data + size) present and writable in one call, ahead of
// writing them (see reserve_long); only a hint.
void make_present(char* data, std::size_t size);

// Gives the whole pages inside [data, data + size) back to the kernel while the memory stays
// allocated: for a part of a text that has been copied elsewhere and is no longer read. Those
// pages read as zeros afterwards. The memory must be private (an ordinary allocation).
void release_pages(char* data, std::size_t size);

// A text that is only appended to and read at the end, such as a streamed reply. Up to a
// megabyte it lives in ordinary heap memory grown geometrically. A mapping call per reply step
// was too dear with many replies at once: each takes the process's memory-map lock, and moving
// or unmapping pages interrupts every processor running one of the process's threads to flush
// its address cache, so those calls held up every runtime thread together. Past a megabyte the
// text moves once into a private mapping grown in place by the kernel (pages are moved, never
// copied, and only the pages written are ever touched), with huge pages where the kernel
// offers them.
class GrowingText {
 public:
  GrowingText() = default;
  ~GrowingText();
  GrowingText(GrowingText&& other) noexcept;
  GrowingText& operator=(GrowingText&& other) noexcept;
  GrowingText(const GrowingText&) = delete;
  GrowingText& operator=(const GrowingText&) = delete;

  void append(std::string_view more);
  void assign(std::string_view text);
  void clear() { size_ = 0; }
  // Moves `length` bytes from `offset` out into a string and leaves the text empty. A mapped
  // text is copied in steps that give back the pages copied after each one, so the text and its
  // copy are never both present whole.
  std::string take(std::size_t offset, std::size_t length);
  std::string_view view() const { return {data_, size_}; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  void grow(std::size_t need);
  void release();

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;  // the block's or the mapping's length
  bool mapped_ = false;
};

}  // namespace orvik::agent::engine
