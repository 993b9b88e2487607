// Stream event assembly without a network, and the SSE line reader.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/engine/long_text.hpp"
#include "agent/engine/reply_assembler.hpp"
#include "agent/engine/sse_lines.hpp"

namespace orvik::agent::engine {
namespace {

using nlohmann::json;
using ::testing::MatchesRegex;

// What the callbacks saw, in order.
struct Seen {
  std::vector<std::string> log;
  // The lambdas capture this, so the Seen object must stay where it is and outlive the assembler
  // that holds them. The prefix tells the channels apart in one shared log: R for reasoning, T for
  // text, S for a tool call start written as index:id:name.
  StreamCallbacks callbacks() {
    return {
        [this](std::string_view t) { log.push_back("R:" + std::string(t)); },
        [this](std::string_view t) { log.push_back("T:" + std::string(t)); },
        [this](std::uint64_t i, std::string_view id, std::string_view name) {
          log.push_back("S:" + std::to_string(i) + ":" + std::string(id) + ":" + std::string(name));
        }};
  }
};

// Both tools share one schema whose path is a string. The tests rely on these two names: a call
// naming another tool is not announced, and text markup naming another tool is not turned into a
// call.
std::vector<ToolDefinition> assembler_tools() {
  auto schema = std::make_shared<const json>(
      json::parse(R"({"type":"object","properties":{"path":{"type":"string"}}})"));
  return {{"read_file", "Reads a file", schema}, {"list_dir", "Lists", schema}};
}

// The extra brace level makes choices an array holding one object. With the default null
// finish_reason the event leaves the reply open.
json delta(json d, json finish = nullptr) {
  return {{"choices", {{{"index", 0}, {"delta", std::move(d)}, {"finish_reason", finish}}}}};
}

TEST(ReplyAssembler, MergesToolCallDeltasAndAnnouncesOnce) {
  Seen seen;
  ReplyAssembler a(assembler_tools(), seen.callbacks());
  // Splices a raw JSON array into the event, so fragments can be written as they arrive on the
  // wire. The appended tail closes the delta, the choice, the array and the event, in that order.
  auto calls = [](const char* items) {
    return json::parse(std::string(R"({"choices":[{"index":0,"delta":{"tool_calls":)") + items +
                       "}}]}");
  };
  // The name "read_" is not an offered tool yet, so nothing can be announced here. The next event
  // appends "file", and the joined name read_file triggers the one start callback.
  a.handle_stream_event(calls(R"([{"index":0,"id":"call_x","function":{"name":"read_"}}])"));
  a.handle_stream_event(
      calls(R"([{"index":0,"type":"function","function":{"name":"file","arguments":"{\"pa"}}])"));
  // An empty id must not overwrite call_x. The argument fragments are joined as plain text, {"pa
  // followed by th":1}, and are not valid JSON until both have arrived.
  a.handle_stream_event(calls(R"([{"index":0,"id":"","function":{"arguments":"th\":1}"}}])"));
  // Index 2 first, then 1 without an id, a name that is not offered, and a nameless index.
  a.handle_stream_event(calls(R"([{"index":2,"function":{"name":"list_dir"}},
                                  {"index":1,"function":{"name":"list_dir"}},
                                  {"index":3,"function":{"name":"nope"}},
                                  {"index":4,"id":"only_id"}])"));
  // Usage may come in an event with no choices, and it must still reach the finished reply.
  a.handle_stream_event(json::parse(R"({"choices":[],"usage":{"prompt_tokens":42}})"));
  auto m = a.complete_reply();
  // Starts follow arrival order, so index 2 comes before index 1, and a call without an id is
  // announced with an empty one. The unknown name and the nameless index cause no callback.
  EXPECT_EQ(seen.log,
            (std::vector<std::string>{"S:0:call_x:read_file", "S:2::list_dir", "S:1::list_dir"}));
  ASSERT_TRUE(m.tool_calls);
  // Index 4 has an id but no name and is dropped, which leaves the calls of indexes 0 to 3.
  ASSERT_EQ(m.tool_calls->size(), 4u);
  EXPECT_EQ((*m.tool_calls)[0], (common::ToolCall{"call_x", "read_file", R"({"path":1})"}));
  EXPECT_EQ((*m.tool_calls)[1].name, "list_dir");
  // A call that received no arguments gets an empty JSON object, so its arguments still parse.
  EXPECT_EQ((*m.tool_calls)[1].arguments, "{}");
  // A tool that is not offered stays in the reply although it was not announced.
  EXPECT_EQ((*m.tool_calls)[3].name, "nope");
  // Missing ids are unique per call, never "call_" and the index.
  const std::string uuid_id =
      "call_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";
  // The pattern is that of a version 4 UUID: the third group starts with 4 and the fourth with 8,
  // 9, a or b.
  EXPECT_THAT((*m.tool_calls)[1].id, MatchesRegex(uuid_id));
  EXPECT_THAT((*m.tool_calls)[2].id, MatchesRegex(uuid_id));
  EXPECT_NE((*m.tool_calls)[1].id, (*m.tool_calls)[2].id);
  // No event carried a finish_reason, so this one is derived from the presence of calls.
  EXPECT_EQ(m.finish_reason, "tool_calls");
  EXPECT_EQ(m.usage, common::Usage{42});
}

