/*
 * Covers reading a Tiptap document from JSON: the accepted shapes, the exact error texts and the
 * depth limit. The input is plain JSON text, and the results are either nodes with optional fields
 * or one message.
 */
#include "surfaces/tiptap.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "../support/json_text.hpp"
#include "base/json.hpp"

namespace orvik::surfaces {
namespace {

using base::Json;

using test_support::parse;

// A node may be an object or an array with its fields by position: type, content, text, marks,
// attrs. So ["text", null, "x", ...] is a text node without content. Unknown keys such as "extra"
// are skipped, and attrs keeps whatever JSON it is given, even the string "odd".
TEST(TiptapDocument, ReadsBothShapesAndTreatsNullAsAbsent) {
  auto doc = read_tiptap_document(parse(R"({"type":"doc","extra":1,"content":[
      {"type":"paragraph","content":null,"text":null,"marks":null,"attrs":null},
      {"type":"heading","attrs":"odd","content":[{"type":"text","text":"T","marks":[{"type":"bold"}]}]},
      ["text", null, "x", [["italic", {"a":1}]], [1]]]})"));
  ASSERT_TRUE(doc) << doc.error();
  ASSERT_EQ(doc->content.size(), 3u);
  const TiptapNode& p = doc->content[0];
  EXPECT_FALSE(p.content || p.text || p.marks || p.attrs);
  const TiptapNode& h = doc->content[1];
  ASSERT_TRUE(h.attrs);
  EXPECT_EQ(*h.attrs, "odd");
  EXPECT_EQ((*h.content)[0].marks->at(0).type, "bold");
  const TiptapNode& t = doc->content[2];
  EXPECT_EQ(t.type, "text");
  EXPECT_EQ(*t.text, "x");
  EXPECT_EQ(t.marks->at(0).type, "italic");
  EXPECT_EQ(*t.marks->at(0).attrs, parse(R"({"a":1})"));
  EXPECT_TRUE(read_tiptap_document(parse(R"(["doc", []])")).value().content.empty());
}

// Unlike a node's content, the document's own content may be neither missing nor null. The array
// form must have its full length: 5 for a node, 2 for a mark or a document.
TEST(TiptapDocument, ReadingStopsAtTheFirstFault) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"type":"doc"})", "missing field `content`"},
      {R"({"type":"doc","content":null})", "invalid type: null, expected a sequence"},
      {R"({"content":[]})", "missing field `type`"},
      {R"({"type":"doc","content":[{"type":"p","text":5}]})",
       "invalid type: integer `5`, expected a string"},
      {R"({"type":"doc","content":[{"type":"p","marks":{}}]})",
       "invalid type: map, expected a sequence"},
      {R"({"type":"doc","content":[{"type":"p","marks":[{"attrs":1}]}]})", "missing field `type`"},
      {R"({"type":"doc","content":[7]})", "invalid type: integer `7`, expected struct TiptapNode"},
      {R"({"type":"doc","content":[["p"]]})",
       "invalid length 1, expected struct TiptapNode with 5 elements"},
      {R"({"type":"doc","content":[{"type":"p","marks":[["b"]]}]})",
       "invalid length 1, expected struct TiptapMark with 2 elements"},
      {R"(["doc"])", "invalid length 1, expected struct TiptapDocument with 2 elements"},
      {R"("{\"type\":\"doc\",\"content\":[]}")",
       "invalid type: string \"{\\\"type\\\":\\\"doc\\\",\\\"content\\\":[]}\", expected struct "
       "TiptapDocument"},
      {"null", "invalid type: null, expected struct TiptapDocument"},
  };
  for (const auto& [input, message] : cases) {
    auto doc = read_tiptap_document(parse(input));
    // Stops before error() is read from a result that holds a document.
    ASSERT_FALSE(doc) << input;
    EXPECT_EQ(doc.error(), message) << input;
  }
}

TEST(TiptapDocument, ADeepTreeIsRefusedNotWalked) {
  std::string text = R"({"type":"doc","content":[)";
  // Opens one node more than kTiptapMaxDepth; the next loop closes as many, so the JSON is well
  // formed and depth is the sole reason to refuse it.
  for (int i = 0; i < kTiptapMaxDepth + 1; ++i) text += R"({"type":"x","content":[)";
  for (int i = 0; i < kTiptapMaxDepth + 1; ++i) text += "]}";
  text += "]}";
  // Deeper than the command layer's reader admits, so built directly.
  auto doc = read_tiptap_document(Json::parse(text));
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error(), "document nested deeper than 256 levels");
}

}  // namespace
}  // namespace orvik::surfaces
