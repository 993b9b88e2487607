/*
 * Reads a profile's agent directory and turns what it finds into JSON values or success flags. For
 * the security summary, collect_sessions walks the session files and collect_grants reads the
 * allowlist. Both add to one AgentSecuritySummary, which agent_security_summary then sorts, cuts
 * to length and completes from the two sets the session walk filled. The ordering and the cut must
 * come after both collectors, since these append in the order of the disk. Nothing is kept between
 * calls, so a job shows the directory as it is when it runs.
 */
#include "agent/hub/agent_data.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include "agent/common/conversation.hpp"
#include "agent/engine/allowlist.hpp"
#include "agent/hub/session_files.hpp"
#include "base/fixed_file.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"

namespace orvik::agent::hub {

namespace fs = std::filesystem;

namespace {

// The room left is worked out before adding, so the sum cannot wrap round to a small number. With
// total 5 below the maximum and more = 10, room is 5 and total stops at the maximum.
void add_saturating(std::uint64_t& total, std::uint64_t more) {
  const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - total;
  total = more > room ? std::numeric_limits<std::uint64_t>::max() : total + more;
}

// The extension as the session folders name it: after the last dot, unless the dot starts the
// name; ".." has none.
bool has_json_extension(const std::string& name) {
  if (name == "..") return false;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  // The comparison is exact: "a.b.json" passes, while "a.JSON" and "a.json.bak" do not.
  return name.compare(dot + 1, std::string::npos, "json") == 0;
}

// The entries of a folder; none when it cannot be listed. An entry that cannot be read ends
// the listing there, as a failing directory stream would.
std::vector<fs::directory_entry> list_folder(const fs::path& folder) {
  std::vector<fs::directory_entry> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  // Advancing with increment(ec) instead of ++ keeps a read failure from throwing; the entries
  // gathered before it are still returned.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    out.push_back(*it);
  }
  return out;
}

// A path whose size cannot be read, such as a missing file, adds nothing and is not reported.
void add_size_of(const fs::path& path, std::uint64_t& total) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (!ec) add_saturating(total, size);
}

// One allowlist entry as stored. An absent cwd stays distinct from an empty one because
// collect_grants flags the first as legacy and silently drops the second.
struct StoredAllowlistEntry {
  std::optional<std::string> cwd;
  std::vector<std::string> tools;
  std::vector<std::string> bash_prefixes;
};

// A missing key is a valid empty list, but null or another non-array value is a failure. On
// failure out may already hold the items before the bad one, so the caller has to discard it.
bool read_string_list(const base::Json& entry, const char* key, std::vector<std::string>& out) {
  auto it = entry.find(key);
  if (it == entry.end()) return true;
  if (!it->is_array()) return false;
  for (const auto& item : *it) {
    if (!item.is_string()) return false;
    out.push_back(item.get<std::string>());
  }
  return true;
}

