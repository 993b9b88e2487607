// The conversation records: both renderings against literal JSON, and the session-file reader's
// tolerance rules.
#include "agent/common/conversation.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/json.hpp"
#include "base/json_reader.hpp"

namespace orvik::agent::common {
namespace {

std::string compact(const ChatMessage& m) {
  std::string out;
  serialize_chat_message(m, out);
  return out;
}

// The pretty text re-read in document order and written compactly: equal to the compact
// rendering exactly when both hold the same keys in the same order.
std::string recompacted(std::string_view pretty) {
  // This parser keeps members in the order of the text, and the ordered form carries that order
  // on; a value with sorted keys would hide a difference in order.
  auto node = base::json::parse(pretty);
  EXPECT_TRUE(node.has_value());
  return base::to_compact(node->to_ordered_json());
}

struct MessageCase {
  const char* name;
  ChatMessage message;
  const char* json;
};

// Three things are tied to one literal: the compact writer, the file writer with its reader, and
// the reader of a single message. The last reads the literal rather than the writer's output, so a
// mistake shared by writer and reader cannot cancel out there.
TEST(ChatMessageTest, CompactRenderingMatchesLiteralJsonAndReadsBack) {
  const MessageCase cases[] = {
      {"empty user message", {.role = ChatRole::User}, R"({"role":"user","content":""})"},
      {"present but empty tool calls",
       {.role = ChatRole::Assistant, .content = "ok", .tool_calls = std::vector<ToolCall>{}},
       R"({"role":"assistant","content":"ok","toolCalls":[]})"},
      {"every member",
       {.role = ChatRole::Assistant,
        .tool_call_id = "",
        .tool_name = "bash",
        .content = "Reading.",
        .reasoning = "think",
        .finish_reason = "tool_calls",
        .tool_calls = std::vector<ToolCall>{{"call_1", "read_file", R"({"path":"a.txt"})"}},
        .usage = Usage{18446744073709551615ULL},
        .error = "boom"},
       R"({"role":"assistant","toolCallId":"","toolName":"bash","content":"Reading.",)"
       R"("reasoning":"think","finishReason":"tool_calls","toolCalls":[{"id":"call_1",)"
       R"("name":"read_file","arguments":"{\"path\":\"a.txt\"}"}],)"
       R"("usage":{"inputTokens":18446744073709551615},"error":"boom"})"},
      {"tool result",
       {.role = ChatRole::Tool, .tool_call_id = "call_1", .tool_name = "read_file", .content = "x"},
       R"({"role":"tool","toolCallId":"call_1","toolName":"read_file","content":"x"})"},
      {"escapes: only quote, backslash and controls; the rest raw",
       {.role = ChatRole::System, .content = "a\"b\\c\x1b\n\t/\x7f\xc3\xa8\xe2\x82\xac"},
       "{\"role\":\"system\",\"content\":\"a\\\"b\\\\c\\u001b\\n\\t/\x7f\xc3\xa8\xe2\x82\xac\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compact(c.message), c.json);
    PersistedSession session{
        {"s1", "/w", "m", "2025-01-01T00:00:00.000Z", "", std::nullopt}, {c.message}, std::nullopt};
    const std::string pretty = persisted_session_to_json(session);
    auto back = parse_persisted_session(pretty);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, session);
    auto from_compact = base::json::read_document<ChatMessage>(c.json);
    ASSERT_TRUE(from_compact.has_value()) << from_compact.error();
    EXPECT_EQ(*from_compact, c.message);
  }
}

