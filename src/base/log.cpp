/*
 * Filters log messages by a minimum level and hands each one that passes either to an installed
 * record writer or, formatted with the local time, to standard error. Tagged lines skip both the
 * level check and the writer and go straight to emit, where one mutex keeps whole lines from
 * mixing. A second mutex guards the writer slot and is released before the writer runs, so a
 * writer may itself log.
 */
#include "base/log.hpp"
#include "base/log_record.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

namespace orvik::base::log {
namespace {

std::atomic<Level> g_min_level{Level::Warn};

// A function-local static is built on first use, so logging works even from another file's static
// initializers.
std::mutex& output_mutex() {
  static std::mutex m;
  return m;
}

std::function<void(std::string_view)>& sink() {
  static std::function<void(std::string_view)> s;
  return s;
}

// One write(2) for the whole line; the loop only continues after a signal or a short write.
void write_whole(int fd, const std::string& line) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing diagnostic stream
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// A sink replaces the descriptor and gets the line without its line feed. It runs under the output
// mutex, which is not recursive, so it must not come back into emit.
void emit(int fd, std::string line) {
  std::lock_guard lock(output_mutex());
  if (auto& s = sink()) {
    s(line);
    return;
  }
  line += '\n';
  write_whole(fd, line);
}

struct Writer {
  std::uint64_t id = 0;
  std::shared_ptr<const RecordWriter> write;
};

std::mutex& writer_mutex() {
  static std::mutex m;
  return m;
}

Writer& writer() {
  static Writer w;
  return w;
}

// The returned copy keeps the writer alive through a call even if another thread replaces or
// clears it meanwhile.
std::shared_ptr<const RecordWriter> current_writer() {
  std::lock_guard lock(writer_mutex());
  return writer().write;
}

// Set while this thread is inside the record writer.
thread_local bool in_writer = false;

std::string local_clock_text() {
  static std::once_flag tz_once;
  // POSIX does not require localtime_r to load the time zone, hence the one tzset beforehand.
  std::call_once(tz_once, [] { tzset(); });
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  localtime_r(&now, &tm);
  return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "ERROR";
}

void set_min_level(Level level) { g_min_level.store(level, std::memory_order_relaxed); }

Level min_level() { return g_min_level.load(std::memory_order_relaxed); }

bool enabled(Level level) { return level >= min_level(); }

std::string format_record(Level level, std::string_view target, std::string_view message) {
  return fmt::format("[{}][{}][{}] {}", local_clock_text(), target, level_name(level), message);
}

void write(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level)) return;
  if (!in_writer) {
    if (auto to = current_writer()) {
      // The destructor resets the flag even if the writer throws. While it is set, a nested write
      // on this thread goes to standard error instead of recursing.
      struct Inside {
        Inside() { in_writer = true; }
        ~Inside() { in_writer = false; }
      } inside;
      (*to)(level, target, message);
      return;
    }
  }
  emit(STDERR_FILENO, format_record(level, target, message));
}

std::uint64_t set_record_writer(RecordWriter w) {
  static std::uint64_t last_id = 0;
  std::lock_guard lock(writer_mutex());
  writer().id = ++last_id;
  writer().write = std::make_shared<const RecordWriter>(std::move(w));
  return writer().id;
}

// A stale id does nothing: once writer 2 has replaced writer 1, clearing 1 leaves 2 installed.
void clear_record_writer(std::uint64_t id) {
  std::shared_ptr<const RecordWriter> old;  // destroyed outside the lock
  // Must stay declared after `old`: locals are destroyed in reverse order, so the lock is released
  // first.
  std::lock_guard lock(writer_mutex());
  if (writer().id != id) return;
  old = std::move(writer().write);
}

void tagged_out(std::string_view line) { emit(STDOUT_FILENO, std::string(line)); }

void tagged_err(std::string_view line) { emit(STDERR_FILENO, std::string(line)); }

void set_sink_for_tests(std::function<void(std::string_view)> s) {
  std::lock_guard lock(output_mutex());
  sink() = std::move(s);
}

}  // namespace orvik::base::log