// The whole file as entries, or none when any part of it is not of that form.
std::optional<std::vector<StoredAllowlistEntry>> parse_allowlist(std::string_view text) {
  auto parsed = base::parse_json(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  std::vector<StoredAllowlistEntry> entries;
  // The key of each entry is ignored; the folder comes from the cwd inside the value. One
  // malformed entry voids the whole file, even when the others are well formed.
  for (const auto& [key, value] : parsed->items()) {
    if (!value.is_object()) return std::nullopt;
    StoredAllowlistEntry entry;
    if (auto cwd = value.find("cwd"); cwd != value.end() && !cwd->is_null()) {
      if (!cwd->is_string()) return std::nullopt;
      entry.cwd = cwd->get<std::string>();
    }
    if (!read_string_list(value, "tools", entry.tools) ||
        !read_string_list(value, "bashPrefixes", entry.bash_prefixes)) {
      return std::nullopt;
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Adds sizes and tool actions to the summary directly, but hands folders and session identities
// back as sets, so that repeats across files collapse. Two files with the same cwd and id count as
// one session.
void collect_sessions(const fs::path& base, AgentSecuritySummary& summary,
                      std::set<std::string>& folders,
                      std::set<std::pair<std::string, std::string>>& seen) {
  // A plain file lying directly under sessions cannot be listed as a folder, so it yields no
  // entries and is passed over.
  for (const auto& project : list_folder(base / "sessions")) {
    for (const auto& entry : list_folder(project.path())) {
      if (!has_json_extension(entry.path().filename().string())) continue;
      std::error_code ec;
      // The size is added before the file is read and parsed, so an unreadable or malformed
      // session still counts towards the stored bytes.
      const auto size = entry.file_size(ec);
      if (!ec) add_saturating(summary.stored_bytes, size);
      auto text = base::read_fixed_file(entry.path());
      if (!text) continue;
      auto session = common::parse_persisted_session(*text);
      if (!session) continue;
      // Only tool messages with a name count as actions, and those whose content starts with a
      // denied or blocked mark are left out.
      for (const auto& message : session->messages) {
        if (message.role != common::ChatRole::Tool || !message.tool_name ||
            message.tool_name->empty() || message.content.starts_with("[denied]") ||
            message.content.starts_with("[blocked]")) {
          continue;
        }
        // The time is that of the session's last update, so all actions of one session carry the
        // same value.
        summary.recent_actions.push_back(
            {*message.tool_name, session->meta.cwd, session->meta.updated_at});
      }
      if (!session->meta.cwd.empty()) folders.insert(session->meta.cwd);
      if (!session->meta.id.empty()) seen.emplace(session->meta.cwd, session->meta.id);
    }
  }
}

void collect_grants(const fs::path& base, AgentSecuritySummary& summary) {
  const fs::path file = base / engine::kAllowlistFileName;
  add_size_of(file, summary.stored_bytes);
  auto text = base::read_fixed_file(file);
  if (!text) return;
  auto entries = parse_allowlist(*text);
  // A file that exists but does not parse is reported as legacy grants, whereas an unreadable one
  // returned above without setting the flag.
  if (!entries) {
    summary.legacy_grants_present = true;
    return;
  }
  for (auto& entry : *entries) {
    if (!entry.cwd) {
      summary.legacy_grants_present = true;
      continue;
    }
    // Bash prefixes set the flag but do not end the entry: its tools are still listed as a
    // permanent grant below.
    if (!entry.bash_prefixes.empty()) summary.legacy_grants_present = true;
    if (entry.cwd->empty()) continue;
    // std::unique drops only adjacent repeats, so the sort has to come first: "b", "a", "b"
    // becomes "a", "b", "b" and then "a", "b".
    std::sort(entry.tools.begin(), entry.tools.end());
    entry.tools.erase(std::unique(entry.tools.begin(), entry.tools.end()), entry.tools.end());
    if (entry.tools.empty()) continue;
    summary.permanent_grants.push_back({std::move(*entry.cwd), std::move(entry.tools)});
  }
}

base::Json session_list_value(const std::vector<common::SessionMeta>& list) {
  base::Json out = base::Json::array();
  for (const auto& meta : list) out.push_back(common::session_meta_to_value(meta));
  return out;
}

}  // namespace

std::string_view serialize_workspace_check_status(WorkspaceCheckStatus status) {
  switch (status) {
    case WorkspaceCheckStatus::Ready:
      return "ready";
    case WorkspaceCheckStatus::RuntimeUnavailable:
      return "runtime_unavailable";
    case WorkspaceCheckStatus::CheckFailed:
      return "check_failed";
    case WorkspaceCheckStatus::ReadDenied:
      return "read_denied";
    case WorkspaceCheckStatus::WriteDenied:
      return "write_denied";
    case WorkspaceCheckStatus::OutsideHome:
      return "outside_home";
  }
  // Reached only by a value outside the enumerators; it is reported as a failed check.
  return "check_failed";
}

AgentSecuritySummary agent_security_summary(const fs::path& base) {
  AgentSecuritySummary summary;
  std::set<std::string> folders;
  std::set<std::pair<std::string, std::string>> seen;
  collect_sessions(base, summary, folders, seen);
  collect_grants(base, summary);
  add_size_of(base / "history", summary.stored_bytes);

  std::stable_sort(
      summary.permanent_grants.begin(), summary.permanent_grants.end(),
      [](const PermanentGrant& a, const PermanentGrant& b) { return a.folder < b.folder; });
  // The times are compared as text, so newest first relies on a format that sorts by time. Being
  // stable, the sort keeps actions with equal times in the order they were collected.
  std::stable_sort(summary.recent_actions.begin(), summary.recent_actions.end(),
                   [](const RecentAction& a, const RecentAction& b) { return a.at > b.at; });
  // The cut follows the sort, so of 25 actions the 5 that sort last are dropped.
  if (summary.recent_actions.size() > kMaxRecentActions) {
    summary.recent_actions.resize(kMaxRecentActions);
  }
  // The set iterates in ascending order, so the folder list comes out sorted and without repeats.
  summary.trusted_folders.assign(folders.begin(), folders.end());
  summary.session_count = seen.size();
  return summary;
}

base::Json serialize_permanent_grant(const PermanentGrant& grant) {
  return {{"folder", grant.folder}, {"tools", grant.tools}};
}

base::Json serialize_recent_action(const RecentAction& action) {
  return {{"tool", action.tool}, {"folder", action.folder}, {"at", action.at}};
}

base::Json serialize_security_summary(const AgentSecuritySummary& summary) {
  base::Json grants = base::Json::array();
  for (const auto& grant : summary.permanent_grants) {
    grants.push_back(serialize_permanent_grant(grant));
  }
  base::Json actions = base::Json::array();
  for (const auto& action : summary.recent_actions) {
    actions.push_back(serialize_recent_action(action));
  }
  base::Json out = base::Json::object();
  out["trustedFolders"] = summary.trusted_folders;
  out["sessionCount"] = summary.session_count;
  out["storedBytes"] = summary.stored_bytes;
  out["legacyGrantsPresent"] = summary.legacy_grants_present;
  out["permanentGrants"] = std::move(grants);
  out["recentActions"] = std::move(actions);
  return out;
}

base::Json list_sessions_job(std::string cwd, fs::path base) {
  return session_list_value(list_sessions_for_cwd(cwd, base));
}

base::Json list_recent_sessions_job(fs::path base, std::size_t limit) {
  return session_list_value(list_recent_sessions(base, limit));
}

// An invalid id gets the fixed text alone; other failures append the underlying message to theirs.
// A false result is a success with nothing removed.
tl::expected<bool, std::string> delete_session_job(std::string cwd, std::string session_id,
                                                   fs::path base) {
  auto deleted = delete_session_file(cwd, session_id, base);
  if (deleted) return *deleted;
  if (deleted.error().kind == SessionFileError::Kind::InvalidInput) {
    return tl::unexpected(std::string(kInvalidSessionIdText));
  }
  return tl::unexpected(std::string(kDeleteSessionFailedText) + deleted.error().message);
}

tl::expected<bool, std::string> revoke_permanent_grants_job(fs::path base) {
  std::error_code ec;
  // Removing a file that does not exist sets no error, so a second revocation succeeds and returns
  // false.
  const bool removed = fs::remove(base / engine::kAllowlistFileName, ec);
  if (ec)
    return tl::unexpected(std::string(kRevokeGrantsFailedText) + base::os_error_text(ec.value()));
  return removed;
}

base::Json security_status_job(fs::path base) {
  return serialize_security_summary(agent_security_summary(base));
}

}  // namespace orvik::agent::hub
