#pragma once
// What a write killed half-way leaves beside a file: the writer's temporary, named as the
// program's one writer names them (".<name>.<pid>.<16 hex digits>.tmp"), with the id of a
// process that has ended; and a writer to kill mid-write.
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace orvik::test_support {

// The id of a process that has ended: nothing can be writing under it.
inline long ended_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

// Starts a child process that calls `write()` over and over, and returns its id once the first
// call is done, so that a kill from then on strikes a writer at work; -1 when it cannot start.
template <class Write>
pid_t start_writer(Write write) {
  int ends[2];
  if (::pipe(ends) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ends[0]);
    write();
    (void)!::write(ends[1], "", 1);
    ::close(ends[1]);
    for (;;) write();
  }
  ::close(ends[1]);
  char started = 0;
  const bool ok = child > 0 && ::read(ends[0], &started, 1) == 1;
  ::close(ends[0]);
  return ok ? child : -1;
}

// Puts such a temporary of `target` in place and gives its path.
inline std::filesystem::path plant_stale_temporary(const std::filesystem::path& target) {
  const std::filesystem::path temporary =
      target.parent_path() / ("." + target.filename().string() + "." + std::to_string(ended_pid()) +
                              ".0123456789abcdef.tmp");
  std::ofstream(temporary) << "partial";
  return temporary;
}

}  // namespace orvik::test_support
