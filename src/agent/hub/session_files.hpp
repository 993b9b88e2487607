#pragma once
// Session files: base/sessions/<project folder>/<id>.json, one pretty-printed PersistedSession
// each, replaced atomically on every save, pruned by count and age per working folder. They hold
// whole conversations: the folders are 0700 and the files 0600. The temporaries of saves that
// were killed mid-write are removed, once older than a minute, when their folder is next listed
// or saved into. Everything here does blocking file work; callers run it on blocking workers.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "agent/common/conversation.hpp"

namespace orvik::agent::hub {

inline constexpr std::string_view kInvalidSessionId = "invalid session id";

struct SessionFileError {
  enum class Kind { InvalidInput, Io };
  Kind kind = Kind::Io;
  std::string message;
};

// Non-empty, ASCII letters, digits, "-" and "_" only.
bool is_valid_session_id(std::string_view id);
// The UTC time "%Y-%m-%dT%H-%M-%S", "-" and six random characters of 0-9a-z.
std::string new_session_id();

// base/sessions/<project_session_dir_name(cwd)>, then the older layout's folder
// base/sessions/<sanitize_path_component(cwd)> when it differs.
std::vector<std::filesystem::path> session_dirs_for_cwd(const std::filesystem::path& base,
                                                        std::string_view cwd);

// Sets meta.updated_at to now (kept whatever happens next), writes the file atomically and,
// with `prune`, removes the working folder's files beyond ORVIK_MAX_SESSIONS (100) or older than
// ORVIK_RETENTION_DAYS (30), never the file just written. Returns the file's path.
tl::expected<std::filesystem::path, std::string> save_session_file(
    common::PersistedSession& session, const std::filesystem::path& base, bool prune);

// The saved session with this id from any project folder; when several folders hold a copy,
// the one with the greatest updatedAt.
std::optional<common::PersistedSession> load_session_file(std::string_view id,
                                                          const std::filesystem::path& base);

// The sessions of a working folder from both layouts, one per id (the greater updatedAt wins),
// most recently updated first. Files that do not read as a session, or that belong to another
// working folder, are skipped.
std::vector<common::SessionMeta> list_sessions_for_cwd(std::string_view cwd,
                                                       const std::filesystem::path& base);

// Removes every copy of the session from the working folder's layouts; false when none was
// there. A malformed id fails with kInvalidSessionId (Kind::InvalidInput).
tl::expected<bool, SessionFileError> delete_session_file(std::string_view cwd, std::string_view id,
                                                         const std::filesystem::path& base);

// At most `limit` sessions of all working folders, newest file first, one per id.
std::vector<common::SessionMeta> list_recent_sessions(const std::filesystem::path& base,
                                                      std::size_t limit);

// A positive number from the environment, never below 1: unset, unreadable or 0 gives the
// default, anything below 1 (negative and NaN included) gives 1.
double env_positive_number(const char* name, double fallback);

}  // namespace orvik::agent::hub
