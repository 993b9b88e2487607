// The listing's scan must accept exactly what the session reader accepts: every case is checked
// against parse_persisted_session, over hand-picked texts and over every prefix, deletion and
// small corruption of a document that uses each feature of the format.
#include "agent/hub/session_list_scan.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvik::agent::hub {
namespace {

// Runs the full reader and keeps just the meta. A text the reader refuses gives nullopt, so a
// fault anywhere, even deep in a message or an unknown key, must make the scan refuse as well.
std::optional<common::SessionMeta> oracle(std::string_view text) {
  auto s = common::parse_persisted_session(text);
  if (!s) return std::nullopt;
  return s->meta;
}

// Compares the verdict first and the meta second. The second check runs when both sides accepted,
// because reading an empty optional would be undefined. EXPECT instead of ASSERT lets the loops
// below go on after a mismatch and print each text that differs.
void expect_same(std::string_view text) {
  const auto expected = oracle(text);
  const auto got = scan_session_meta(text);
  EXPECT_EQ(got.has_value(), expected.has_value()) << "text: " << text;
  if (got && expected) {
    EXPECT_EQ(*got, *expected) << "text: " << text;
  }
}

// Each feature once: escapes in keys and values, a surrogate pair, raw UTF-8, every message
// member, records in array form, the role's object form, unknown keys holding every kind of
// value, numbers of every form, and a compaction.
const std::string kRich =
    "{\"me\\u0074a\":{\"id\":\"s-1\",\"cwd\":\"/w/citt\xc3\xa0\",\"model\":\"m\\\"x\","
    "\"createdAt\":\"2025-01-01T00:00:00.000Z\",\"updatedAt\":\"\",\"title\":\"\\ud83d\\ude00 \\n"
    "\\/\",\"z\":[1,-2,3.5e-2,-0,{\"q\":[true,false,null]}]},\r\n"
    "\"messages\":[{\"role\":\"system\",\"content\":\"\"},[\"user\",null,null,\"hi\"],"
    "{\"role\":{\"tool\":null},\"toolCallId\":\"c\",\"toolName\":null,\"content\":\"r\\t\"},"
    "{\"role\":\"assistant\",\"content\":\"\",\"reasoning\":\"x\",\"finishReason\":\"stop\","
    "\"toolCalls\":[{\"id\":\"c\",\"name\":\"n\",\"arguments\":\"{}\"},[\"d\",\"e\",\"f\"]],"
    "\"usage\":[18446744073709551615],\"error\":null,\"other\":{}}],"
    "\"compaction\":[\"s\",2],\"unknown\":[[[]]]}";

TEST(SessionListScanTest, AgreesWithTheReaderOnHandPickedTexts) {
  // A meta with neither updatedAt nor title, so the texts built from it also ask both sides how
  // they treat those absent members.
  const std::string meta = R"({"id":"s","cwd":"/w","model":"m","createdAt":"t"})";
  // No verdict is written beside a text, since the reader supplies it. Several texts sit on the
  // two sides of an edge: 127 and 128 nested brackets under compaction, nine and ten items in an
  // array message, six and seven items in an array meta, 1e400 above the range of a double and
  // 1e-400 below it.
  const std::vector<std::string> texts = {
      kRich,
      "[" + meta + ",[]]",
      "[" + meta + ",[],null]",
      "[" + meta + ",[],null,1]",
      "[" + meta + "]",
      "[]",
      "{}",
      "null",
      "",
      "   ",
      "\xef\xbb\xbf{\"meta\":" + meta + ",\"messages\":[]}",
      "{\"meta\":" + meta + ",\"messages\":[]} x",
      "{\"meta\":" + meta + ",\"messages\":[],}",
      "{\"meta\":" + meta + ",\"messages\":[],\"meta\":" + meta + "}",
      "{\"meta\":" + meta + ",\"messages\":[],\"compaction\":" + std::string(127, '[') +
          std::string(127, ']') + "}",
      "{\"meta\":" + meta + ",\"messages\":[],\"compaction\":" + std::string(128, '[') +
          std::string(128, ']') + "}",
      "{\"meta\":" + meta + ",\"messages\":[],\"x\":" + std::string(500, '[') +
          std::string(500, ']') + "}",
      "{\"meta\":" + meta + ",\"messages\":[],\"x\":1e400}",
      "{\"meta\":" + meta + ",\"messages\":[],\"x\":1e-400}",
      "{\"meta\":" + meta + ",\"messages\":[],\"x\":" + std::string(400, '9') + "}",
      "{\"meta\":" + meta + ",\"messages\":[],\"x\":-" + std::string(400, '9') + "}",
      "{\"meta\":" + meta + ",\"messages\":[],\"x\":\"\\ud800\"}",
      "{\"meta\":" + meta + ",\"messages\":[],\"x\":\"\\ud800\\u0041\"}",
      "{\"meta\":" + meta + ",\"messages\":[],\"x\":\"\\udc00\"}",
      "{\"meta\":" + meta + ",\"messages\":[],\"x\":\"\xed\xa0\x80\"}",
      "{\"meta\":" + meta + ",\"messages\":[],\"x\":\"\xc0\xaf\"}",
      "{\"meta\":" + meta + ",\"messages\":[],\"x\":\"a\x01\"}",
      "{\"meta\":" + meta + ",\"messages\":[],\"x\":\"\\x\"}",
      "{\"meta\":" + meta + ",\"messages\":[{\"role\":\"user\",\"usage\":{\"inputTokens\":-0}}]}",
      "{\"meta\":" + meta + ",\"messages\":[{\"role\":\"user\",\"usage\":{\"inputTokens\":1.0}}]}",
      "{\"meta\":" + meta + ",\"messages\":[{\"role\":\"user\",\"usage\":{\"inputTokens\":-1}}]}",
      "{\"meta\":" + meta + ",\"messages\":[{\"role\":\"user\",\"usage\":{}}]}",
      "{\"meta\":" + meta + ",\"messages\":[{\"role\":{\"user\":null,\"user\":null}}]}",
      "{\"meta\":" + meta + ",\"messages\":[{\"role\":{}}]}",
      "{\"meta\":" + meta + ",\"messages\":[{\"role\":\"user\",\"role\":\"user\"}]}",
      "{\"meta\":" + meta + ",\"messages\":[{\"role\":\"user\",\"x\":1,\"x\":2}]}",
      "{\"meta\":" + meta + ",\"messages\":[{\"role\":\"user\",\"toolCalls\":[[\"a\",\"b\"]]}]}",
      "{\"meta\":" + meta + ",\"messages\":[[\"user\",null,null,\"\",null,null,null,null,null]]}",
      "{\"meta\":" + meta +
          ",\"messages\":[[\"user\",null,null,\"\",null,null,null,null,null,null]]}",
      "{\"meta\":[\"s\",\"/w\",\"m\",\"t\",\"u\",null],\"messages\":[]}",
      "{\"meta\":[\"s\",\"/w\",\"m\",\"t\",\"u\",null,1],\"messages\":[]}",
      "{\"meta\":{\"id\":\"s\",\"cwd\":\"/w\",\"model\":\"m\",\"createdAt\":\"t\","
      "\"updatedAt\":null},\"messages\":[]}",
  };
  for (const std::string& text : texts) expect_same(text);
}

TEST(SessionListScanTest, AgreesWithTheReaderOnEveryCorruptionOfARichDocument) {
  // Without this check a reader that refused kRich would refuse most of the variants too, and the
  // comparisons would agree while testing almost nothing.
  ASSERT_TRUE(oracle(kRich).has_value());
  // The bound is inclusive: n = 0 is the empty text and the last n is the whole, unchanged
  // document.
  for (std::size_t n = 0; n <= kRich.size(); ++n) expect_same(kRich.substr(0, n));
  // Structural characters, starts of numbers and literals, a raw control byte, and two bytes that
  // break UTF-8: \x80 is a continuation byte with no lead, and \xff occurs nowhere in UTF-8.
  const char replacements[] = {'"', '}',  ']', '{',    '[',    ',',    ':', '0', '-',
                               'x', '\\', ' ', '\x01', '\x80', '\xff', 'n', 'e', '.'};
  // Steps by byte, not by character, so the two-byte letter in cwd is also cut in half. Each
  // position gives one deletion and up to 18 replacements.
  for (std::size_t i = 0; i < kRich.size(); ++i) {
    std::string deleted = kRich;
    deleted.erase(i, 1);
    expect_same(deleted);
    for (char r : replacements) {
      // Putting back the same byte would repeat the unchanged document, which the last prefix has
      // covered.
      if (kRich[i] == r) continue;
      // Starts from a fresh copy, so a text never carries more than one corruption.
      std::string changed = kRich;
      changed[i] = r;
      expect_same(changed);
    }
  }
}

}  // namespace
}  // namespace orvik::agent::hub
