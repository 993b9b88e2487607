#pragma once
// The local recording as an upload reads it: opened once, read at given positions. Every call
// blocks; callers run them on the blocking pool.
#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace orvik::recordings {

// The system's text of an errno value, as the upload's failures quote it.
std::string os_error_text(int error);

class UploadFile {
 public:
  // Errors are the system's own text.
  static tl::expected<std::shared_ptr<UploadFile>, std::string> open(const std::string& path);
  ~UploadFile();
  UploadFile(const UploadFile&) = delete;
  UploadFile& operator=(const UploadFile&) = delete;

  // The length of the open file.
  tl::expected<std::uint64_t, std::string> size() const;
  // Up to `length` bytes from `position`; 0 at the end of the file.
  tl::expected<std::size_t, std::string> read_at(std::uint64_t position, char* out,
                                                 std::size_t length) const;
  // Exactly `length` bytes from `position`; "early eof" when the file ends before.
  tl::expected<std::string, std::string> read_exactly(std::uint64_t position,
                                                      std::uint64_t length) const;

 private:
  explicit UploadFile(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace orvik::recordings
