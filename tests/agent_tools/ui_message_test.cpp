/*
 * Feeds JSON chunks one at a time to a UiMessageBuilder and compares the message it accumulates,
 * and the error texts it returns, with expected JSON. apply_all turns the chunk texts into apply
 * calls and gathers one string per chunk, so a test can tell at which position a sequence failed.
 * The builder keeps its state between calls: the order of the chunks matters, and later checks in
 * a test build on the parts that earlier ones left behind.
 */
#include "agent/tools/ui_message.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "../support/json_text.hpp"
#include "base/json.hpp"

namespace orvik::agent::tools {
namespace {

using base::Json;

using test_support::parse;

// Applies every chunk (JSON text) and returns the failures, "" for a chunk that applied.
std::vector<std::string> apply_all(UiMessageBuilder& b, const std::vector<std::string>& chunks) {
  std::vector<std::string> out;
  for (const auto& c : chunks) {
    auto r = b.apply(parse(c));
    // error() is read only when the chunk failed. A failure does not stop the loop, so the chunks
    // after it still reach the builder.
    out.push_back(r ? "" : r.error());
  }
  return out;
}

TEST(UiMessage, NewMessageAndStartChunks) {
  UiMessageBuilder b;
  EXPECT_EQ(base::to_compact(b.message()), R"({"id":"","parts":[],"role":"assistant"})");
  // A null messageId leaves the id at 7, and 7 stays a number. Metadata merges one level deep: "a"
  // survives, "c" is added, but "b" is replaced whole, so {"x":1} becomes {"y":2} and not a mix of
  // both. The abort chunk leaves no trace in the message.
  apply_all(b, {R"({"type":"start","messageId":7,"messageMetadata":{"a":1,"b":{"x":1}}})",
                R"({"type":"start","messageId":null})",
                R"({"type":"finish","messageMetadata":{"b":{"y":2},"c":3}})", R"({"type":"abort"})",
                R"({"type":"start-step"})"});
  EXPECT_EQ(b.message(), parse(R"({"id":7,"role":"assistant","parts":[{"type":"step-start"}],
                                   "metadata":{"a":1,"b":{"y":2},"c":3}})"));
  // A chunk without a type takes the same path as an unknown type, with an empty name at the end
  // of the text.
  EXPECT_EQ(apply_all(b, {R"({"type":"nope"})", R"({"id":1})"}),
            (std::vector<std::string>{"Invalid UI message chunk type: nope",
                                      "Invalid UI message chunk type: "}));
  // A carried message with parts that are not an array gets a fresh array.
  const Json carried = parse(R"({"id":"m","parts":5,"extra":true})");
  // Keys the builder does not handle, here "extra", survive, and a role missing from the carried
  // message is not filled in.
  UiMessageBuilder c(&carried);
  apply_all(c, {R"({"type":"start-step"})"});
  EXPECT_EQ(c.message(), parse(R"({"id":"m","parts":[{"type":"step-start"}],"extra":true})"));
}

TEST(UiMessage, TextAndReasoningFollowTheirIds) {
  UiMessageBuilder b;
  // Ids point at the part opened last. The second text-start with "t" opens a new part, so " a "
  // goes there and "old" stays as it was. Reasoning ids are kept apart from text ids: the later
  // text-delta for "t" still finds the text part. text-end closes the id, which makes the delta at
  // index 7 fail, and finish-step forgets the open reasoning, which makes index 9 fail.
  const auto failures = apply_all(
      b, {R"({"type":"text-start","id":"t"})", R"({"type":"text-delta","id":"t","delta":"old"})",
          R"({"type":"text-start","id":"t"})", R"({"type":"text-delta","id":"t","delta":" a "})",
          R"({"type":"reasoning-start","id":"t"})",
          R"({"type":"text-delta","id":"t","providerMetadata":{"p":1}})",
          R"({"type":"text-end","id":"t"})", R"({"type":"text-delta","id":"t","delta":"x"})",
          R"({"type":"finish-step"})", R"({"type":"reasoning-end","id":"t"})"});
  EXPECT_EQ(failures, (std::vector<std::string>{
                          "", "", "", "", "", "", "",
                          "Received text-delta for missing text part with ID \"t\".", "",
                          "Received reasoning-end for missing reasoning part with ID \"t\"."}));
  // Parts that were not ended keep "streaming", even after finish-step. The delta that carried
  // only providerMetadata changed no text.
  EXPECT_EQ(b.message()["parts"], parse(R"([{"type":"text","text":"old","state":"streaming"},
                      {"type":"text","text":" a ","state":"done","providerMetadata":{"p":1}},
                      {"type":"reasoning","text":"","state":"streaming"}])"));
  apply_all(b, {R"({"type":"text-start","id":"u"})", R"({"type":"text-start","id":"v"})",
                R"({"type":"text-delta","id":"v","delta":"b"})"});
  // Text parts are joined with one newline and the reasoning part is skipped. The part "u" is
  // empty but still counts: "old", " a ", "" and "b" give two newlines in a row before "b".
  EXPECT_EQ(message_text(b), "old\n a \n\nb");
  UiMessageBuilder w;
  apply_all(
      w, {R"({"type":"text-start","id":"1"})", R"({"type":"text-delta","id":"1","delta":" word "})",
          R"({"type":"reasoning-start","id":"2"})", R"({"type":"text-start","id":"3"})"});
  // The join gives " word " plus a newline for the empty third part; the outer white space is then
  // trimmed, while inner spaces stay, as in the check above.
  EXPECT_EQ(message_text(w), "word");
}

TEST(UiMessage, ToolCallsThroughTheirStates) {
  UiMessageBuilder b;
  const auto failures = apply_all(
      b, {R"({"type":"tool-input-start","toolCallId":"c","toolName":"search","title":"T"})",
          R"({"type":"tool-input-delta","toolCallId":"c","inputTextDelta":"{\"q\":"})",
          R"({"type":"tool-input-delta","toolCallId":"x","inputTextDelta":"1"})"});
  EXPECT_EQ(failures[2], "Received tool-input-delta for missing tool call with ID \"x\".");
  // The text so far is {"q": and does not parse, so the part has no "input" key yet.
  EXPECT_EQ(
      b.message()["parts"][0],
      parse(R"({"type":"tool-search","toolCallId":"c","state":"input-streaming","title":"T"})"));
  // The pieces now add up to {"q":1} with a space after it, which parses, so "input" appears
  // before the call is complete.
  apply_all(b, {R"({"type":"tool-input-delta","toolCallId":"c","inputTextDelta":"1} "})"});
  EXPECT_EQ(b.message()["parts"][0]["input"], parse(R"({"q":1})"));
  // One more character makes the gathered text invalid again. The earlier input has to go, or the
  // part would show a value that no longer matches the text.
  apply_all(b, {R"({"type":"tool-input-delta","toolCallId":"c","inputTextDelta":"x"})"});
  EXPECT_FALSE(b.message()["parts"][0].contains("input"));