// An absent index, a negative one and a number written as a float (1.0, 1e0) all count as index 0,
// so the pieces join into one list_dir call. The bare 7 is not an object and is skipped. The
// callbacks are left empty, so assembly must work with no listener.
TEST(ReplyAssembler, ItemsWithoutIndexMergeIntoZero) {
  ReplyAssembler a(assembler_tools(), {});
  a.handle_stream_event(json::parse(
      R"({"choices":[{"delta":{"tool_calls":[{"function":{"name":"list"}},
          {"index":-1,"function":{"name":"_dir"}},{"index":1.0,"function":{"arguments":"{}"}},
          {"index":1e0,"function":{"arguments":""}}, 7]}}]})"));
  auto m = a.complete_reply();
  ASSERT_TRUE(m.tool_calls);
  ASSERT_EQ(m.tool_calls->size(), 1u);
  EXPECT_EQ((*m.tool_calls)[0].name, "list_dir");
  EXPECT_EQ((*m.tool_calls)[0].arguments, "{}");
}

TEST(ReplyAssembler, TextReasoningThinkTagsAndFinishReasons) {
  Seen seen;
  ReplyAssembler a(assembler_tools(), seen.callbacks());
  // When both fields hold strings, reasoning_content wins and reasoning is ignored.
  a.handle_stream_event(delta({{"reasoning_content", "first "}, {"reasoning", "hidden"}}));
  // A null reasoning_content counts as absent, so the reasoning field is used instead.
  a.handle_stream_event(delta({{"reasoning_content", nullptr}, {"reasoning", "second"}}));
  // A value of the wrong type, unlike null, still blocks the fallback: the 5 adds nothing and
  // "hidden too" stays out.
  a.handle_stream_event(delta({{"reasoning_content", 5}, {"reasoning", "hidden too"}}));
  // The blanks before the tag are not shown. The tagged part goes to the reasoning channel and the
  // rest to the text channel, all from one delta.
  a.handle_stream_event(delta({{"content", "  <think>plan</think> Hello"}}));
  a.handle_stream_event(delta({{"content", " world  "}}, "stop"));
  // A fractional token count is not accepted, so the reply ends up without usage.
  a.handle_stream_event(json::parse(R"({"usage":{"prompt_tokens":2.5}})"));
  auto m = a.complete_reply();
  EXPECT_EQ(seen.log,
            (std::vector<std::string>{"R:first ", "R:second", "R:plan", "T: Hello", "T: world  "}));
  // Callbacks receive the text untrimmed, while the finished content loses its outer blanks: "
  // Hello" and " world  " become "Hello world".
  EXPECT_EQ(m.content, "Hello world");
  // Reasoning from the fields and from the think tag is joined in arrival order with no separator.
  EXPECT_EQ(m.reasoning, "first secondplan");
  EXPECT_EQ(m.finish_reason, "stop");
  EXPECT_FALSE(m.usage);
  EXPECT_FALSE(m.tool_calls);
  EXPECT_FALSE(m.error);
}

TEST(ReplyAssembler, NativeCallsKeepAReceivedStop) {
  ReplyAssembler a(assembler_tools(), {});
  a.handle_stream_event(
      delta({{"tool_calls", {{{"index", 0}, {"id", "c"}, {"function", {{"name", "list_dir"}}}}}}},
            "stop"));
  // A received stop is kept although the reply has a native call; "tool_calls" is filled in for
  // native calls when no reason came.
  EXPECT_EQ(a.complete_reply().finish_reason, "stop");
  // A reply with no events at all still completes, with stop as its reason.
  ReplyAssembler none(assembler_tools(), {});
  EXPECT_EQ(none.complete_reply().finish_reason, "stop");
}

