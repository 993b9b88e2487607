#pragma once
// Path rules of the recording vault: canonical form, resolution with links, containment and
// the last-name rule for file names coming from the page.
#include <tl/expected.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::recordings {

// The canonical form of an existing file or folder: absolute, every link resolved (realpath).
// Fails with the system's error text when the path does not exist or cannot be reached.
tl::expected<std::filesystem::path, std::string> canonicalize(const std::filesystem::path& path);

// Where the system would take the path: made absolute against the current folder, every link
// resolved as realpath does, and past the first name that does not exist continued by text (a
// link met later, also a dangling one, is still followed). nullopt for an empty path, a path
// holding U+0000 (base/path_text.hpp), a link loop or an unknown current folder.
std::optional<std::filesystem::path> resolve_path(const std::filesystem::path& path);

// The entry a system call on the path acts on: its folder resolved as resolve_path does, then
// its last name as written and not followed, so that a removal or a rename acts on the entry
// itself. A path that names a folder (it ends in "/", ".", ".." or is a root) is resolved whole
// and keeps a trailing "/", so that a call needing a file still fails on it. nullopt as for
// resolve_path.
std::optional<std::filesystem::path> resolve_entry(const std::filesystem::path& path);

// True when the path text names a folder whatever the disk holds: it ends in "/", its last
// component is "." or "..", or it is a bare root.
bool names_folder(std::string_view path);

// Component comparison: true when every component of `folder` leads `path` (a folder starts
// with itself; /vault2/x does not start with /vault).
bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& folder);

// True exactly when `path`, resolved, lies in or is the resolved `folder`. Never fails: an
// unresolvable side gives false.
bool is_within_vault(const std::filesystem::path& folder, const std::filesystem::path& path);

// The last name of a page-given file name: "/" and "\" both separate, trailing separators and
// "." are skipped; nullopt when there is none (empty, ".", "..", a trailing "..", a bare root).
std::optional<std::string> last_name_component(std::string_view name);

// A path as text for the page: bytes that are not UTF-8 become U+FFFD.
std::string path_to_text(const std::filesystem::path& path);

// Strict UTF-8 check (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

}  // namespace orvik::recordings
