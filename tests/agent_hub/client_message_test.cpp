// Decoding client messages: defaults, the two lenient readers and the failure texts.
#include "agent/hub/client_message.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"

namespace orvik::agent::hub {
namespace {

using common::PermissionDecision;
using common::PermissionMode;

// Parses real text instead of building values by hand, because the failure texts depend on the
// type the parser gives a number: `5.0` must arrive as a floating point and `-3` as an integer.
tl::expected<ClientMessage, std::string> decode(const char* text) {
  return deserialize_client_message(base::Json::parse(text));
}

TEST(ClientMessageTest, DecodesEveryAlternativeWithDefaults) {
  // Keys that a message does not use are skipped whatever their type, such as the numeric
  // sessionId of open_session or the array in set_auth. Names are case sensitive, so `Text` does
  // not disturb `text`. For an optional field null equals absent, as with `id`, but an empty
  // string is kept, as with `cwd`. A prompt without text decodes to an empty one.
  const std::pair<const char*, ClientMessage> cases[] = {
      {R"({"type":"open_session"})", OpenSessionMessage{}},
      {R"({"type":"open_session","id":null,"cwd":"","requestId":"r","model":"m","sessionId":5})",
       OpenSessionMessage{"r", std::nullopt, "", "m"}},
      {R"({"type":"forget_session","sessionId":"s"})", ForgetSessionMessage{"s"}},
      {R"({"type":"prompt","sessionId":"s"})", PromptMessage{"s", ""}},
      {R"({"type":"prompt","sessionId":"s","text":"ciao","Text":7,"x":[{"y":null}]})",
       PromptMessage{"s", "ciao"}},
      {R"({"type":"permission","sessionId":"s","id":"perm_1","allow":"session"})",
       PermissionMessage{"s", "perm_1", PermissionDecision::Session}},
      {R"({"type":"abort","sessionId":"s"})", AbortMessage{"s"}},
      {R"({"type":"set_permission_mode","sessionId":"s","mode":"edits"})",
       SetPermissionModeMessage{"s", PermissionMode::Edits}},
      {R"({"type":"set_model","model":"big","sessionId":"s"})", SetModelMessage{"s", "big"}},
      {R"({"type":"revoke_permissions","sessionId":"s"})", RevokePermissionsMessage{"s"}},
      {R"({"type":"undo_last_change","sessionId":"s"})", UndoLastChangeMessage{"s"}},
      {R"({"type":"set_auth","apiKey":"k","sessionId":[1]})", SetAuthMessage{"k"}},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    auto m = decode(text);
    // Fatal, because the next line dereferences the result; the first row that fails to decode
    // therefore ends the whole table.
    ASSERT_TRUE(m.has_value()) << m.error();
    // Variant equality compares the alternative before the fields, so an AbortMessage with "s"
    // does not pass for a ForgetSessionMessage with "s".
    EXPECT_EQ(*m, expected);
  }
}

TEST(ClientMessageTest, AllowAndModeAreReadLeniently) {
  // Just three values grant anything: the boolean true and the exact strings "session" and
  // "always". Everything else falls to Deny without an error, including near misses such as
  // "Always", the string "true" and the number 1, so a garbled answer cannot turn into a
  // permission.
  const std::pair<const char*, PermissionDecision> allow[] = {
      {"true", PermissionDecision::Once},
      {"false", PermissionDecision::Deny},
      {R"("session")", PermissionDecision::Session},
      {R"("always")", PermissionDecision::Always},
      {R"("Always")", PermissionDecision::Deny},
      {R"("true")", PermissionDecision::Deny},
      {R"("once")", PermissionDecision::Deny},
      {R"("")", PermissionDecision::Deny},
      {"1", PermissionDecision::Deny},
      {"null", PermissionDecision::Deny},
      {"[]", PermissionDecision::Deny},
      {"{}", PermissionDecision::Deny}};
  for (const auto& [value, decision] : allow) {
    EXPECT_EQ(read_permission_decision(base::Json::parse(value)), decision) << value;
  }
  // The fallback is Ask, which makes "ask" itself indistinguishable from an unknown word. Letter
  // case matters here too: "EDITS" does not select Edits.
  const std::pair<const char*, PermissionMode> modes[] = {
      {R"("edits")", PermissionMode::Edits}, {R"("auto")", PermissionMode::Auto},
      {R"("EDITS")", PermissionMode::Ask},   {R"("ask")", PermissionMode::Ask},
      {R"("")", PermissionMode::Ask},        {"2", PermissionMode::Ask},
      {"null", PermissionMode::Ask},         {"{}", PermissionMode::Ask}};
  for (const auto& [value, mode] : modes) {
    EXPECT_EQ(read_permission_mode(base::Json::parse(value)), mode) << value;
  }
  // Neither `allow` nor `id` is present, yet the message decodes: an absent decision counts as a
  // refusal, just like an unreadable one.
  auto missing = decode(R"({"type":"permission","sessionId":"s"})");
  ASSERT_TRUE(missing.has_value());
  // std::get throws if the decoder chose another alternative, so this line also checks the message
  // type.
  EXPECT_EQ(std::get<PermissionMessage>(*missing).allow, PermissionDecision::Deny);
  auto no_mode = decode(R"({"type":"set_permission_mode","sessionId":"s"})");
  ASSERT_TRUE(no_mode.has_value());
  // A missing mode ends at the same value as an unreadable one, so a client cannot loosen the mode
  // by leaving the field out.
  EXPECT_EQ(std::get<SetPermissionModeMessage>(*no_mode).mode, PermissionMode::Ask);
}

TEST(ClientMessageTest, FailureTexts) {
  // Plain string fields are strict, unlike `allow` and `mode`: null is an error for `text`. Floats
  // keep a fraction even when whole, so 5.0 stays `5.0` and 1e16 is written with all 17 digits and
  // `.0`. With two bad fields `cwd` wins over `model`, and `id` over `sessionId`, regardless of
  // their order in the text. A `type` that is absent, of the wrong kind or unknown gives three
  // different messages, and the last one lists the variants in a fixed order, so adding a message
  // type means changing that text.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"type":"prompt","sessionId":"s","text":null})", "invalid type: null, expected a string"},
      {R"({"type":"set_model","sessionId":"s","model":7})",
       "invalid type: integer `7`, expected a string"},
      {R"({"type":"open_session","requestId":-3})",
       "invalid type: integer `-3`, expected a string"},
      {R"({"type":"set_auth","apiKey":[1,2]})", "invalid type: sequence, expected a string"},
      {R"({"type":"open_session","cwd":{"a":1}})", "invalid type: map, expected a string"},
      {R"({"type":"prompt","sessionId":"s","text":5.0})",
       "invalid type: floating point `5.0`, expected a string"},
      {R"({"type":"prompt","sessionId":"s","text":0.1})",
       "invalid type: floating point `0.1`, expected a string"},
      // plain decimals at any size, never an exponent
      {R"({"type":"prompt","sessionId":"s","text":1e16})",
       "invalid type: floating point `10000000000000000.0`, expected a string"},
      {R"({"type":"prompt","sessionId":"s","text":-2.5e20})",
       "invalid type: floating point `-250000000000000000000.0`, expected a string"},
      {R"({"type":"prompt","sessionId":"s","text":1e-7})",
       "invalid type: floating point `0.0000001`, expected a string"},
      {R"({"type":"prompt","sessionId":"s","text":false})",
       "invalid type: boolean `false`, expected a string"},
      // The key that sorts first in byte order is reported.
      {R"({"type":"open_session","model":5,"cwd":true})",
       "invalid type: boolean `true`, expected a string"},
      {R"({"type":"permission","sessionId":1,"id":2})",
       "invalid type: integer `2`, expected a string"},
      {R"({"sessionId":"s"})", "missing field `type`"},
      {R"({"type":3})", "invalid type: integer `3`, expected variant identifier"},
      {R"({"type":null})", "invalid type: null, expected variant identifier"},
      {R"({"type":"Prompt"})",
       "unknown variant `Prompt`, expected one of `open_session`, `forget_session`, `prompt`, "
       "`permission`, `abort`, `set_permission_mode`, `set_model`, `revoke_permissions`, "
       "`undo_last_change`, `set_auth`"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    auto m = decode(text);
    // Checked fatally because error() may only be read when there is no value.
    ASSERT_FALSE(m.has_value());
    // The left side is a std::string, so the contents are compared and not the pointers, and the
    // whole text has to match, punctuation included.
    EXPECT_EQ(m.error(), error);
  }
}

}  // namespace
}  // namespace orvik::agent::hub
