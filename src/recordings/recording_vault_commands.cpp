#include "recordings/recording_vault_commands.hpp"

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "recordings/recording_vault.hpp"
#include "recordings/recording_vault_files.hpp"
#include "recordings/recording_vault_paths.hpp"
#include "recordings/recording_vault_scope.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

namespace orvik::recordings {
namespace fs = std::filesystem;
using Json = base::OrderedJson;

namespace {

tl::unexpected<std::string> refuse(std::string_view what, const std::string& path) {
  return tl::unexpected(fmt::format("Refusing to {} outside the vault: {}", what, path));
}

// How a command may act on a resolved entry as a file of `kind`.
enum class Claimable { Ours, Missing, Foreign };

Claimable ownership(const fs::path& entry, VaultFileKind kind) {
  if (is_reserved_vault_name(entry.filename().native())) return Claimable::Foreign;
  if (vault_file_kind(entry) == kind) return Claimable::Ours;
  // Anything else that is there (a file of the user's, a link, a folder, a file the vault made
  // as the other kind) is left alone. What cannot be examined counts as missing: it is only
  // ever made new, and the making fails with the system's reason.
  struct stat st {};
  return ::lstat(entry.c_str(), &st) == 0 ? Claimable::Foreign : Claimable::Missing;
}

// Lists a file the command has just made; a file that cannot be listed is removed again, since
// the vault could not act on it later.
VaultCommandResult list_made(const fs::path& entry, VaultFileKind kind) {
  if (auto recorded = record_vault_file(entry, kind); !recorded) {
    ::unlink(entry.c_str());
    return tl::unexpected(recorded.error());
  }
  return Json(nullptr);
}

// A folder that holds the home folder (the root, the home folder itself, /home) would make
// every file of the user's a vault neighbour: such a folder is not taken.
bool holds_the_home_folder(const fs::path& folder) {
  auto home = canonicalize(base::home_dir());
  return folder == "/" || (home && path_starts_with(*home, folder));
}

// The two records the page receives, members in this order.
Json to_json(const VaultLocation& location) {
  Json out = Json::object();
  out["dir"] = location.dir;
  out["writable"] = location.writable;
  out["fell_back"] = location.fell_back;
  return out;
}

Json to_json(VaultManifestEntry entry) {
  Json out = Json::object();
  out["manifest_path"] = std::move(entry.manifest_path);
  out["json"] = std::move(entry.json);
  return out;
}

// An exception out of the blocking part is the task's failure.
template <class F>
VaultCommandResult as_task(std::string_view failure_prefix, F&& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    return tl::unexpected(std::string(failure_prefix) + e.what());
  }
}

}  // namespace

VaultCommandResult recording_vault_default_dir() {
  return Json(path_to_text(default_recordings_dir()));
}

VaultCommandResult recording_vault_prepare(VaultRoots& roots,
                                           const std::optional<std::string>& dir) {
  const std::string requested = dir ? base::trim_text(*dir) : std::string();
  const bool asked = !requested.empty();
  if (asked) {
    // A requested folder that cannot be made or written is dropped without a word.
    auto ready = ensure_vault_dir(fs::path(requested));
    if (ready && !holds_the_home_folder(*ready) && probe_vault_writable(*ready)) {
      roots.add(*ready);
      return to_json(VaultLocation{path_to_text(*ready), true, false});
    }
  }
  auto ready = ensure_vault_dir(default_recordings_dir());
  if (!ready) return tl::unexpected(ready.error());
  roots.add(*ready);
  return to_json(VaultLocation{path_to_text(*ready), probe_vault_writable(*ready), asked});
}

VaultCommandResult recording_vault_create_file(const VaultRoots& roots, const std::string& dir,
                                               const std::string& file_name) {
  auto name = validate_recording_file_name(file_name);
  if (!name) return tl::unexpected(name.error());
  if (is_reserved_vault_name(*name)) {
    return tl::unexpected(fmt::format("Invalid recording file name: {}", file_name));
  }
  const auto target = roots.resolve(dir);
  if (!target) return refuse("write", dir);
  auto folder = ensure_vault_dir(*target);
  if (!folder) return tl::unexpected(folder.error());
  const fs::path path = *folder / *name;
  if (auto created = create_recording_file(path); !created) {
    return tl::unexpected(created.error());
  }
  if (auto listed = list_made(path, VaultFileKind::Recording); !listed) return listed;
  return Json(path_to_text(path));
}

VaultCommandResult recording_vault_append(const VaultRoots& roots, const std::string& file_path,
                                          std::string_view content) {
  return as_task("Recording append task failed: ", [&]() -> VaultCommandResult {
    const auto target = roots.resolve(file_path);
    if (!target) return refuse("write", file_path);
    const Claimable own = ownership(*target, VaultFileKind::Recording);
    if (own == Claimable::Foreign)
      return tl::unexpected(not_a_vault_file_error("write", file_path));
    // A missing file is made new (never one that appeared meanwhile), then listed as a
    // recording of the vault's.
    auto size = append_recording_chunk(*target, content, own == Claimable::Missing);
    if (!size) return tl::unexpected(size.error());
    if (own == Claimable::Missing) {
      if (auto listed = list_made(*target, VaultFileKind::Recording); !listed) return listed;
    }
    return Json(*size);
  });
}