TEST(ReplyAssembler, TextMarkupBecomesCallsAndIsNeverShown) {
  Seen seen;
  ReplyAssembler a(assembler_tools(), seen.callbacks());
  // The trailing "<tool" could be the start of markup, so it is held back while the text before it
  // is shown. The next delta completes the tag, and none of it reaches the callback.
  a.handle_stream_event(delta({{"content", "Let me look.\n<tool"}}));
  a.handle_stream_event(
      delta({{"content", "_call>\n<function=read_file>\n<parameter=path>\na.txt"}}));
  a.handle_stream_event(delta({{"content", "\n</parameter>\n</function>\n</tool_call>"}}, "stop"));
  auto m = a.complete_reply();
  EXPECT_EQ(seen.log, (std::vector<std::string>{"T:Let me look.\n"}));
  EXPECT_EQ(m.content, "Let me look.");
  // Calls recovered from text replace the received stop with tool_calls, unlike native calls.
  EXPECT_EQ(m.finish_reason, "tool_calls");
  ASSERT_TRUE(m.tool_calls);
  // The line breaks around the parameter value belong to the markup and are not part of the
  // argument.
  EXPECT_EQ((*m.tool_calls)[0].arguments, R"({"path":"a.txt"})");
}

TEST(ReplyAssembler, MarkupThatDoesNotParseIsShownAtTheEnd) {
  Seen seen;
  ReplyAssembler a(assembler_tools(), seen.callbacks());
  // The function name is not an offered tool, so no call results. Everything from the tag on,
  // including the final "<" that could open another tag, is held and comes out as one piece.
  a.handle_stream_event(delta({{"content", "See <function=unknown>x</function> ok <"}}));
  auto m = a.complete_reply();
  EXPECT_EQ(seen.log,
            (std::vector<std::string>{"T:See ", "T:<function=unknown>x</function> ok <"}));
  EXPECT_EQ(m.content, "See <function=unknown>x</function> ok <");
  EXPECT_FALSE(m.tool_calls);
}

TEST(ReplyAssembler, CallsInReasoningOnlyWhenContentIsBlank) {
  ReplyAssembler blank(assembler_tools(), {});
  blank.handle_stream_event(delta({{"reasoning_content", "think <function=list_dir></function>"}}));
  // Content made of blanks counts as empty, which lets the reasoning be searched for calls. The
  // markup is then cut from the reasoning and the remainder trimmed to "think".
  blank.handle_stream_event(delta({{"content", "  "}}));
  auto m = blank.complete_reply();
  ASSERT_TRUE(m.tool_calls);
  EXPECT_EQ(m.reasoning, "think");
  EXPECT_EQ(m.finish_reason, "tool_calls");

  ReplyAssembler text(assembler_tools(), {});
  text.handle_stream_event(delta({{"reasoning_content", "<function=list_dir></function>"}}));
  // Any real text in the content means the markup in the reasoning is left alone.
  text.handle_stream_event(delta({{"content", "words"}}));
  EXPECT_FALSE(text.complete_reply().tool_calls);
}

TEST(ReplyAssembler, InBandErrors) {
  struct Case {
    json error;
    std::optional<std::string> want;
  };
  // A null error is no error. A string is used as it is, an object gives its message, an object
  // without one gives "[object Object]", and a number is printed. The detail is cut at 500
  // characters, not counting the prefix.
  const std::vector<Case> cases = {
      {nullptr, std::nullopt},
      {"overloaded", "Model stream failed: overloaded"},
      {json::parse(R"({"message":"bad things","code":1})"), "Model stream failed: bad things"},
      {json::parse(R"({"code":1})"), "Model stream failed: [object Object]"},
      {42, "Model stream failed: 42"},
      {std::string(600, 'e'), "Model stream failed: " + std::string(500, 'e')},
  };
  for (const auto& c : cases) {
    ReplyAssembler a(assembler_tools(), {});
    json event = delta({{"content", "x"}});
    // The error travels in an event that also carries content, so it must be noticed beside an
    // ordinary delta.
    event["error"] = c.error;
    EXPECT_EQ(a.handle_stream_event(event), c.want) << c.error.dump();
  }
}

