#pragma once
// What the page's own file picker and its drop target need of the file system: the starting
// places, one folder's entries, and dropped paths expanded breadth-first under limits. Only
// metadata is read; no file is opened.
#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json_fwd.hpp"

namespace orvik::framework {
class Clipboard;
}

namespace orvik::surfaces {

struct PickerRoot {
  std::string name;
  std::string path;
  std::string kind;  // "home", "desktop", "documents", "downloads" or "drive"
};

struct PickerEntry {
  std::string name;
  std::string path;
  bool is_dir = false;
  std::optional<std::uint64_t> size;  // none for a directory
  bool hidden = false;
};

struct PickerListing {
  std::string path;
  std::optional<std::string> parent;
  std::vector<PickerEntry> entries;
};

struct KnownFolder {
  std::optional<std::filesystem::path> path;  // none when it cannot be resolved
  std::string kind;
};

// The known folders that are directories, then the mounted volumes: the root file system and
// every folder under /media/<user> and /run/media/<user> that answers.
std::vector<PickerRoot> picker_roots(const std::vector<KnownFolder>& known,
                                     const std::vector<std::filesystem::path>& volume_parents);
// The volume folders of this user.
std::vector<std::filesystem::path> user_volume_parents();

tl::expected<PickerListing, std::string> list_picker_directory(const std::string& path);

struct DroppedFile {
  std::string path;
  std::string relative_path;
  std::uint64_t size = 0;
};

struct DropLimits {
  std::uint64_t max_files = 0;
  std::uint64_t max_bytes = 0;
  std::uint64_t max_entries = 0;
};

tl::expected<std::vector<DroppedFile>, std::string> collect_dropped_files(
    const std::vector<std::string>& paths, const DropLimits& limits);

// The files on the clipboard that still exist (links followed), in the clipboard's order. A
// clipboard that holds no files, or cannot be read, gives an empty list.
std::vector<std::filesystem::path> clipboard_drop_list(framework::Clipboard& clipboard);

base::OrderedJson to_json(const PickerRoot& root);
base::OrderedJson to_json(const PickerListing& listing);
base::OrderedJson to_json(const DroppedFile& file);

}  // namespace orvik::surfaces
