/*
 * Gives an upload positioned reads of one open file. Positions are passed with each call and no
 * file offset is shared, so reads don't depend on their order; failures come back as errno text,
 * except for a file that ends early.
 */
#include "recordings/recording_upload_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace orvik::recordings {

tl::expected<std::shared_ptr<UploadFile>, std::string> UploadFile::open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(os_error_text(errno));
  // The constructor is private, so make_shared can't be used; from here the object owns the
  // descriptor and closes it once.
  return std::shared_ptr<UploadFile>(new UploadFile(fd));
}

UploadFile::~UploadFile() { ::close(fd_); }

tl::expected<std::uint64_t, std::string> UploadFile::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return tl::unexpected(os_error_text(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

tl::expected<std::size_t, std::string> UploadFile::read_at(std::uint64_t position, char* out,
                                                           std::size_t length) const {
  for (;;) {
    const ssize_t got = ::pread(fd_, out, length, static_cast<off_t>(position));
    if (got >= 0) return static_cast<std::size_t>(got);
    // A signal that interrupts the read is no failure: the same read is made again.
    if (errno != EINTR) return tl::unexpected(os_error_text(errno));
  }
}

tl::expected<void, std::string> UploadFile::read_into(
    std::uint64_t position, std::uint64_t length, char* out,
    const std::function<void(std::string_view)>& each_piece) const {
  std::uint64_t done = 0;
  while (done < length) {
    // With length 300000 the pieces are 131072, 131072 and 37856 bytes. A shorter read is fine, as
    // the next one starts where it ended.
    const std::size_t want = std::min<std::uint64_t>(length - done, kReadPiece);
    auto got = read_at(position + done, out + done, want);
    if (!got) return tl::unexpected(std::move(got.error()));
    if (*got == 0) return tl::unexpected(std::string("early eof"));
    if (each_piece) each_piece(std::string_view(out + done, *got));
    done += *got;
  }
  return {};
}

}  // namespace orvik::recordings