TEST(PersistedSessionTest, PrettyRenderingIsTheLiteralFileForm) {
  PersistedSession session{{"2025-03-07T09-05-30-k3x9a0", "/home/ann/proj", "default",
                            "2025-03-07T09:05:30.123Z", "2025-03-07T09:06:00.000Z", "Città"},
                           {{.role = ChatRole::User, .content = "hi"},
                            {.role = ChatRole::Assistant,
                             .content = "",
                             .tool_calls = std::vector<ToolCall>{},
                             .usage = Usage{7}}},
                           CompactionState{"sum", 1}};
  // The file form is compared byte for byte: two spaces per level, no line break at the end, an
  // empty list as [] on its key's line and non-ASCII text unescaped. Members keep a fixed order of
  // their own, not the sorted one.
  const std::string expected = R"({
  "meta": {
    "id": "2025-03-07T09-05-30-k3x9a0",
    "cwd": "/home/ann/proj",
    "model": "default",
    "createdAt": "2025-03-07T09:05:30.123Z",
    "updatedAt": "2025-03-07T09:06:00.000Z",
    "title": "Città"
  },
  "messages": [
    {
      "role": "user",
      "content": "hi"
    },
    {
      "role": "assistant",
      "content": "",
      "toolCalls": [],
      "usage": {
        "inputTokens": 7
      }
    }
  ],
  "compaction": {
    "summary": "sum",
    "messageCount": 1
  }
})";
  const std::string pretty = persisted_session_to_json(session);
  EXPECT_EQ(pretty, expected);
  auto back = parse_persisted_session(pretty);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, session);

  // An empty updatedAt is still written as a member, while the absent title and compaction leave
  // nothing behind, not even a comma.
  PersistedSession empty{{"a", "b", "c", "d", "", std::nullopt}, {}, std::nullopt};
  EXPECT_EQ(persisted_session_to_json(empty),
            "{\n  \"meta\": {\n    \"id\": \"a\",\n    \"cwd\": \"b\",\n    \"model\": \"c\",\n"
            "    \"createdAt\": \"d\",\n    \"updatedAt\": \"\"\n  },\n  \"messages\": []\n}");
}

// The session file as nlohmann's pretty printer writes the same members: the file writer
// builds its text directly and must give the same bytes.
std::string pretty_by_value(const PersistedSession& s) {
  // An ordered object writes keys in the order they were first assigned, so the assignments here
  // must follow the file's order or the bytes differ.
  base::OrderedJson meta = base::OrderedJson::object();
  meta["id"] = s.meta.id;
  meta["cwd"] = s.meta.cwd;
  meta["model"] = s.meta.model;
  meta["createdAt"] = s.meta.created_at;
  meta["updatedAt"] = s.meta.updated_at;
  if (s.meta.title) meta["title"] = *s.meta.title;
  base::OrderedJson out = base::OrderedJson::object();
  out["meta"] = std::move(meta);
  out["messages"] = base::OrderedJson::array();
  for (const ChatMessage& m : s.messages) out["messages"].push_back(chat_message_to_json(m));
  if (s.compaction) {
    // nlohmann turns a list of pairs that each start with a string into an object, here with
    // summary before messageCount.
    out["compaction"] = {{"summary", s.compaction->summary},
                         {"messageCount", s.compaction->message_count}};
  }
  return base::to_pretty(out);
}

TEST(PersistedSessionTest, FileWriterGivesThePrettyPrintersBytes) {
  std::string controls;
  // Bytes 0 to 31, the range JSON requires to be escaped. They are appended one by one because a
  // plain literal assigned to the string would end at the zero byte.
  for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
  // The first bad text has two bytes of a three-byte sequence, the second has bytes that cannot
  // start a sequence, and the third an encoded surrogate, which UTF-8 forbids. Both writers must
  // replace them in the same way, down to the number of replacement characters.
  const std::string texts[] = {
      "",
      "plain words",
      controls,
      "a\"b\\c/\x7f\xc3\xa8\xe2\x82\xac\xf0\x9f\x98\x80 end",
      "cut \xe2\x82 sequence",     // invalid UTF-8: replaced
      "\xff\xfe lone bytes \x80",  // invalid UTF-8: replaced
      "\xed\xa0\x80 surrogate",    // invalid UTF-8: replaced
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    // Every optional member is set, so the writer has to place each key and comma a message can
    // have. The second tool call, made of empty strings, must still be written in full.
    ChatMessage every{.role = ChatRole::Assistant,
                      .tool_call_id = text,
                      .tool_name = "t",
                      .content = text,
                      .reasoning = text,
                      .finish_reason = "stop",
                      .tool_calls = std::vector<ToolCall>{{"i", text, "{}"}, {"", "", ""}},
                      .usage = Usage{18446744073709551615ULL},
                      .error = text};
    // The first session carries the text in meta, messages and compaction, with a message count of
    // 0 that must still appear. The other two cover an empty message list and a single bare
    // message.
    const PersistedSession cases[] = {
        {{text, text, "m", "c", "u", text},
         {{.role = ChatRole::System, .content = text},
          every,
          {.role = ChatRole::Tool, .content = text, .tool_calls = std::vector<ToolCall>{}}},
         CompactionState{text, 0}},
        {{"i", "c", "m", "c", "", std::nullopt}, {}, std::nullopt},
        {{"i", "c", "m", "c", "", std::nullopt}, {{.role = ChatRole::User}}, std::nullopt},
    };
    for (const PersistedSession& s : cases)
      EXPECT_EQ(persisted_session_to_json(s), pretty_by_value(s));
  }
}

