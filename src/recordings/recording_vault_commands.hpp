#pragma once
// Bodies of the twelve recording_vault_* commands: typed arguments in, the JSON answer or one
// error text out. The command table reads the arguments (keys in the comments) and binds the
// injected values: the process's VaultRoots and, for playback, the framework's asset scope.
//
// Every path a command is given must resolve (links followed) into a vault folder of
// `roots`; the bodies refuse anything else before they touch a file. Within a vault folder,
// append, touch_lock and clear_lock act only on files the vault created (recording_vault_files):
// recording files for append, claim files for the two others, or a missing file, which they
// create as such. Any other existing file is refused with "Refusing to write a file the vault
// did not create: {}" (clear: "delete"), quoting the path as given, and left as it is.
//
// File work: append, touch_lock, write_manifest, list_manifests and allow_playback belong on
// the runtime's blocking pool; the others are short enough for the command task. An exception
// escaping the blocking part is answered with the command's task-failure text.
#include <tl/expected.hpp>

#include "base/json_fwd.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace orvik::recordings {

class AssetScope;
class VaultRoots;
struct VaultDelete;

using VaultCommandResult = tl::expected<base::OrderedJson, std::string>;

// No arguments. -> string: the default vault folder, as built (not created, not canonical).
VaultCommandResult recording_vault_default_dir();

// `dir`: string, optional (missing or null). -> VaultLocation {"dir", "writable", "fell_back"}.
// The folder taken becomes a vault folder of `roots`. A requested folder that holds the home
// folder (the root, the home folder itself, a folder above it) is not taken: the default
// folder is, with "fell_back" true, as for a folder that cannot be made or written.
VaultCommandResult recording_vault_prepare(VaultRoots& roots,
                                           const std::optional<std::string>& dir);

// `dir`: string, `fileName`: string. -> string: the path of the new, empty file, now a
// recording file of the vault's. The names the vault keeps for itself are invalid names.
VaultCommandResult recording_vault_create_file(const VaultRoots& roots, const std::string& dir,
                                               const std::string& file_name);

// `filePath`: string, `content`: byte array (read with read_byte_array, passed as raw bytes).
// -> u64: the file's size after the append, which is on disk before the answer.
VaultCommandResult recording_vault_append(const VaultRoots& roots, const std::string& file_path,
                                          std::string_view content);

// `filePath`: string. -> u64: size in bytes, 0 when the file cannot be examined.
VaultCommandResult recording_vault_file_size(const VaultRoots& roots, const std::string& file_path);

// `lockPath`: string. -> null.
VaultCommandResult recording_vault_touch_lock(const VaultRoots& roots,
                                              const std::string& lock_path);

// `lockPath`: string. -> u64 milliseconds since the claim was written, or null.
VaultCommandResult recording_vault_lock_age_ms(const VaultRoots& roots,
                                               const std::string& lock_path);

// `lockPath`: string. -> null.
VaultCommandResult recording_vault_clear_lock(const VaultRoots& roots,
                                              const std::string& lock_path);

// `manifestPath`: string, `json`: string (stored as given, not parsed). -> null.
VaultCommandResult recording_vault_write_manifest(const VaultRoots& roots,
                                                  const std::string& manifest_path,
                                                  const std::string& json);

// `dir`: string. -> array of {"manifest_path", "json"}.
VaultCommandResult recording_vault_list_manifests(const VaultRoots& roots, const std::string& dir);

// `dir`: string, `targets`: VaultDelete (VaultDelete::from_json). -> null.
VaultCommandResult recording_vault_delete(const VaultRoots& roots, const std::string& dir,
                                          const VaultDelete& targets);

// (asset scope), `manifestPath`: string, `filePath`: string. -> string: the canonical path of
// the file now allowed through the asset protocol.
VaultCommandResult recording_vault_allow_playback(AssetScope& scope, const VaultRoots& roots,
                                                  const std::string& manifest_path,
                                                  const std::string& file_path);

}  // namespace orvik::recordings
