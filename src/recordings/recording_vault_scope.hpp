#pragma once
// The two scopes the vault commands answer to: the folders that are vaults in this process,
// and the framework's asset-protocol scope that playback admission adds files to.
#include <tl/expected.hpp>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orvik::recordings {

// The asset protocol's scope as playback admission needs it. The framework implements it.
class AssetScope {
 public:
  virtual ~AssetScope() = default;
  // Lets the webview load exactly this file (not its folder) for the rest of the process.
  // Fails with the framework's error text.
  virtual tl::expected<void, std::string> allow_file(const std::filesystem::path& file) = 0;
};

// The folders that are recording vaults in this process: the default vault folder, and every
// folder that prepare has taken. Every path a vault command is given must resolve into one
// of them, so that a page cannot aim appends, claims, manifests, deletion or playback at any
// other file of the user's. Safe to share between threads.
class VaultRoots {
 public:
  // The process-wide set that the command table binds.
  static VaultRoots& shared();

  // Records a folder that prepare has taken (stored resolved).
  void add(const std::filesystem::path& folder);

  // True when `path`, with links resolved, lies in the default vault folder or in an added
  // one.
  bool contains(const std::filesystem::path& path) const;

  // The entry to act on (resolve_entry) when `path`, with every link resolved, and that entry
  // both lie in a vault folder; nullopt otherwise. A command acts on this path, never on its
  // argument's text again, so that what was checked is what the system call reaches.
  std::optional<std::filesystem::path> resolve(const std::filesystem::path& path) const;

 private:
  bool within(const std::filesystem::path& resolved) const;

  mutable std::mutex mutex_;
  std::vector<std::filesystem::path> folders_;
};

}  // namespace orvik::recordings