TEST(PersistedSessionTest, CompactAndPrettyRenderingsDifferOnlyInWhiteSpace) {
  const ChatMessage m{.role = ChatRole::Assistant,
                      .tool_name = "t",
                      .content = "c",
                      .reasoning = "r",
                      .tool_calls = std::vector<ToolCall>{{"i", "n", "{}"}},
                      .usage = Usage{3},
                      .error = ""};
  PersistedSession s{{"i", "c", "m", "t", "u", std::nullopt}, {m}, std::nullopt};
  const std::string pretty = persisted_session_to_json(s);
  auto parsed = base::json::parse(pretty);
  ASSERT_TRUE(parsed.has_value());
  const base::json::Node* messages = parsed->find("messages");
  ASSERT_NE(messages, nullptr);
  EXPECT_EQ(base::to_compact(messages->items().at(0).to_ordered_json()), compact(m));
  EXPECT_EQ(base::to_compact(parsed->to_ordered_json()), recompacted(pretty));
}

// This form sorts its keys, so createdAt comes first, unlike the session file, whose meta starts
// with id.
TEST(SessionMetaTest, ValueFormHasSortedKeysAndOmitsAnAbsentTitle) {
  SessionMeta meta{"id1",       "/w", "m", "2025-01-01T00:00:00.000Z", "2025-01-02T00:00:00.000Z",
                   std::nullopt};
  EXPECT_EQ(base::to_compact(session_meta_to_value(meta)),
            R"({"createdAt":"2025-01-01T00:00:00.000Z","cwd":"/w","id":"id1","model":"m",)"
            R"("updatedAt":"2025-01-02T00:00:00.000Z"})");
  // An empty title is set, not absent, so the key appears.
  meta.title = "";
  EXPECT_EQ(base::to_compact(session_meta_to_value(meta)),
            R"({"createdAt":"2025-01-01T00:00:00.000Z","cwd":"/w","id":"id1","model":"m",)"
            R"("title":"","updatedAt":"2025-01-02T00:00:00.000Z"})");
}

TEST(ChatRoleTest, RoleWordsForTheModelServer) {
  const std::pair<ChatRole, const char*> cases[] = {{ChatRole::System, "\"system\""},
                                                    {ChatRole::User, "\"user\""},
                                                    {ChatRole::Assistant, "\"assistant\""},
                                                    {ChatRole::Tool, "\"tool\""}};
  for (const auto& [role, json] : cases) EXPECT_EQ(base::to_compact(role_json_value(role)), json);
}

// Leaves out updatedAt and title, which a meta may lack, so the cases built on it also rest on
// their defaults.
constexpr const char* kMeta = R"({"id":"s","cwd":"/w","model":"m","createdAt":"t"})";

// Pastes the text in unchecked, so a case can supply an array, a wrong type or broken JSON as the
// single message.
std::string with_message(const std::string& message) {
  return std::string(R"({"meta":)") + kMeta + R"(,"messages":[)" + message + "]}";
}

std::string with_meta(const std::string& meta) {
  return R"({"meta":)" + meta + R"(,"messages":[]})";
}

// nested(3) gives [[[]]], so the depth is the number of bracket pairs.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

struct ReadCase {
  const char* name;
  std::string text;
  // Tells only whether the whole text loads. A true does not mean that every part was kept: a
  // compaction of the wrong shape loads as absent.
  bool ok;
};

