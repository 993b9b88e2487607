#pragma once
// Storage of the recording vault: the default folder, the write probe, durable appends, claim
// files, atomic manifests and their listing, and the proof that a file belongs to a recording
// before it may be played back. All state lives in files; nothing is kept in memory here.
#include <tl/expected.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::base::json {
class Node;
}

namespace orvik::recordings {

class VaultRoots;

// Result of prepare; written as {"dir", "writable", "fell_back"} in this order.
struct VaultLocation {
  std::string dir;
  bool writable = false;
  bool fell_back = false;
};

// One element of the manifest listing; written as {"manifest_path", "json"} in this order.
struct VaultManifestEntry {
  std::string manifest_path;
  std::string json;
};

// The `targets` argument of a deletion: one recording's files.
struct VaultDelete {
  std::optional<std::string> audio_path;
  std::optional<std::string> manifest_path;
  std::optional<std::string> lock_path;
  std::optional<std::vector<std::string>> frame_paths;

  // An object (any member order, null or missing = absent, unknown members skipped, repeated
  // members refused) or an array of the four values in order (the fourth may be left out).
  static tl::expected<VaultDelete, std::string> from_json(const base::json::Node& node);

  // Audio, manifest, claim, then the frames in order.
  std::vector<std::string> targets() const;
};

// Documents folder, else the home folder, else the temporary folder (the first that exists),
// joined with "Zandrel" and "Registrazioni". Creates nothing.
std::filesystem::path default_recordings_dir();

// Creates the folder with its parents; returns its canonical form, or the path unchanged when
// that cannot be had. Error: "Cannot create {}: {}".
tl::expected<std::filesystem::path, std::string> ensure_vault_dir(const std::filesystem::path& dir);

// Creates ".zl-write-probe" in the folder, writes "ok", unlinks it while open. Never fails.
bool probe_vault_writable(const std::filesystem::path& dir);

// The last name of a page-given file name; error "Invalid recording file name: {}".
tl::expected<std::string, std::string> validate_recording_file_name(std::string_view name);

// Creates a new, empty recording file; an existing file is refused, never truncated.
// Error: "Cannot create recording file: {}".
tl::expected<void, std::string> create_recording_file(const std::filesystem::path& path);

// Appends the chunk, forces its data to disk and returns the file's size. A missing file is
// created; with `must_be_new` an existing one is refused (EEXIST). A link at `path` is not
// followed: the open fails on it.
tl::expected<std::uint64_t, std::string> append_recording_chunk(const std::filesystem::path& path,
                                                                std::string_view chunk,
                                                                bool must_be_new = false);

// Size in bytes following links; 0 when the file cannot be examined.
std::uint64_t recording_file_size(const std::filesystem::path& path);

// Writes the claim: exactly the byte "1". Error: "Cannot write claim: {}". With `must_be_new`
// an existing file is refused (EEXIST). A link at `path` is not followed.
tl::expected<void, std::string> write_vault_claim(const std::filesystem::path& path,
                                                  bool must_be_new = false);

// Whole milliseconds from the claim's last write to `now`; nullopt when the claim cannot be
// examined or was written after `now`.
std::optional<std::uint64_t> vault_claim_age_ms(
    const std::filesystem::path& path,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Removes the claim; a missing claim is no failure. Error: "Cannot clear claim: {}".
tl::expected<void, std::string> clear_vault_claim(const std::filesystem::path& path);

// The manifests (extension exactly "json") directly in `dir`, sorted by path text. A missing
// folder or a file gives an empty list. Error: "Cannot read vault: {}". Each entry's path is
// `listed_as` (by default `dir`) joined with the file's name.
tl::expected<std::vector<VaultManifestEntry>, std::string> scan_vault_manifests(
    const std::filesystem::path& dir, const std::optional<std::filesystem::path>& listed_as = {});

// False for a path that is empty or only a root: it names no file in any folder.
bool has_parent_directory(const std::filesystem::path& path);

// A path a manifest can be written to: it has a parent folder ("Manifest has no parent
// directory: {}") and its text does not name a folder ("Manifest path names a folder: {}"),
// each quoting the path as given.
tl::expected<void, std::string> check_manifest_path(const std::filesystem::path& manifest);

// The temporary sibling of a manifest, in the manifest's own folder: its name with the
// extension replaced by "json.tmp".
std::filesystem::path manifest_temp_path(const std::filesystem::path& manifest);

// Writes the text unchanged to the temporary sibling, forces it to disk and renames it over
// the manifest. A path refused by check_manifest_path, or one naming an existing folder, is
// refused before anything is created.
tl::expected<void, std::string> write_manifest_atomically(const std::filesystem::path& manifest,
                                                          std::string_view text);

// Proves that `file` is one of the recording files that the manifest names and lies directly
// in the manifest's folder; returns the file's canonical path. With `roots`, the manifest and
// the file must also lie in a vault folder.
tl::expected<std::filesystem::path, std::string> read_recording_manifest(
    const std::filesystem::path& manifest, const std::filesystem::path& file,
    const VaultRoots* roots = nullptr);

}  // namespace orvik::recordings
