#pragma once
// The project instructions of a folder, "AGENTS.md" right inside it, as the frontend shows and
// edits them: the folder the user picked resolved to its real place, the file read with its
// refusals (a link, anything but a regular file, more than 1 MiB, not UTF-8), and a save that
// only overwrites the text the frontend expects unless it is forced.
//
// The file is looked at and read through one descriptor opened without following a link, so a
// link put in its place between a check and the read is refused, not followed; a save replaces
// the file in one step (a link that appears meanwhile is replaced, never written through).
#include <tl/expected.hpp>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_fwd.hpp"

namespace orvik::devtools {

inline constexpr std::string_view kInstructionsFileName = "AGENTS.md";
inline constexpr std::size_t kInstructionsLimit = 1048576;

struct ProjectInstructions {
  std::string path;
  bool exists = false;
  std::string content;

  base::OrderedJson to_json() const;  // path, exists, content
};

struct ProjectInstructionsSave {
  std::string path;
  bool saved = false;
  bool conflict = false;

  base::OrderedJson to_json() const;  // path, saved, conflict
};

// The trimmed folder, absolute, in its canonical form, joined with "AGENTS.md".
tl::expected<std::filesystem::path, std::string> resolve_project_folder(std::string_view folder);

// The file's text; nullopt when there is no file.
tl::expected<std::optional<std::string>, std::string> read_project_instructions(
    const std::filesystem::path& file);

tl::expected<ProjectInstructionsSave, std::string> write_project_instructions(
    const std::filesystem::path& file, std::string_view content,
    const std::optional<std::string>& expected_content, bool force);

tl::expected<ProjectInstructions, std::string> load_project_instructions(std::string_view folder);

tl::expected<ProjectInstructionsSave, std::string> save_project_instructions(
    std::string_view folder, std::string_view content,
    const std::optional<std::string>& expected_content, bool force);

}  // namespace orvik::devtools
