#pragma once
// Checks on a folder the user picks as the agent's working folder, before a session starts in
// it: can it be listed and written, and, inside a Flatpak sandbox, does it lie outside the home
// folder (where the sandboxed agent cannot work). They only answer; the caller words the
// messages.
#include <string_view>

namespace orvik::agent::tools {

struct FolderAccess {
  bool readable = false;  // the folder could be opened for listing
  bool writable = false;  // a new file could be created in it; never without `readable`
};

// Opens the folder and creates (then removes) a uniquely named empty probe file in it. Blocks on
// the file system: call it from a blocking worker. Never fails.
FolderAccess probe_dir_writable(std::string_view folder);

// True when FLATPAK_ID is set and the folder's real path is not within the real home folder.
bool flatpak_folder_outside_home(std::string_view folder);

}  // namespace orvik::agent::tools
