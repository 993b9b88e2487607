#pragma once
// The files the vault made: every folder that holds recording or claim files the vault created
// keeps their names in its own hidden ".zl-vault-files", so that append, touch and clear act on
// those files alone and refuse any other file that happens to lie in a vault folder (a page
// cannot rewrite the user's files by naming them). The list lives on disk, so it holds across
// restarts; it is changed under one lock of the process and replaced in one step.
#include <tl/expected.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvik::recordings {

enum class VaultFileKind { Recording, Claim };

// The name of the list in each folder.
inline constexpr std::string_view VAULT_FILES_NAME = ".zl-vault-files";

// True for the names the vault keeps for itself (its list, the write probe, the temporaries of
// the list's replacement): no command creates or writes a file of such a name.
bool is_reserved_vault_name(std::string_view name);

// What the vault made the file `entry` (a resolved entry: folder resolved, last name as
// written) as; nullopt when the vault did not create it.
std::optional<VaultFileKind> vault_file_kind(const std::filesystem::path& entry);

// Records that the vault created `entry` as `kind`. Error: "Cannot record vault file: {}".
tl::expected<void, std::string> record_vault_file(const std::filesystem::path& entry,
                                                  VaultFileKind kind);

// Drops `entry` from its folder's list (the file is gone); a name not listed is no failure.
void forget_vault_file(const std::filesystem::path& entry);

// The refusals, quoting the path as given.
std::string not_a_vault_file_error(std::string_view action, std::string_view path);

}  // namespace orvik::recordings
