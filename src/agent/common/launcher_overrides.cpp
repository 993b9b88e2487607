#include "agent/common/launcher_overrides.hpp"

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace orvik::agent::common {

namespace {

struct Holder {
  std::shared_mutex lock;
  LauncherOverrides value;
};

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

}  // namespace orvik::agent::common