TEST(ReplyAssembler, FailedReplies) {
  {
    Seen seen;
    ReplyAssembler a(assembler_tools(), seen.callbacks());
    // The think tag is never closed, yet its text must survive as reasoning when the reply fails.
    a.handle_stream_event(delta({{"content", "<think>half a thought"}}));
    a.handle_stream_event(delta(
        {{"tool_calls", {{{"index", 0}, {"id", "c"}, {"function", {{"name", "list_dir"}}}}}}}));
    a.handle_stream_event(json::parse(R"({"choices":[],"usage":{"prompt_tokens":9}})"));
    // The true flag makes the reason "aborted". The call and the usage received before it are
    // dropped, since neither may come from a reply that was cut off.
    auto m = a.fail_reply("aborted", true);
    EXPECT_EQ(m.reasoning, "half a thought");
    EXPECT_EQ(m.finish_reason, "aborted");
    EXPECT_EQ(m.error, "aborted");
    EXPECT_FALSE(m.tool_calls);
    EXPECT_FALSE(m.usage);
  }
  {
    ReplyAssembler a(assembler_tools(), {});
    a.handle_stream_event(delta({{"content", "x"}}, "length"));
    auto m = a.fail_reply("Model generation did not complete (finish_reason: length).", false);
    // Without the abort flag, a finish reason that was already received is kept; the block below
    // shows "error" when none was.
    EXPECT_EQ(m.finish_reason, "length");
    EXPECT_EQ(m.content, "x");
  }
  {
    ReplyAssembler a(assembler_tools(), {});
    EXPECT_EQ(a.fail_reply("boom", false).finish_reason, "error");
  }
}

TEST(ReplyAssembler, RepetitionStopsTheTextChannel) {
  Seen seen;
  ReplyAssembler a(assembler_tools(), seen.callbacks());
  std::string loop;
  for (int i = 0; i < 12; ++i) loop += "again ";
  a.handle_stream_event(delta({{"content", "Start " + loop}}));
  // Twelve repeats in a single delta are enough to trip the detector. The stop message quotes the
  // repeated unit without its trailing blank.
  ASSERT_TRUE(a.stopped());
  EXPECT_EQ(a.stop_message(), "Model text stopped after a repetition loop was detected: again");
  auto m = a.fail_reply(a.stop_message(), false);
  // A repetition stop sets its own reason, ahead of the general "error". The content keeps the
  // looped text and loses just the final blank.
  EXPECT_EQ(m.finish_reason, "repetition");
  EXPECT_EQ(m.content, "Start " + loop.substr(0, loop.size() - 1));
  EXPECT_EQ(seen.log.size(), 1u);  // the text was shown before the stop
}

// A reply of megabytes in uneven deltas (its memory grows many times over) comes out whole and
// trimmed, and was shown whole.
// Long enough that the text moves into the message in several steps.
TEST(ReplyAssembler, LongRepliesComeOutWhole) {
  std::string text = "  \n";
  // The numbered words differ from one another, so the repetition detector has no loop to find in
  // more than 9 MiB of text.
  for (int i = 0; text.size() < (9 << 20); ++i) text += "w" + std::to_string(i) + " ";
  text += "end\n\n";
  std::size_t shown = 0;
  StreamCallbacks cb;
  cb.on_text = [&](std::string_view t) { shown += t.size(); };
  ReplyAssembler a({}, std::move(cb));
  // The position advances by the old step before the next step is computed. Steps run 1, 8, 57,
  // 400, 2801 and stay between 1 and 5003.
  for (std::size_t at = 0, step = 1; at < text.size(); at += step, step = step * 7 % 5003 + 1) {
    DeltaEvent e;
    e.content = std::string_view(text).substr(at, step);
    a.handle_delta_event(e);
  }
  ASSERT_FALSE(a.stopped());
  auto m = a.complete_reply();
  EXPECT_EQ(shown, text.size());
  // Trimming removes five bytes: two blanks and a line feed in front, two line feeds at the end.
  EXPECT_EQ(m.content.size(), text.size() - 5);
  EXPECT_TRUE(m.content.starts_with("w0 w1 ")) << m.content.substr(0, 20);
  EXPECT_TRUE(m.content.ends_with(" end"));
  EXPECT_EQ(m.content, text.substr(3, text.size() - 5));
}

