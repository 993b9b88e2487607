#pragma once
// The one rule for files the program reads at fixed paths (its settings, markers and records,
// the suite's shared files, the agent's session files and grants): whatever is found there, the
// read never blocks and only a regular file is read. A named pipe, a socket, a device or a folder
// at such a path, or a symbolic link to one, is never opened; the caller treats it as its own
// rule treats a file that is missing or unreadable.
#include <sys/types.h>
#include <tl/expected.hpp>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace orvik::base {

// Why a fixed-path file was not read.
struct FixedFileError {
  int error = 0;           // the errno of a failed open or read (ENOENT: nothing there), else 0
  mode_t type = 0;         // the type bits of what is there when it is not a regular file, else 0
  bool too_large = false;  // a regular file of more than the caller's limit

  bool missing() const { return error == ENOENT || error == ENOTDIR; }
  // "No such file or directory (os error 2)", "Is a directory (os error 21)", "not a regular
  // file (named pipe)", "larger than the limit for this file".
  std::string text() const;
};

// The whole content of the regular file at `path` (a symbolic link to one is followed), at most
// `limit` bytes. A path holding U+0000 counts as missing.
tl::expected<std::string, FixedFileError> read_fixed_file(const std::filesystem::path& path,
                                                          std::size_t limit = SIZE_MAX);

}  // namespace orvik::base
