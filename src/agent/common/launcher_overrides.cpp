/*
 * Keeps the launcher overrides and the settings file list in one process-wide holder behind a
 * reader-writer lock. Getters copy under the shared lock and setters replace under the exclusive
 * one, so a reader never sees a half-replaced value.
 */
#include "agent/common/launcher_overrides.hpp"

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace orvik::agent::common {

namespace {

struct Holder {
  std::shared_mutex lock;
  LauncherOverrides value;
  std::vector<std::filesystem::path> settings_files;
};

// Built on first use, which the language makes thread-safe, so even another static's initialiser
// can call it.
Holder& holder() {
  static Holder h;
  return h;
}

}  // namespace

LauncherOverrides launcher_overrides() {
  Holder& h = holder();
  std::shared_lock guard(h.lock);
  return h.value;
}

void set_launcher_overrides(LauncherOverrides overrides) {
  Holder& h = holder();
  std::unique_lock guard(h.lock);
  h.value = std::move(overrides);
}

void set_program_settings_files(std::vector<std::filesystem::path> files) {
  Holder& h = holder();
  std::unique_lock guard(h.lock);
  h.settings_files = std::move(files);
}

std::vector<std::filesystem::path> program_settings_files() {
  Holder& h = holder();
  std::shared_lock guard(h.lock);
  return h.settings_files;
}

}  // namespace orvik::agent::common