  EXPECT_EQ(apply_all(b, {R"({"type":"tool-output-available","toolCallId":"none"})"})[0],
            "No tool invocation found for tool call ID \"none\".");
  apply_all(
      b, {R"({"type":"tool-input-available","toolCallId":"c","toolName":"search","input":{"q":2}})",
          R"({"type":"tool-approval-request","toolCallId":"c","approvalId":"ap"})"});
  // This is a copy, so the checks below read the part as it was at the approval request.
  const Json part = b.message()["parts"][0];
  EXPECT_TRUE(is_approval_requested(part));
  EXPECT_EQ(part["approval"], parse(R"({"id":"ap"})"));
  // The name of a static call is not stored in a field of its own; it is what follows "tool-" in
  // the type.
  EXPECT_EQ(tool_part_name(part), "search");
  apply_all(
      b, {R"({"type":"tool-output-available","toolCallId":"c","output":"r","preliminary":false})"});
  // The output is added to what the part already holds: title, input and approval stay, and a
  // false "preliminary" is stored rather than dropped.
  EXPECT_EQ(b.message()["parts"][0],
            parse(R"({"type":"tool-search","toolCallId":"c","state":"output-available","title":"T",
                      "input":{"q":2},"output":"r","preliminary":false,"approval":{"id":"ap"}})"));

  // A dynamic call with the id of a static one is a second part.
  apply_all(
      b, {R"({"type":"tool-input-available","toolCallId":"c","toolName":"dyn","dynamic":true})"});
  EXPECT_EQ(b.message()["parts"].size(), 2u);
  // A dynamic call gets its name from toolName, as its type does not contain it.
  EXPECT_EQ(tool_part_name(b.message()["parts"][1]), "dyn");

  // An input error for an unknown call appends a static part with the input as rawInput.
  apply_all(
      b,
      {R"({"type":"tool-input-error","toolCallId":"e","toolName":"t","input":"bad","errorText":"E"})",
       R"({"type":"tool-output-error","toolCallId":"e","errorText":"F"})"});
  // The second error replaces "E" with "F" in the same part and leaves rawInput alone.
  EXPECT_EQ(b.message()["parts"][2],
            parse(R"({"type":"tool-t","toolCallId":"e","state":"output-error","rawInput":"bad",
                      "errorText":"F"})"));
  // A denial is accepted although the call has already ended in an error; the state is simply
  // overwritten.
  apply_all(b, {R"({"type":"tool-output-denied","toolCallId":"e"})"});
  EXPECT_EQ(b.message()["parts"][2]["state"], "output-denied");
  // Without a toolName the result is empty text, and a type without the tool prefix comes back
  // whole.
  EXPECT_EQ(tool_part_name(parse(R"({"type":"dynamic-tool"})")), "");
  EXPECT_EQ(tool_part_name(parse(R"({"type":"file"})")), "file");
}

TEST(UiMessage, DataSourcesAndFiles) {
  UiMessageBuilder b;
  // Only a boolean true makes a data chunk transient and keeps it out of the message; the text
  // "true" is stored like other content. The ids 1 and 1.0 count as different, so the fourth chunk
  // adds a part, while the fifth finds the first one and its null data removes "data". For the
  // source, the null title and the unknown key "other" are left out.
  apply_all(b,
            {R"({"type":"data-x","id":1,"data":"a"})", R"({"type":"data-x","transient":true})",
             R"({"type":"data-x","transient":"true"})", R"({"type":"data-x","id":1.0,"data":"f"})",
             R"({"type":"data-x","id":1,"data":null})",
             R"({"type":"source-url","sourceId":"s","url":"u","title":null,"other":1})"});
  EXPECT_EQ(b.message()["parts"],
            parse(R"([{"type":"data-x","id":1},{"type":"data-x","transient":"true"},
                      {"type":"data-x","id":1.0,"data":"f"},
                      {"type":"source-url","sourceId":"s","url":"u"}])"));
}

}  // namespace
}  // namespace orvik::agent::tools
