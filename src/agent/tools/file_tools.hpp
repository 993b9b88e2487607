#pragma once
// The four file tools of the agent: read_file, write_file, edit_file and list_dir, and the pure
// routines behind them.
#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "agent/engine/tool.hpp"
#include "base/json_fwd.hpp"

namespace orvik::agent::tools {

inline constexpr std::string_view kReadFileName = "read_file";
inline constexpr std::string_view kWriteFileName = "write_file";
inline constexpr std::string_view kEditFileName = "edit_file";
inline constexpr std::string_view kListDirName = "list_dir";

// The file tools in the order of the session tool set: read_file, write_file, edit_file,
// list_dir (bash comes before them, glob and grep after them).
engine::ToolList file_tools();

engine::ToolPtr make_read_file_tool();
engine::ToolPtr make_write_file_tool();
engine::ToolPtr make_edit_file_tool();
engine::ToolPtr make_list_dir_tool();

// Where read_file takes its bytes from: successive pieces until an empty one (the end); an error
// is an errno. `rewind` starts again from the first byte (false when it cannot).
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual tl::expected<std::string_view, int> next() = 0;
  virtual bool rewind() = 0;
};

// The numbered-line window of read_file. Streams: only the window's lines (each cut to what its
// display needs) are held, the rest of the file is only counted, so the size of the file does
// not matter. `offset` and `limit` are the call's arguments object members (absent: defaults).
tl::expected<std::string, int> render_file_lines(ByteSource& source, std::uint64_t size,
                                                 const base::Json& args);
// The same on bytes in memory.
std::string render_file_lines(std::string_view bytes, std::uint64_t size, const base::Json& args);

// The blocking part of read_file for a path the guard accepted: opens the file, checks where the
// opened file really is (it may have been replaced by a link since the guard looked), and renders
// the window. `requested` is the path as the model wrote it, for the failure texts.
engine::ToolOutcome read_file_window(const std::string& resolved, const std::string& workspace_root,
                                     const std::string& requested, const base::Json& args);

// The write step of edit_file and write_file for a path the guard accepted: an atomic replace
// that keeps the file's mode, through a descriptor on the checked real folder, following a link
// at the target only while it stays inside the workspace.
tl::expected<void, std::string> replace_file_in_workspace(const std::string& resolved,
                                                          std::string_view bytes,
                                                          const std::string& workspace_root,
                                                          const std::string& requested);

// Integral values below 1e21 without a fraction, "NaN", "Infinity", "-Infinity", otherwise the
// shortest round-trip decimal without exponent.
std::string line_number_text(double value);

struct EditResult {
  std::string text;
  std::size_t count = 0;
};
// Replaces `old_string` (non-overlapping occurrences from the start); unique unless
// `replace_all`. Works on bytes, so nothing outside the replaced text changes.
tl::expected<EditResult, std::string> apply_edit(std::string_view text, std::string_view old_string,
                                                 std::string_view new_string, bool replace_all);

// Symbols before digits before letters per character, letters without case, then the shorter
// name, then lower-case before upper-case at the first difference. <0, 0, >0.
int compare_entry_names(std::string_view a, std::string_view b);

}  // namespace orvik::agent::tools