// The reply buffer across its sizes: within the first heap block, where the heap block ends
// and the text moves into a mapping, and beyond; taken from an offset, reused after assign.
TEST(GrowingText, KeepsEveryByteAcrossItsGrowth) {
  const std::size_t mb = std::size_t{1} << 20;
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1023}, std::size_t{1025},
                           mb - 1, mb, mb + 1, 3 * mb + 17}) {
    std::string text;
    // Seven shares no factor with 26, so the pattern runs through the whole alphabet before
    // repeating, and a lost or shifted byte changes the text.
    for (std::size_t i = 0; text.size() < size; ++i) text += static_cast<char>('a' + i * 7 % 26);
    text.resize(size);
    GrowingText g;
    for (std::size_t at = 0, step = 1; at < size; at += step, step = step * 5 % 70001 + 1) {
      g.append(std::string_view(text).substr(at, step));
    }
    ASSERT_EQ(g.view(), text) << size;
    // Takes a middle part that leaves bytes on both sides. For size 1023 it starts at 341 and is
    // 478 long; for size 0 both are 0.
    const std::size_t from = size / 3, length = size - from - size / 5;
    // Moving first checks that the bytes go along with the object, whichever kind of storage holds
    // them.
    GrowingText moved = std::move(g);
    EXPECT_EQ(moved.take(from, length), text.substr(from, length)) << size;
    // Taking a part empties the whole buffer, including the bytes outside the part.
    EXPECT_TRUE(moved.empty());
    moved.append(text);
    moved.assign("short");
    moved.append(" text");
    EXPECT_EQ(moved.take(0, moved.size()), "short text") << size;
  }
}

TEST(SseLines, SplitsOnLineFeedsAcrossPieces) {
  const std::string body = "data: {\"a\":\"\xc3\xa9\"}\r\n\r\n: comment\ndata:[DONE]\n  \n";
  // Cuts of every size from one byte up also split the two-byte character and the CR LF pairs, and
  // the lines must come out the same.
  for (size_t cut = 1; cut <= body.size(); ++cut) {
    SseLineReader r;
    std::vector<std::string> lines;
    // One buffer for every piece, as the stream reuses it: nothing may point into an old one.
    std::string piece;
    for (size_t i = 0; i < body.size(); i += cut) {
      piece.assign(body, i, cut);
      ASSERT_TRUE(r.push(piece));
      while (auto l = r.next_line()) lines.emplace_back(*l);
    }
    r.finish();
    while (auto l = r.next_line()) lines.emplace_back(*l);
    // Only the line feed ends a line, so the carriage return stays in it. Blank lines that have a
    // line feed are returned too, and finish adds no extra line after the last one.
    EXPECT_EQ(lines, (std::vector<std::string>{"data: {\"a\":\"\xc3\xa9\"}\r", "\r", ": comment",
                                               "data:[DONE]", "  "}))
        << cut;
  }
}

TEST(SseLines, LastLineWithoutLineFeedAndTheCap) {
  SseLineReader r;
  ASSERT_TRUE(r.push("data: x"));
  // Until finish is called, more bytes could still extend this line, so it is not handed out.
  EXPECT_FALSE(r.next_line());
  r.finish();
  EXPECT_EQ(r.next_line(), "data: x");

  SseLineReader blank;
  // An unterminated rest of nothing but blanks is dropped at finish; the no-break space counts as
  // a blank here.
  ASSERT_TRUE(blank.push(" \t\u00a0"));
  blank.finish();
  EXPECT_FALSE(blank.next_line());

  SseLineReader capped(8);
  // The cap is inclusive: eight unfinished bytes fit and the ninth makes push fail.
  EXPECT_TRUE(capped.push("12345678"));
  EXPECT_FALSE(capped.push("9"));
  SseLineReader complete(8);
  // The cap also applies to lines that are already complete. "ok" fits, but the nine digits after
  // it make the whole push fail.
  EXPECT_FALSE(complete.push("ok\n123456789\n"));
}

TEST(SseLines, DataPayloads) {
  struct Case {
    std::string line;
    std::optional<std::string> payload;
  };
  // The field name is case-sensitive and must touch the colon, while blanks around the line and
  // the payload are removed. An empty payload is a result of its own, distinct from no payload.
  // The invalid byte ff becomes the replacement character.
  const std::vector<Case> cases = {
      {"data: {}", "{}"},
      {"data:{}", "{}"},
      {"  data:  [DONE]\r", "[DONE]"},
      {"Data: {}", std::nullopt},
      {"data : {}", std::nullopt},
      {"event: x", std::nullopt},
      {"data:", ""},
      {"data: \xff", "\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    // The scratch string stays alive until the payload has been copied for the comparison.
    std::string scratch;
    auto got = sse_data_payload(c.line, scratch);
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.payload)
        << c.line;
  }
}

}  // namespace
}  // namespace orvik::agent::engine
