#pragma once
// The local recording as an upload reads it: opened once, read at given positions. Every call
// blocks; callers run them on the blocking pool.
#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/fs.hpp"

namespace orvik::recordings {

// The system's text of an errno value, as the upload's failures quote it.
using base::os_error_text;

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
  // Exactly `length` bytes from `position` into `out`; "early eof" when the file ends before.
  // Read in pieces of kReadPiece, each given to `each_piece` as it arrives (while it is still
  // in the processor's cache). The hashing pass reads in the same pieces: at most 128 KiB.
  static constexpr std::size_t kReadPiece = 128 * 1024;
  tl::expected<void, std::string> read_into(
      std::uint64_t position, std::uint64_t length, char* out,
      const std::function<void(std::string_view)>& each_piece = {}) const;

 private:
  explicit UploadFile(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace orvik::recordings
