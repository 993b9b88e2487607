#pragma once
// Diagnostic records "[%H:%M:%S][target][LEVEL] message" (local time) on standard error, and
// single tagged lines ("[tunnel] ...") on standard output or error. Each line goes out in one
// piece so that lines from several threads never interleave.
#include <cstdint>
#include <functional>
#include <string_view>

namespace orvik::base::log {

enum class Level { Trace, Debug, Info, Warn, Error };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level);

// Records below the minimum level are dropped; the default minimum is Warn.
void set_min_level(Level level);
Level min_level();
bool enabled(Level level);

void write(Level level, std::string_view target, std::string_view message);
inline void trace(std::string_view target, std::string_view message) {
  write(Level::Trace, target, message);
}
inline void debug(std::string_view target, std::string_view message) {
  write(Level::Debug, target, message);
}
inline void info(std::string_view target, std::string_view message) {
  write(Level::Info, target, message);
}
inline void warn(std::string_view target, std::string_view message) {
  write(Level::Warn, target, message);
}
inline void error(std::string_view target, std::string_view message) {
  write(Level::Error, target, message);
}

// While a record writer is set, every record that passes the level filter goes to it instead of
// standard error: the application's log plugin takes the process's records to its targets.
// Setting one replaces the one before; `clear_record_writer` with the id that `set_record_writer`
// returned removes it again, unless another was set since. The writer runs on the logging
// thread, outside the log's lock; a record logged from inside it goes to standard error.
using RecordWriter =
    std::function<void(Level level, std::string_view target, std::string_view message)>;
std::uint64_t set_record_writer(RecordWriter writer);
void clear_record_writer(std::uint64_t id);

// One whole line on standard output / standard error; a line break is added.
void tagged_out(std::string_view line);
void tagged_err(std::string_view line);

// While a sink is set, every record that passes the level filter and every tagged line goes to
// it instead of the standard streams, as the line without its line break. Pass an empty
// function to restore the streams. The sink is called under the log's lock: it must not log.
void set_sink_for_tests(std::function<void(std::string_view)> sink);

}  // namespace orvik::base::log
