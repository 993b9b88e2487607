/*
 * Keeps the process's list of vault folders and decides whether a path lies in one of them.
 * Folders are stored resolved and queries are resolved before within compares them, so both sides
 * are link-free. The mutex guards only the list; disk lookups happen outside it.
 */
#include "recordings/recording_vault_scope.hpp"

#include "recordings/recording_vault.hpp"
#include "recordings/recording_vault_paths.hpp"

#include <algorithm>

namespace orvik::recordings {

VaultRoots& VaultRoots::shared() {
  static VaultRoots roots;
  return roots;
}

void VaultRoots::add(const std::filesystem::path& folder) {
  auto resolved = resolve_path(folder);
  // A folder that cannot be resolved is dropped without a report.
  if (!resolved) return;
  std::lock_guard lock(mutex_);
  if (std::find(folders_.begin(), folders_.end(), *resolved) == folders_.end()) {
    folders_.push_back(std::move(*resolved));
  }
}

bool VaultRoots::within(const std::filesystem::path& resolved) const {
  {
    std::lock_guard lock(mutex_);
    for (const auto& folder : folders_) {
      if (path_starts_with(resolved, folder)) return true;
    }
  }
  // The default folder is looked up at each call: it follows the environment.
  const auto fallback = resolve_path(default_recordings_dir());
  return fallback && path_starts_with(resolved, *fallback);
}

bool VaultRoots::contains(const std::filesystem::path& path) const {
  const auto resolved = resolve_path(path);
  return resolved && within(*resolved);
}

// Both tests are needed: a link in the vault that points outside fails the first, a link outside
// that points into the vault fails the second.
std::optional<std::filesystem::path> VaultRoots::resolve(const std::filesystem::path& path) const {
  const auto whole = resolve_path(path);
  if (!whole || !within(*whole)) return std::nullopt;
  auto entry = resolve_entry(path);
  if (!entry || !within(*entry)) return std::nullopt;
  return entry;
}

}  // namespace orvik::recordings
