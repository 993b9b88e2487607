#pragma once
// The jobs behind the local agent data commands: a profile's saved sessions listed and deleted,
// its persistent grants revoked, and its privacy and security summary. Each works on the
// profile's agent directory alone, does blocking file work and runs on a blocking worker.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "base/json_fwd.hpp"

namespace orvik::agent::hub {

inline constexpr std::string_view kInvalidSessionIdText =
    "Identificativo della sessione non valido.";
inline constexpr std::string_view kDeleteSessionFailedText =
    "Eliminazione della sessione non riuscita: ";
inline constexpr std::string_view kRevokeGrantsFailedText =
    "Impossibile revocare i consensi permanenti: ";

struct PermanentGrant {
  std::string folder;
  std::vector<std::string> tools;  // ascending, no duplicates
};

struct RecentAction {
  std::string tool;
  std::string folder;
  std::string at;
};

struct AgentSecuritySummary {
  std::vector<std::string> trusted_folders;
  std::uint64_t session_count = 0;
  std::uint64_t stored_bytes = 0;
  bool legacy_grants_present = false;
  std::vector<PermanentGrant> permanent_grants;
  std::vector<RecentAction> recent_actions;  // at most 20, newest session first
};

inline constexpr std::size_t kMaxRecentActions = 20;

enum class WorkspaceCheckStatus {
  Ready,
  RuntimeUnavailable,
  CheckFailed,
  ReadDenied,
  WriteDenied,
  OutsideHome
};

std::string_view serialize_workspace_check_status(WorkspaceCheckStatus status);

// Never fails: what cannot be read counts as absent.
AgentSecuritySummary agent_security_summary(const std::filesystem::path& base);

base::Json serialize_permanent_grant(const PermanentGrant& grant);
base::Json serialize_recent_action(const RecentAction& action);
base::Json serialize_security_summary(const AgentSecuritySummary& summary);

// JSON arrays of session entries.
base::Json list_sessions_job(std::string cwd, std::filesystem::path base);
base::Json list_recent_sessions_job(std::filesystem::path base, std::size_t limit);
// True when a session file was removed; kInvalidSessionIdText for a malformed id.
tl::expected<bool, std::string> delete_session_job(std::string cwd, std::string session_id,
                                                   std::filesystem::path base);
// Removes allowlist.json as a whole: true when it was there, false when it was not.
tl::expected<bool, std::string> revoke_permanent_grants_job(std::filesystem::path base);
base::Json security_status_job(std::filesystem::path base);

}  // namespace orvik::agent::hub
