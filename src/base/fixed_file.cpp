#include "base/fixed_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/fs.hpp"
#include "base/path_text.hpp"

namespace orvik::base {

std::string FixedFileError::text() const {
  if (too_large) return "larger than the limit for this file";
  // A folder reads as the read of one fails, as it always did.
  if (type == S_IFDIR) return os_error_text(EISDIR);
  if (type != 0) return fmt::format("not a regular file ({})", file_type_name(type));
  return os_error_text(error);
}

tl::expected<std::string, FixedFileError> read_fixed_file(const std::filesystem::path& path,
                                                          std::size_t limit) {
  if (!is_path_text(path.native())) return tl::unexpected(FixedFileError{ENOENT, 0, false});
  // open_regular_file takes the path as a bare reference first, so nothing but a regular file
  // is ever opened (a pipe would block the open, a device could act on it).
  auto fd = open_regular_file(path.native(), O_RDONLY);
  if (!fd) return tl::unexpected(FixedFileError{fd.error().error, fd.error().type, false});
  // The read stops as soon as it has more than the limit.
  auto bytes = read_fd(fd->get(), limit);
  if (!bytes) {
    if (bytes.error() == EFBIG) return tl::unexpected(FixedFileError{0, 0, true});
    return tl::unexpected(FixedFileError{bytes.error(), 0, false});
  }
  return std::move(*bytes);
}

}  // namespace orvik::base
