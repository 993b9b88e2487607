#pragma once
// The twelve recording_vault_* rows of the command table, over the process's vault folders
// (VaultRoots::shared()) and, for playback, the application's asset-protocol scope.
#include <tl/expected.hpp>

#include <string>

#include "commands/command_table.hpp"

namespace orvik::commands {
struct ArgumentText;
}

namespace orvik::recordings {

commands::RowSet command_rows();

// The `content` argument of an append read from its text, as the table's text path hands it:
// the raw bytes, or the strict reader's error text without its position (as from the parsed
// body).
tl::expected<std::string, std::string> read_content_text(const commands::ArgumentText& arg);

}  // namespace orvik::recordings
