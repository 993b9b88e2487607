#pragma once
// How the session lists read a file. A listing needs a file's meta and whether the whole file
// reads as a session (a file that cannot be loaded is not listed), not its messages: this scan
// accepts exactly the texts that parse_persisted_session accepts, checking every byte, but keeps
// nothing but the meta, so listing a folder of large sessions costs little more than reading it.
#include <filesystem>
#include <optional>
#include <string_view>

#include "agent/common/conversation.hpp"

namespace orvik::agent::hub {

// The meta of a session file text, or absent when parse_persisted_session would fail.
std::optional<common::SessionMeta> scan_session_meta(std::string_view text);

// The same for a file; absent when it cannot be read.
std::optional<common::SessionMeta> read_listed_meta(const std::filesystem::path& file);

}  // namespace orvik::agent::hub
