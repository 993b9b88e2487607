/*
 * Runs check_tool_arguments over a table of schema and argument texts and compares the complete
 * result, so the wording, the order and the "; " separator of the messages are all fixed here.
 * Each row is parsed just before its call, and a row without a schema passes a null pointer. An
 * empty optional stands for accepted arguments. Changing a message or the order of the checks
 * means changing the rows that spell it out.
 */
#include "agent/engine/tool_validation.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace orvik::agent::engine {
namespace {

using base::Json;

struct ValidationCase {
  const char* schema;  // nullptr: the tool has no schema
  const char* args;
  // The whole text, with several complaints joined by "; "; nullopt means the arguments pass.
  std::optional<std::string> expected;
};

// Missing members come first in the order of "required" (b, then a, with the non-string 3
// skipped), then property errors by name (y before z, though the schema lists z first). A wrong
// type hides the enum check of the same value. 3.0 counts as an integer, yet 1.0 does not match an
// enum of 1 and 2. Lengths count characters, not bytes: two four-byte characters pass minLength 2
// and fail 3.
TEST(ToolValidation, MessagesTable) {
  const ValidationCase cases[] = {
      {nullptr, "[]", "arguments must be an object"},
      {nullptr, R"("x")", "arguments must be an object"},
      {nullptr, "null", "arguments must be an object"},
      {R"({"type":"object"})", "5", "arguments must be an object"},
      {nullptr, "{}", std::nullopt},
      {"{}", R"({"a":1})", std::nullopt},
      {"true", R"({"a":1})", std::nullopt},
      {R"({"required":["path"]})", "{}", "arguments must have required property 'path'"},
      {R"({"required":["b","a",3],"properties":{"z":{"type":"string"},"y":{"type":"string"}}})",
       R"({"z":1,"y":2})",
       "arguments must have required property 'b'; arguments must have required property 'a'; "
       "arguments/y must be string; arguments/z must be string"},
      {R"({"properties":{"n":{"type":"integer"}}})", R"({"n":3.0})", std::nullopt},
      {R"({"properties":{"n":{"type":"integer"}}})", R"({"n":3.5})", "arguments/n must be integer"},
      {R"({"properties":{"n":{"type":["string","null",7]}}})", R"({"n":5})",
       "arguments/n must be string,null"},
      {R"({"properties":{"n":{"type":[7]}}})", R"({"n":5})", std::nullopt},
      {R"({"properties":{"n":{"type":"whatever"}}})", R"({"n":5})", std::nullopt},
      {R"({"properties":{"n":{"type":"string","enum":[1]}}})", R"({"n":5})",
       "arguments/n must be string"},
      {R"({"properties":{"n":{"enum":[1,2]}}})", R"({"n":1.0})",
       "arguments/n must be equal to one of the allowed values"},
      {R"({"properties":{"n":{"enum":[1,2]}}})", R"({"n":2})", std::nullopt},
      {R"({"properties":{"n":{"enum":[]}}})", R"({"n":null})",
       "arguments/n must be equal to one of the allowed values"},
      {R"({"properties":{"n":{"const":null}}})", R"({"n":0})",
       "arguments/n must be equal to constant"},
      {R"({"properties":{"n":{"const":{"a":[1]}}}})", R"({"n":{"a":[1]}})", std::nullopt},
      {R"({"properties":{"n":{"minimum":0.5}}})", R"({"n":0})", "arguments/n must be >= 0.5"},
      {R"({"properties":{"n":{"maximum":10}}})", R"({"n":10})", std::nullopt},
      {R"({"properties":{"n":{"maximum":10}}})", R"({"n":10.5})", "arguments/n must be <= 10"},
      {R"({"properties":{"s":{"minLength":2}}})", "{\"s\":\"\xF0\x9F\x98\x80\xF0\x9F\x98\x80\"}",
       std::nullopt},
      {R"({"properties":{"s":{"minLength":3}}})", "{\"s\":\"\xF0\x9F\x98\x80\xF0\x9F\x98\x80\"}",
       "arguments/s must NOT have fewer than 3 characters"},
      {R"({"properties":{"s":{"maxLength":0}}})", R"({"s":"a"})",
       "arguments/s must NOT have more than 0 characters"},
      {R"({"properties":{"s":{"minLength":2.0,"maxLength":-1}}})", R"({"s":""})", std::nullopt},
      {R"({"properties":{"a":{}},"additionalProperties":false})", R"({"a":1,"b":2,"c":3})",
       "arguments must NOT have additional properties"},
      {R"({"additionalProperties":false})", R"({"a":1})",
       "arguments must NOT have additional properties"},
      {R"({"additionalProperties":{}})", R"({"a":1})", std::nullopt},
      {R"({"properties":{"l":{"items":[{"type":"string"}]}}})", R"({"l":[1]})", std::nullopt},
      {R"({"properties":{"l":{"items":{"type":"string"}}}})", R"({"l":["a","b",3]})",
       "arguments/l/2 must be string"},
      {R"({"properties":{"a/b":{"type":"string"}}})", R"({"a/b":1})",
       "arguments/a/b must be string"},
      {R"({"properties":{"o":{"type":"object","required":["x"]}}})", R"({"o":[]})",
       "arguments/o must be object"},
      {R"({"properties":{"o":{"properties":{"p":{"type":"boolean"}}}}})", R"({"o":{"p":1}})",
       "arguments/o/p must be boolean"},
  };
  for (const auto& c : cases) {
    const Json args = Json::parse(c.args);
    // Owns the parsed schema for this round, so the raw pointer handed to the check stays valid
    // during the call.
    std::optional<Json> schema;
    if (c.schema) schema = Json::parse(c.schema);
    // Having no schema still leaves the object check in force: "[]" is refused and "{}" passes.
    // The rows have no names, so a failure prints both texts.
    EXPECT_EQ(check_tool_arguments(schema ? &*schema : nullptr, args), c.expected)
        << (c.schema ? c.schema : "(none)") << " / " << c.args;
  }
}

}  // namespace
}  // namespace orvik::agent::engine