VaultCommandResult recording_vault_file_size(const VaultRoots& roots,
                                             const std::string& file_path) {
  // Outside the vault the file counts as one that cannot be examined.
  const auto target = roots.resolve(file_path);
  if (!target) return Json(std::uint64_t{0});
  return Json(recording_file_size(*target));
}

VaultCommandResult recording_vault_touch_lock(const VaultRoots& roots,
                                              const std::string& lock_path) {
  return as_task("Claim task failed: ", [&]() -> VaultCommandResult {
    const auto target = roots.resolve(lock_path);
    if (!target) return refuse("write", lock_path);
    const Claimable own = ownership(*target, VaultFileKind::Claim);
    if (own == Claimable::Foreign)
      return tl::unexpected(not_a_vault_file_error("write", lock_path));
    if (auto written = write_vault_claim(*target, own == Claimable::Missing); !written) {
      return tl::unexpected(written.error());
    }
    if (own == Claimable::Missing) {
      if (auto listed = list_made(*target, VaultFileKind::Claim); !listed) return listed;
    }
    return Json(nullptr);
  });
}

VaultCommandResult recording_vault_lock_age_ms(const VaultRoots& roots,
                                               const std::string& lock_path) {
  const auto target = roots.resolve(lock_path);
  if (!target) return Json(nullptr);
  const auto age = vault_claim_age_ms(*target);
  return age ? Json(*age) : Json(nullptr);
}

VaultCommandResult recording_vault_clear_lock(const VaultRoots& roots,
                                              const std::string& lock_path) {
  const auto target = roots.resolve(lock_path);
  if (!target) return refuse("delete", lock_path);
  switch (ownership(*target, VaultFileKind::Claim)) {
    case Claimable::Foreign:
      return tl::unexpected(not_a_vault_file_error("delete", lock_path));
    case Claimable::Missing:
      return Json(nullptr);
    case Claimable::Ours:
      break;
  }
  if (auto cleared = clear_vault_claim(*target); !cleared) return tl::unexpected(cleared.error());
  forget_vault_file(*target);
  return Json(nullptr);
}

VaultCommandResult recording_vault_write_manifest(const VaultRoots& roots,
                                                  const std::string& manifest_path,
                                                  const std::string& json) {
  return as_task("Manifest write task failed: ", [&]() -> VaultCommandResult {
    // A path without a parent, or one that names a folder, keeps its own message; everything
    // else must be in the vault.
    if (auto usable = check_manifest_path(manifest_path); !usable) {
      return tl::unexpected(usable.error());
    }
    const auto target = roots.resolve(manifest_path);
    // The vault's own list of its files is written only by the vault.
    if (!target || is_reserved_vault_name(target->filename().native())) {
      return refuse("write", manifest_path);
    }
    if (auto written = write_manifest_atomically(*target, json); !written) {
      return tl::unexpected(written.error());
    }
    return Json(nullptr);
  });
}

VaultCommandResult recording_vault_list_manifests(const VaultRoots& roots, const std::string& dir) {
  return as_task("Manifest scan task failed: ", [&]() -> VaultCommandResult {
    const auto folder = roots.resolve(dir);
    if (!folder) return refuse("read", dir);
    // The folder that was checked is read; the entries are named after `dir` as given.
    auto entries = scan_vault_manifests(*folder, dir);
    if (!entries) return tl::unexpected(entries.error());
    Json out = Json::array();
    for (auto& entry : *entries) out.push_back(to_json(std::move(entry)));
    return out;
  });
}

VaultCommandResult recording_vault_delete(const VaultRoots& roots, const std::string& dir,
                                          const VaultDelete& targets) {
  for (const auto& target : targets.targets()) {
    const auto entry = is_within_vault(dir, target) ? roots.resolve(target) : std::nullopt;
    if (!entry || is_reserved_vault_name(entry->filename().native())) {
      return refuse("delete", target);
    }
    // Already gone (or not examinable): nothing to do for this one.
    struct stat st {};
    if (::stat(entry->c_str(), &st) != 0) continue;
    if (::unlink(entry->c_str()) != 0) {
      return tl::unexpected(
          fmt::format("Cannot delete {}: {}", target, base::os_error_text(errno)));
    }
    forget_vault_file(*entry);
  }
  return Json(nullptr);
}

VaultCommandResult recording_vault_allow_playback(AssetScope& scope, const VaultRoots& roots,
                                                  const std::string& manifest_path,
                                                  const std::string& file_path) {
  tl::expected<fs::path, std::string> file = tl::unexpected(std::string());
  try {
    file = read_recording_manifest(manifest_path, file_path, &roots);
  } catch (const std::exception& e) {
    return tl::unexpected(std::string(e.what()));
  }
  if (!file) return tl::unexpected(file.error());
  // Exactly this file, not its folder.
  if (auto allowed = scope.allow_file(*file); !allowed) return tl::unexpected(allowed.error());
  return Json(path_to_text(*file));
}

}  // namespace orvik::recordings
