/*
 * Turns the permission enums into their wire words and a PermissionRequest into a JSON object. The
 * words come from constant tables indexed by the enumerator's numeric value. The text form is
 * rendered from that same object, so a field added to permission_request_to_json shows up in both.
 */
#include "agent/common/permission.hpp"

#include <array>

#include "base/json.hpp"

namespace orvik::agent::common {

namespace {

// These three tables must follow the declaration order of their enums in permission.hpp:
// PermissionMode::Edits has the value 1 and so gives "edits". The lookups check no bounds, so a
// new enumerator needs its word at the same position here.
constexpr std::array<std::string_view, 3> kModeWords = {"ask", "edits", "auto"};
constexpr std::array<std::string_view, 5> kCategoryWords = {"files", "command", "remote", "cloud",
                                                            "other"};
constexpr std::array<std::string_view, 4> kRiskWords = {"low", "medium", "high", "critical"};

base::OrderedJson string_array(const std::vector<std::string>& items) {
  base::OrderedJson out = base::OrderedJson::array();
  for (const std::string& item : items) out.push_back(item);
  return out;
}

}  // namespace

std::string_view permission_mode_word(PermissionMode mode) {
  return kModeWords[static_cast<std::size_t>(mode)];
}

std::string_view permission_category_word(PermissionCategory category) {
  return kCategoryWords[static_cast<std::size_t>(category)];
}

std::string_view risk_level_word(RiskLevel risk) {
  return kRiskWords[static_cast<std::size_t>(risk)];
}

base::OrderedJson permission_request_to_json(const PermissionRequest& r) {
  base::OrderedJson out = base::OrderedJson::object();
  out["category"] = std::string(permission_category_word(r.category));
  out["risk"] = std::string(risk_level_word(r.risk));
  out["cwd"] = r.cwd;
  out["targets"] = string_array(r.targets);
  // The key is left out when there is no command, while an empty targets or networkHosts list is
  // still written as an array.
  if (r.command) out["command"] = *r.command;
  out["networkHosts"] = string_array(r.network_hosts);
  out["changesFiles"] = r.changes_files;
  out["usesNetwork"] = r.uses_network;
  out["dataLeavesDevice"] = r.data_leaves_device;
  out["reversible"] = r.reversible;
  out["destructive"] = r.destructive;
  out["requiresElevation"] = r.requires_elevation;
  out["canGrantSession"] = r.can_grant_session;
  out["canGrantPermanent"] = r.can_grant_permanent;
  return out;
}

void serialize_permission_request(const PermissionRequest& request, std::string& out) {
  out += base::to_compact(permission_request_to_json(request));
}

}  // namespace orvik::agent::common