// Content and updatedAt may be missing but not null; an optional member may be either. A known
// member given twice is refused, a repeated unknown one passes. Records may also come as arrays in
// member order: a message has nine members, so the tenth element of the surplus row is refused,
// and a tool call needs all three strings. Unknown keys are skipped, yet their values must still
// be readable: 1e999, beyond a double, fails the file.
TEST(ParsePersistedSessionTest, ToleranceRulesAndFailures) {
  // inputTokens must be written as an integer that fits 64 unsigned bits: 5.0 and 1e3 fail
  // although they are whole numbers, -0 passes, and 18446744073709551616 is one too many. With the
  // session object around them, 127 arrays inside compaction make 128 levels and load; 128 make
  // 129 and fail. A skipped unknown value is not held to this limit, so 300 levels pass. The 127
  // arrays are no valid compaction, but a wrong shape is only dropped, whereas broken JSON there
  // fails the file.
  const ReadCase cases[] = {
      // messages
      {"message with role only", with_message(R"({"role":"user"})"), true},
      {"null optional text is absent", with_message(R"({"role":"tool","toolCallId":null})"), true},
      {"null content", with_message(R"({"role":"user","content":null})"), false},
      {"missing role", with_message(R"({"content":"x"})"), false},
      {"role in other letter case", with_message(R"({"role":"User"})"), false},
      {"role as object with null", with_message(R"({"role":{"user":null}})"), true},
      {"role as object with a value", with_message(R"({"role":{"user":1}})"), false},
      {"role as object with two keys", with_message(R"({"role":{"user":null,"tool":null}})"),
       false},
      {"message in array form: role alone", with_message(R"(["user"])"), true},
      {"message in array form: surplus element",
       with_message(R"(["user",null,null,"",null,null,null,null,null,1])"), false},
      {"empty message array", with_message("[]"), false},
      {"out-of-range number under an unknown key",
       with_message(R"({"role":"user","x":[{"y":null}],"z":1e999})"), false},
      {"unknown keys are skipped", with_message(R"({"role":"user","x":[{"y":null}],"z":-1.5})"),
       true},
      {"repeated member", with_message(R"({"role":"user","content":"a","content":"b"})"), false},
      {"repeated unknown key", with_message(R"({"role":"user","q":1,"q":2})"), true},
      {"snake_case key is unknown", with_message(R"({"role":"tool","tool_call_id":5})"), true},
      {"null tool calls", with_message(R"({"role":"assistant","toolCalls":null})"), true},
      {"tool call as array of two strings",
       with_message(R"({"role":"assistant","toolCalls":[["a","b"]]})"), false},
      {"tool call as array of three strings",
       with_message(R"({"role":"assistant","toolCalls":[["a","b","{}"]]})"), true},
      {"tool call with unknown key",
       with_message(
           R"({"role":"assistant","toolCalls":[{"id":"a","name":"b","arguments":"{}","k":{}}]})"),
       true},
      {"tool call arguments as an object",
       with_message(R"({"role":"assistant","toolCalls":[{"id":"a","name":"b","arguments":{}}]})"),
       false},
      {"usage as array", with_message(R"({"role":"assistant","usage":[5]})"), true},
      {"usage -0", with_message(R"({"role":"assistant","usage":{"inputTokens":-0}})"), true},
      {"usage 5.0", with_message(R"({"role":"assistant","usage":{"inputTokens":5.0}})"), false},
      {"usage -1", with_message(R"({"role":"assistant","usage":{"inputTokens":-1}})"), false},
      {"usage 1e3", with_message(R"({"role":"assistant","usage":{"inputTokens":1e3}})"), false},
      {"usage beyond u64",
       with_message(R"({"role":"assistant","usage":{"inputTokens":18446744073709551616}})"), false},
      {"usage as a string", with_message(R"({"role":"assistant","usage":{"inputTokens":"5"}})"),
       false},
      {"invalid UTF-8 in a string", with_message("{\"role\":\"user\",\"content\":\"\xc3\"}"),
       false},
      {"lone surrogate escape", with_message(R"({"role":"user","content":"\udc00"})"), false},
      // meta
      {"meta without updatedAt", with_meta(kMeta), true},
      {"meta without createdAt", with_meta(R"({"id":"s","cwd":"/w","model":"m"})"), false},
      {"meta with null updatedAt",
       with_meta(R"({"id":"s","cwd":"/w","model":"m","createdAt":"t","updatedAt":null})"), false},
      {"meta with null title",
       with_meta(R"({"id":"s","cwd":"/w","model":"m","createdAt":"t","title":null})"), true},
      {"meta in array form with four members", with_meta(R"(["s","/w","m","t"])"), true},
      {"meta in array form with three members", with_meta(R"(["s","/w","m"])"), false},
      {"meta with unknown key",
       with_meta(R"({"id":"s","cwd":"/w","model":"m","createdAt":"t",)"
                 R"("extra":{"deep":[1,2,{"x":null}]}})"),
       true},
      // the session and the document
      {"session in array form", std::string("[") + kMeta + ",[]]", true},
      {"session in array form with compaction", std::string("[") + kMeta + R"(,[],["s",1]])", true},
      {"session without messages", std::string(R"({"meta":)") + kMeta + "}", false},
      {"messages null", std::string(R"({"meta":)") + kMeta + R"(,"messages":null})", false},
      {"repeated compaction",
       std::string(R"({"meta":)") + kMeta +
           R"(,"messages":[],"compaction":null,"compaction":null})",
       false},
      {"white space around", " \t\r\n" + with_message(R"({"role":"user"})") + "\n ", true},
      {"a second value after", with_message(R"({"role":"user"})") + " {}", false},
      {"text after", with_message(R"({"role":"user"})") + "x", false},
      {"byte-order mark", "\xef\xbb\xbf" + with_message(R"({"role":"user"})"), false},
      {"empty file", "", false},
      {"malformed JSON", with_message(R"({"role":"user",})"), false},
      // nesting
      {"unknown key nested beyond the limit",
       std::string(R"({"meta":)") + kMeta + R"(,"messages":[],"x":)" + nested(300) + "}", true},
      {"compaction at the nesting limit",
       std::string(R"({"meta":)") + kMeta + R"(,"messages":[],"compaction":)" + nested(127) + "}",
       true},
      {"compaction beyond the nesting limit",
       std::string(R"({"meta":)") + kMeta + R"(,"messages":[],"compaction":)" + nested(128) + "}",
       false},
      {"malformed JSON inside compaction",
       std::string(R"({"meta":)") + kMeta + R"(,"messages":[],"compaction":{"summary":})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = parse_persisted_session(c.text);
    EXPECT_EQ(result.has_value(), c.ok) << (result ? "" : result.error());
  }
}

TEST(ParsePersistedSessionTest, DefaultsOfMissingMembers) {
  // The message is the array form with its role alone, so content and the optional members all
  // come from defaults.
  auto s = parse_persisted_session(with_message(R"(["user"])"));
  ASSERT_TRUE(s.has_value()) << s.error();
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  // updatedAt defaults to the empty string, title to absent.
  EXPECT_EQ(s->meta, (SessionMeta{"s", "/w", "m", "t", "", std::nullopt}));
  ASSERT_EQ(s->messages.size(), 1u);
  EXPECT_EQ(s->messages[0], ChatMessage{.role = ChatRole::User});
  EXPECT_FALSE(s->compaction.has_value());

  // Null must read as absent, not as an empty string, which the writer would give back as a key.
  auto null_call_id = parse_persisted_session(with_message(R"({"role":"tool","toolCallId":null})"));
  ASSERT_TRUE(null_call_id.has_value());
  EXPECT_FALSE(null_call_id->messages[0].tool_call_id.has_value());
}

TEST(ReadCompactionTest, ReadsObjectsAndPairsAndNothingElse) {
  // The count must be a non-negative integer token, so 2.0 fails, and an array must hold exactly
  // two elements. Unknown keys are ignored. With summary given twice the last one, b, wins, while
  // a known member repeated in a message or session fails the file.
  const std::pair<const char*, std::optional<CompactionState>> cases[] = {
      {"null", std::nullopt},
      {R"("summary")", std::nullopt},
      {"7", std::nullopt},
      {R"({"summary":"s"})", std::nullopt},
      {R"({"summary":"s","messageCount":-1})", std::nullopt},
      {R"({"summary":"s","messageCount":2.0})", std::nullopt},
      {R"(["s",2,3])", std::nullopt},
      {R"(["s"])", std::nullopt},
      {R"(["s",2])", CompactionState{"s", 2}},
      {R"({"summary":"s","messageCount":2,"extra":true})", CompactionState{"s", 2}},
      {R"({"summary":"a","messageCount":1,"summary":"b"})", CompactionState{"b", 1}},
  };
  for (const auto& [json, expected] : cases) {
    SCOPED_TRACE(json);
    auto node = base::json::parse(json);
    ASSERT_TRUE(node.has_value());
    EXPECT_EQ(read_compaction(*node), expected);
    // Whatever it holds, the file still loads.
    auto s = parse_persisted_session(std::string(R"({"meta":)") + kMeta +
                                     R"(,"messages":[{"role":"user"}],"compaction":)" + json + "}");
    // A compaction of the wrong shape costs only itself: it reads as absent, and the message
    // stored next to it is still there.
    ASSERT_TRUE(s.has_value()) << s.error();
    EXPECT_EQ(s->compaction, expected);
    EXPECT_EQ(s->messages.size(), 1u);
  }
}

// Timestamps can be sorted as plain strings because each field has a fixed width with leading
// zeros and the zone is the same. Here the first difference is the hour, 09 against 10; written as
// 9 it would sort after 10. A session without updatedAt reads as an empty string there and so
// comes before a dated one.
TEST(TimestampTest, ByteOrderIsTimeOrderAndEmptyComesFirst) {
  const std::string earlier = "2025-03-07T09:05:30.123Z";
  const std::string later = "2025-03-07T10:00:00.000Z";
  EXPECT_LT(earlier, later);
  EXPECT_LT(std::string(), earlier);
}

}  // namespace
}  // namespace orvik::agent::common
