// Finding one member's text in a call's body without a document, and text-read parameters
// following the command layer's rules for missing, null and malformed values.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "commands/argument_text.hpp"
#include "commands/command_rows.hpp"

namespace orvik::commands {
namespace {

struct MemberCase {
  std::string body;
  std::string key;
  std::optional<std::string> text;  // nothing: no such member
  std::size_t line = 1;
  std::size_t column = 1;
};

TEST(ArgumentTextTest, FindsTopLevelMembersWithTheirPositions) {
  const MemberCase cases[] = {
      {R"({"a":1,"content":[1,2,3]})", "content", "[1,2,3]", 1, 18},
      {R"({"content":[],"a":"x"})", "a", R"("x")", 1, 19},
      {"{\n  \"a\": \"}\",\n  \"content\" :\t[0, 255]\n}", "content", "[0, 255]", 3, 15},
      // Strings holding quotes, brackets and backslashes do not end or open anything.
      {R"({"s":"a\"],{\\","content":true})", "content", "true", 1, 27},
      {R"({"s":"\\\\","content":null})", "content", "null", 1, 23},
      // A member of the same name inside another value is not the body's own.
      {R"({"inner":{"content":1},"x":[{"content":2}]})", "content", std::nullopt},
      {R"({"inner":{"content":1},"content":-2.5e3})", "content", "-2.5e3", 1, 34},
      // Keys are matched by what their escapes stand for.
      {R"({"\u0063ontent":[7]})", "content", "[7]", 1, 17},
      {R"({"cont\"ent":[7]})", "content", std::nullopt},
      // Bodies that are not objects have no members.
      {R"([{"content":1}])", "content", std::nullopt},
      {R"("content")", "content", std::nullopt},
      {"{}", "content", std::nullopt},
      {"  {  }  ", "content", std::nullopt},
  };
  for (const MemberCase& c : cases) {
    auto found = find_member_text(c.body, c.key);
    ASSERT_EQ(found.has_value(), c.text.has_value()) << c.body;
    if (!found) continue;
    EXPECT_EQ(found->text, *c.text) << c.body;
    EXPECT_EQ(found->line, c.line) << c.body;
    EXPECT_EQ(found->column, c.column) << c.body;
  }
}

// A reader that shows what it was given, and refuses "bad".
tl::expected<std::string, std::string> echo(const ArgumentText& arg) {
  if (arg.text == R"("bad")") return tl::unexpected(std::string("refused"));
  return std::string(arg.text) + "@" + std::to_string(arg.line) + ":" + std::to_string(arg.column);
}

TEST(ArgumentTextTest, TextParametersKeepTheRulesOfKeyedOnes) {
  auto required = text_key<std::string>("content", echo);
  auto optional = opt_text_key<std::string>("content", echo);
  EXPECT_EQ(required.info(), key<std::string>("content").info());
  EXPECT_EQ(optional.info(), opt<std::string>("content").info());

  EXPECT_EQ(required.extract_from_text(R"({"content":[1]})", "cmd").value(), "[1]@1:12");
  EXPECT_EQ(required.extract_from_text("{}", "cmd").error(),
            "invalid args `content` for command `cmd`: command cmd missing required key content");
  EXPECT_EQ(required.extract_from_text(R"({"content":"bad"})", "cmd").error(),
            "invalid args `content` for command `cmd`: refused");
  // Null reaches a required parameter's reader, which decides how to refuse it.
  EXPECT_EQ(required.extract_from_text(R"({"content":null})", "cmd").value(), "null@1:12");

  EXPECT_EQ(optional.extract_from_text("{}", "cmd").value(), std::nullopt);
  EXPECT_EQ(optional.extract_from_text(R"({"content":null})", "cmd").value(), std::nullopt);
  EXPECT_EQ(optional.extract_from_text(R"({"content":"x"})", "cmd").value(), R"("x"@1:12)");
}

}  // namespace
}  // namespace orvik::commands
