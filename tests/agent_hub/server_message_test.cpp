// Every server message as literal JSON.
#include "agent/hub/server_message.hpp"

#include <gtest/gtest.h>

namespace orvik::agent::hub {
namespace {

using common::PermissionMode;

// Sets only the fields that differ from their defaults. The ones left out (network hosts, network
// use, data leaving the device, destructive, elevation) still appear in the JSON, as an empty list
// or false, so kImpact spells them out.
common::PermissionRequest impact() {
  return {.category = common::PermissionCategory::Files,
          .risk = common::RiskLevel::Medium,
          .cwd = "/w",
          .targets = {"/w/a.txt"},
          .changes_files = true,
          .reversible = true,
          .can_grant_session = true,
          .can_grant_permanent = true};
}

// The exact text impact() must serialize to, in key order, since the comparison is on strings. It
// carries its own braces, so cases splice it in right after "impact": and go on with a comma or a
// closing brace. A change to impact() needs the same change here.
constexpr const char* kImpact =
    R"({"category":"files","risk":"medium","cwd":"/w","targets":["/w/a.txt"],"networkHosts":[],)"
    R"("changesFiles":true,"usesNetwork":false,"dataLeavesDevice":false,"reversible":true,)"
    R"("destructive":false,"requiresElevation":false,"canGrantSession":true,)"
    R"("canGrantPermanent":true})";

// A failed serialization is recorded here and yields an empty string, so the caller's comparison
// fails as well and the empty result is never dereferenced.
std::string serialized(const ServerMessage& m) {
  auto text = serialize_server_message(m);
  EXPECT_TRUE(text.has_value());
  return text ? *text : "";
}

TEST(ServerMessageTest, EveryAlternativeAsLiteralJson) {
  const HubSessionInfo info{"s1", "/w", "m", "Città", "2025-01-01T00:00:00.000Z", true, 2};
  // Both scopes are given, so sessionScope and persistentScope are expected. The perm_2 case
  // passes nullopt for both, and its JSON ends right after the impact object.
  const PermissionPrompt prompt{"perm_1", "write_file", "Write a.txt",
                                impact(), "/w/a.txt",   "write_file"};
  const std::pair<ServerMessage, std::string> cases[] = {
      {ReadyMessage{"default", "/w", {}},
       R"({"type":"ready","protocolVersion":4,"model":"default","cwd":"/w","sessions":[]})"},
      {ReadyMessage{
           "default", "/w", {info, {"s2", "/v", "m", std::nullopt, std::nullopt, false, 0}}},
       R"({"type":"ready","protocolVersion":4,"model":"default","cwd":"/w","sessions":[)"
       R"({"sessionId":"s1","cwd":"/w","model":"m","title":"Città",)"
       R"("updatedAt":"2025-01-01T00:00:00.000Z","running":true,"waiting":2},)"
       R"({"sessionId":"s2","cwd":"/v","model":"m","running":false,"waiting":0}]})"},
      {SessionOpenedMessage{.session_id = "s1", .cwd = "/w", .model = "m"},
       R"({"type":"session_opened","sessionId":"s1","cwd":"/w","model":"m",)"
       R"("permissionMode":"ask","messages":[],"running":false,"permissions":[],"canUndo":false})"},
      {SessionOpenedMessage{.request_id = "",
                            .session_id = "s1",
                            .cwd = "/w",
                            .model = "m",
                            .permission_mode = PermissionMode::Edits,
                            .title = "T",
                            .messages = {{.role = common::ChatRole::User, .content = "hi"}},
                            .running = true,
                            .partial = PartialReply{"r", ""},
                            .permissions = {prompt},
                            .can_undo = true},
       std::string(R"({"type":"session_opened","requestId":"","sessionId":"s1","cwd":"/w",)"
                   R"("model":"m","permissionMode":"edits","title":"T","messages":[)"
                   R"({"role":"user","content":"hi"}],"running":true,)"
                   R"("partial":{"reasoning":"r","text":""},"permissions":[{"id":"perm_1",)"
                   R"("tool":"write_file","description":"Write a.txt","impact":)") +
           kImpact +
           R"(,"sessionScope":"/w/a.txt","persistentScope":"write_file"}],"canUndo":true})"},
      {SessionStateMessage{info},
       R"({"type":"session_state","session":{"sessionId":"s1","cwd":"/w","model":"m",)"
       R"("title":"Città","updatedAt":"2025-01-01T00:00:00.000Z","running":true,"waiting":2}})"},
      {SessionClosedMessage{"s1"}, R"({"type":"session_closed","sessionId":"s1"})"},
      {EventMessage{"s1", common::TurnEndEvent{true, std::nullopt, std::nullopt}},
       R"({"type":"event","sessionId":"s1","event":{"type":"turn_end","aborted":true}})"},
      {PermissionRequestMessage{"s1", prompt},
       std::string(R"({"type":"permission_request","sessionId":"s1","id":"perm_1",)"
                   R"("tool":"write_file","description":"Write a.txt","impact":)") +
           kImpact + R"(,"sessionScope":"/w/a.txt","persistentScope":"write_file"})"},
      {PermissionRequestMessage{"s1",
                                {"perm_2", "bash", "d", impact(), std::nullopt, std::nullopt}},
       std::string(R"({"type":"permission_request","sessionId":"s1","id":"perm_2","tool":"bash",)"
                   R"("description":"d","impact":)") +
           kImpact + "}"},
      {PermissionClosedMessage{"s1", "perm_1"},
       R"({"type":"permission_closed","sessionId":"s1","id":"perm_1"})"},
      {PermissionModeMessage{"s1", PermissionMode::Auto},
       R"({"type":"permission_mode","sessionId":"s1","mode":"auto"})"},
      {ModelMessage{"s1", "big", std::nullopt},
       R"({"type":"model","sessionId":"s1","model":"big"})"},
      {ModelMessage{"s1", "big", "unknown model"},
       R"({"type":"model","sessionId":"s1","model":"big","error":"unknown model"})"},
      {PermissionsRevokedMessage{"s1", 3, PermissionMode::Ask},
       R"({"type":"permissions_revoked","sessionId":"s1","revoked":3,"mode":"ask"})"},
      {UndoStateMessage{"s1", true}, R"({"type":"undo_state","sessionId":"s1","available":true})"},
      {UndoResultMessage{"s1", true, "/w/a.txt", "Ripristinato /w/a.txt", false},
       R"({"type":"undo_result","sessionId":"s1","ok":true,"path":"/w/a.txt",)"
       R"("message":"Ripristinato /w/a.txt","available":false})"},
      {UndoResultMessage{"s1", false, std::nullopt, "x", false},
       R"({"type":"undo_result","sessionId":"s1","ok":false,"message":"x","available":false})"},
      {ErrorMessage{std::nullopt, std::nullopt, "bad"}, R"({"type":"error","message":"bad"})"},
      {ErrorMessage{"s1", "r1", "esc \x1b"},
       R"({"type":"error","sessionId":"s1","requestId":"r1","message":"esc \u001b"})"},
  };
  // The expected text doubles as the trace, so a failure shows which of the unnamed cases it
  // belongs to.
  for (const auto& [message, expected] : cases) {
    SCOPED_TRACE(expected);
    // Compared as strings and not as parsed JSON, so a changed key order or an added space fails
    // too.
    EXPECT_EQ(serialized(message), expected);
  }
}

}  // namespace
}  // namespace orvik::agent::hub
