#pragma once
// Permission vocabulary shared by the engine's gate and the hub: the session's approval mode,
// the user's answer, and the engine's assessment of a tool call with its wire form.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.hpp"

namespace orvik::agent::common {

enum class PermissionMode : std::uint8_t { Ask, Edits, Auto };
enum class PermissionDecision : std::uint8_t { Deny, Once, Session, Always };

// "ask", "edits", "auto".
std::string_view permission_mode_word(PermissionMode mode);

enum class PermissionCategory : std::uint8_t { Files, Command, Remote, Cloud, Other };
enum class RiskLevel : std::uint8_t { Low, Medium, High, Critical };

// "files", "command", "remote", "cloud", "other".
std::string_view permission_category_word(PermissionCategory category);
// "low", "medium", "high", "critical".
std::string_view risk_level_word(RiskLevel risk);

struct PermissionRequest {
  PermissionCategory category = PermissionCategory::Other;
  RiskLevel risk = RiskLevel::Medium;
  std::string cwd;
  std::vector<std::string> targets;
  std::optional<std::string> command;
  std::vector<std::string> network_hosts;
  bool changes_files = false;
  bool uses_network = false;
  bool data_leaves_device = false;
  bool reversible = false;
  bool destructive = false;
  bool requires_elevation = false;
  bool can_grant_session = false;
  bool can_grant_permanent = false;

  bool operator==(const PermissionRequest&) const = default;
};

base::OrderedJson permission_request_to_json(const PermissionRequest& request);
// Appends the compact rendering.
void serialize_permission_request(const PermissionRequest& request, std::string& out);

}  // namespace orvik::agent::common
