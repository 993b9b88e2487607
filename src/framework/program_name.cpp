/*
 * Keeps the program's name in one process-wide slot guarded by a mutex; both are function-local
 * statics, so they exist before any caller reaches them.
 */
#include "framework/program_name.hpp"

#include <mutex>

namespace orvik::framework {

namespace {

std::mutex& name_mutex() {
  static std::mutex mu;
  return mu;
}

std::optional<std::string>& name_slot() {
  static std::optional<std::string> name;
  return name;
}

}  // namespace

void set_program_name(std::string name) {
  std::lock_guard lock(name_mutex());
  name_slot() = std::move(name);
}

std::optional<std::string> program_name() {
  std::lock_guard lock(name_mutex());
  return name_slot();
}

}  // namespace orvik::framework
