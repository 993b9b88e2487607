// A member found in the body's text is the member of the body's document, also behind long
// values that are passed over in whole runs of bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.hpp"
#include "commands/argument_text.hpp"

namespace orvik::commands {
namespace {

using base::Json;

TEST(MemberTextTest, EveryMemberReadsAsInTheDocument) {
  // Values whose brackets and quotes fall at every place of a 16-byte run.
  const std::vector<std::string> values = {
      "[1,2,[3,[4]],{\"k\":\"]}\"},5]",
      "\"a string with ] and } and \\\" and \\\\\"",
      "{\"x\":[[],{}],\"y\":\"[{\"}",
      "[\"\\\\\",\"\\\"]\",[]]",
      "-12.5e3",
  };
  std::vector<std::string> bodies;
  for (int shift = 0; shift < 32; ++shift) {
    const std::string pad = "[" + std::string(static_cast<std::size_t>(shift), '7') + "]";
    for (const std::string& value : values) {
      bodies.push_back("{\"pad\":" + pad + ",\"a\":" + value + ",\"b\":[" + pad + "," + value +
                       "]}");
      bodies.push_back("{\"a\":[" + value + "," + value + "],\n \"pad\" : " + pad +
                       " , \"b\":" + value + ",\"a\":" + value + "}");
    }
  }
  for (const std::string& body : bodies) {
    auto document = base::parse_json(body);
    ASSERT_TRUE(document) << body << ": " << document.error();
    for (const char* key : {"a", "b", "pad", "missing"}) {
      auto found = find_member_text(body, key);
      ASSERT_EQ(found.has_value(), document->contains(key)) << body << " " << key;
      if (!found) continue;
      auto value = base::parse_json(found->text);
      ASSERT_TRUE(value) << body << " " << key << ": " << found->text;
      EXPECT_EQ(*value, (*document)[key]) << body << " " << key;
    }
  }
}

}  // namespace
}  // namespace orvik::commands
