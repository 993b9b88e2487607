/*
 * Checks the compact and pretty JSON writers, the strict comparison and the texts of parse errors.
 * Values are parsed or built in place, written out, and compared with literal bytes or through
 * json_equal_strict after a second parse. The tests share no state and need no order.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/json_reader.hpp"

namespace {

using orvik::base::Json;
using orvik::base::json_equal_strict;
using orvik::base::OrderedJson;
using orvik::base::parse_json;
using orvik::base::to_compact;
using orvik::base::to_pretty;

TEST(JsonWriter, CompactAndPrettyForms) {
  // Json writes its keys sorted, so b, a, c comes out as a, b, c. The number 5.0 keeps its
  // fraction; written as 5 it would come back as an integer, which strict equality tells apart.
  const Json value =
      parse_json(R"({"b": [1, -2, 1.5, 5.0, {}, []], "a": "é\"\\\n\u0001/", "c": null})").value();
  EXPECT_EQ(to_compact(value),
            "{\"a\":\"é\\\"\\\\\\n\\u0001/\",\"b\":[1,-2,1.5,5.0,{},[]],\"c\":null}");
  EXPECT_EQ(to_pretty(value),
            "{\n"
            "  \"a\": \"é\\\"\\\\\\n\\u0001/\",\n"
            "  \"b\": [\n"
            "    1,\n"
            "    -2,\n"
            "    1.5,\n"
            "    5.0,\n"
            "    {},\n"
            "    []\n"
            "  ],\n"
            "  \"c\": null\n"
            "}");
  // Unlike Json, this type keeps the order of insertion, so z stays before a.
  OrderedJson ordered;
  ordered["z"] = 1;
  ordered["a"] = true;
  EXPECT_EQ(to_compact(ordered), "{\"z\":1,\"a\":true}");
  EXPECT_EQ(to_pretty(ordered), "{\n  \"z\": 1,\n  \"a\": true\n}");
}

TEST(JsonWriter, InvalidUtf8IsReplaced) {
  // The literals are split because a hex escape takes every hex digit after it, and b is one. The
  // stray byte and the cut-off sequence at the end each become one U+FFFD.
  EXPECT_EQ(to_compact(Json("a\xff"
                            "b\xc3")),
            "\"a\xef\xbf\xbd"
            "b\xef\xbf\xbd\"");
  // An encoded surrogate counts as three bad bytes, hence three replacements.
  EXPECT_EQ(to_pretty(Json::array({"\xed\xa0\x80"})),
            "[\n  \"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"\n]");
}

TEST(JsonWriter, RoundTripThroughTheReader) {
  // The integers are the ends of the 64-bit ranges; a detour through double would turn the second
  // into 18446744073709551616.
  const std::string text =
      R"({"a":[-9223372036854775808,18446744073709551615,0.1,1e-7,true,false,null],)"
      R"("b":{"k":"\ud83d\ude00 x"},"c":""})";
  auto node = orvik::base::json::parse(text);
  ASSERT_TRUE(node) << node.error();
  const Json first = node->to_json();
  const Json again = parse_json(to_compact(first)).value();
  EXPECT_TRUE(json_equal_strict(first, again));
  EXPECT_TRUE(json_equal_strict(first, Json::parse(text)));
  EXPECT_EQ(first["b"]["k"], "\xf0\x9f\x98\x80 x");
  EXPECT_EQ(to_compact(again), to_compact(first));
}

TEST(JsonWriter, StrictEquality) {
  struct Case {
    Json a, b;
    bool equal;
  };
  // Signed and unsigned integers compare by value, but an integer never equals a float. The pair
  // -1 and UINT64_MAX has the same 64 bits, so a plain cast would wrongly match them.
  const std::vector<Case> cases = {
      {Json(1), Json(1.0), false},
      {Json(std::int64_t{1}), Json(std::uint64_t{1}), true},
      {Json(std::int64_t{-1}), Json(UINT64_MAX), false},
      {Json(1.5), Json(1.5), true},
      {Json("1"), Json(1), false},
      {Json::array({1, Json::object({{"a", 1}})}), Json::array({1, Json::object({{"a", 1.0}})}),
       false},
      {Json::array({1, Json::object({{"a", 1u}})}), Json::array({1, Json::object({{"a", 1}})}),
       true},
      {Json::object({{"a", nullptr}}), Json::object({{"b", nullptr}}), false},
      {Json::array(), Json::object(), false},
      {Json(), Json(), true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(json_equal_strict(cases[i].a, cases[i].b), cases[i].equal) << "case " << i;
    EXPECT_EQ(json_equal_strict(cases[i].b, cases[i].a), cases[i].equal) << "case " << i;
  }
}

TEST(JsonWriter, ParseJsonErrorsUseTheReaderTexts) {
  EXPECT_EQ(parse_json("{\"a\": 1,}").error(), "trailing comma at line 1 column 9");
  // The 129th bracket is the one refused, so 128 open levels get through.
  EXPECT_EQ(parse_json(std::string(129, '[') + std::string(129, ']')).error(),
            "recursion limit exceeded at line 1 column 129");
  // The last of two equal keys wins.
  EXPECT_EQ(parse_json(R"({"a": 1, "a": 2})").value()["a"], 2);
}

}  // namespace
