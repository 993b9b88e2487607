// The document-free reading of common stream events against the full JSON parse: every payload
// must give the same callbacks, failure text and reply either way.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "agent/engine/delta_scan.hpp"
#include "agent/engine/reply_assembler.hpp"
#include "agent/engine/stream_client.hpp"

namespace orvik::agent::engine {
namespace {

struct Run {
  std::vector<std::string> log;
  std::vector<std::string> failures;
  common::ChatMessage reply;
};

std::vector<ToolDefinition> offered() {
  auto schema =
      std::make_shared<const nlohmann::json>(nlohmann::json::parse(R"({"type":"object"})"));
  return {{"read_file", "Reads a file", schema}};
}

// Feeds the payloads in order, the way the client does (a failed payload is recorded and the
// next one still fed, so that later state is compared as well).
Run feed(const std::vector<std::string>& payloads, bool fast) {
  Run run;
  StreamCallbacks cb{[&](std::string_view t) { run.log.push_back("R:" + std::string(t)); },
                     [&](std::string_view t) { run.log.push_back("T:" + std::string(t)); },
                     [&](std::uint64_t i, std::string_view id, std::string_view name) {
                       run.log.push_back("S:" + std::to_string(i) + ":" + std::string(id) + ":" +
                                         std::string(name));
                     }};
  ReplyAssembler assembler(offered(), cb);
  DeltaScanner scanner;
  for (const auto& p : payloads) {
    auto failure = handle_stream_payload(assembler, fast ? &scanner : nullptr, p);
    run.failures.push_back(failure.value_or("-"));
  }
  run.log.push_back("stopped:" + std::to_string(assembler.stopped()));
  run.log.push_back("finish:" + assembler.finish_reason().value_or("(none)"));
  run.reply = assembler.complete_reply();
  // Calls without an id get a random one; only that one was made up.
  if (run.reply.tool_calls) {
    for (auto& call : *run.reply.tool_calls) {
      if (call.id.size() > 20) call.id = "(made up)";
    }
  }
  return run;
}

void expect_same(const std::vector<std::string>& payloads, const std::string& what) {
  const Run dom = feed(payloads, false);
  const Run fast = feed(payloads, true);
  EXPECT_EQ(fast.failures, dom.failures) << what;
  EXPECT_EQ(fast.log, dom.log) << what;
  EXPECT_EQ(fast.reply, dom.reply) << what;
}

struct DeltaCase {
  const char* payload;
  bool fast;  // read without a document
};

// Event shapes: escapes, surrogates, invalid UTF-8, key orders, nulls, tool calls, usage, finish
// reasons, errors, malformed JSON and everything the scanner must leave to the full parse.
const std::vector<DeltaCase>& cases() {
  static const std::vector<DeltaCase> table = {
      {R"({"choices":[{"index":0,"delta":{"content":"Hello"},"finish_reason":null}]})", true},
      {R"({"id":"c1","object":"chat.completion.chunk","created":1700000000,"model":"m","choices":[{"index":0,"delta":{"role":"assistant","content":"Hi"},"logprobs":null,"finish_reason":null}]})",
       true},
      {R"({"choices":[{"delta":{"content":"a\nb\"c\\d\/e\tf\bg\fh\ri"}}]})", true},
      {R"({"choices":[{"delta":{"content":"caf\u00e9 \u4E2D \ud83d\ude00 \u0000 end"}}]})", true},
      {R"({"choices":[{"delta":{"content":"lone \ud83d here"}}]})", false},
      {R"({"choices":[{"delta":{"content":"lone \ude00 low"}}]})", false},
      {R"({"choices":[{"delta":{"content":"pair? \ud83d\u0041"}}]})", false},
      {R"({"choices":[{"delta":{"content":"bad \u00g1"}}]})", false},
      {R"({"choices":[{"delta":{"content":"bad \x"}}]})", false},
      {"{\"choices\":[{\"delta\":{\"content\":\"caf\xc3\xa9 \xf0\x9f\x98\x80\"}}]}", true},
      {"{\"choices\":[{\"delta\":{\"content\":\"bad \xff byte\"}}]}", false},
      {"{\"choices\":[{\"delta\":{\"content\":\"cut \xe4\xb8\"}}]}", false},
      {"{\"choices\":[{\"delta\":{\"content\":\"overlong \xc0\xaf\"}}]}", false},
      {"{\"choices\":[{\"delta\":{\"content\":\"surrogate \xed\xa0\x80\"}}]}", false},
      {"{\"choices\":[{\"delta\":{\"content\":\"raw\ttab\"}}]}", false},
      {R"({"choices":[{"finish_reason":null,"delta":{"content":"order"},"index":0}],"model":"m"})",
       true},
      {" {\n\t\"choices\" : [ { \"delta\" : { \"content\" : \"spaced\" } } ] }\r\n", true},
      {R"({"choices":[{"delta":{"content":null}}]})", true},
      {R"({"choices":[{"delta":null}]})", true},
      {R"({"choices":[{"delta":"text"}]})", true},
      {R"({"choices":[{"delta":7}]})", true},
      {R"({"choices":null})", true},
      {R"({"choices":[]})", true},
      {R"({"choices":"x"})", true},
      {R"({"choices":[1]})", false},
      {R"({"choices":[{"delta":{"content":"one"}},{"delta":{"content":"two"}}]})", false},
      {R"({})", true},
      {R"({"error":null,"usage":null,"choices":[{"delta":{"content":"n"}}]})", true},
      {R"({"choices":[{"delta":{"reasoning_content":"think","content":"say"}}]})", true},
      {R"({"choices":[{"delta":{"reasoning":"alt"}}]})", true},
      {R"({"choices":[{"delta":{"reasoning_content":null,"reasoning":"alt2"}}]})", true},
      {R"({"choices":[{"delta":{"reasoning":"hidden","reasoning_content":5}}]})", true},
      {R"({"choices":[{"delta":{"reasoning_content":"first","reasoning":"second"}}]})", true},
      {R"({"choices":[{"delta":{"reasoning_content":""}}]})", true},
      {R"({"choices":[{"delta":{"content":""},"finish_reason":"stop"}]})", true},
      {R"({"choices":[{"delta":{},"finish_reason":"length"}]})", true},
      {R"({"choices":[{"delta":{},"finish_reason":""}]})", true},
      {R"({"choices":[{"delta":{},"finish_reason":"st\u006fp"}]})", true},
      {R"({"choices":[{"delta":{},"finish_reason":3}]})", true},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_a","function":{"name":"read_","arguments":""}}]}}]})",
       false},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"file","arguments":"{\"path\":"}}]}}]})",
       false},
      {R"({"choices":[{"delta":{"tool_calls":null,"content":"x"}}]})", true},
      {R"({"choices":[],"usage":{"prompt_tokens":42,"completion_tokens":7}})", false},
      {R"({"usage":{"prompt_tokens":1.5}})", false},
      {R"({"usage":12})", true},
      {R"({"error":{"message":"overloaded"}})", false},
      {R"({"error":"boom"})", false},
      {R"({"error":{"code":1}})", false},
      {R"({"choices":[{"delta":{"content":"dup"},"delta":{"content":"licate"}}]})", false},
      {R"({"choices":[{"delta":{"content":"a","content":"b"}}]})", false},
      {R"({"choices":[],"choices":[{"delta":{"content":"c"}}]})", false},
      {R"({"choices":[{"delta":{"cont\u0065nt":"escaped key"}}]})", false},
      {R"({"choices":[{"delta":{"content":"x"},"logprobs":{"content":[]}}]})", false},
      {R"({"created":1e5,"choices":[{"delta":{"content":"exp"}}]})", false},
      {R"({"created":1e999,"choices":[{"delta":{"content":"overflow"}}]})", false},
      {R"({"created":-0.25,"choices":[{"delta":{"content":"neg"}}]})", true},
      {R"({"created":01,"choices":[]})", false},
      {R"({"created":1.,"choices":[]})", false},
      {R"({"created":-,"choices":[]})", false},
      {R"({"flag":true,"other":false,"none":null,"choices":[]})", true},
      {R"({"flag":True})", false},
      {R"({"choices":[{"delta":{"content":"x"}}],})", false},
      {R"({"choices":[{"delta":{"content":"x"}}]}x)", false},
      {R"({"choices":[{"delta":{"content":"x"}}])", false},
      {R"("just a string")", false},
      {R"([1,2])", false},
      {R"(5)", false},
      {R"(null)", false},
      {R"(nope)", false},
      {R"({"choices":[{"delta":{"content":"<think>plan</think>Answer"}}]})", true},
      {R"({"choices":[{"delta":{"content":"see <tool_call>{\"name\":\"read_file\"}"}}]})", true},
  };
  return table;
}

TEST(PerfDeltaScan, EachShapeAgreesWithTheFullParse) {
  DeltaScanner scanner;
  for (const auto& c : cases()) {
    DeltaEvent event;
    EXPECT_EQ(scanner.scan(c.payload, event), c.fast) << c.payload;
    // Whatever a full parse rejects is never read by the scanner.
    const auto parsed = nlohmann::json::parse(c.payload, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
      EXPECT_FALSE(c.fast) << c.payload;
    }
    expect_same({c.payload}, c.payload);
  }
}

TEST(PerfDeltaScan, StreamsOfShapesAgree) {
  std::vector<std::string> all;
  for (const auto& c : cases()) all.push_back(c.payload);
  expect_same(all, "the whole table in order");
  // A think block split across events, then plain text.
  expect_same({R"({"choices":[{"delta":{"content":"  <thi"}}]})",
               R"({"choices":[{"delta":{"content":"nk>pl\u0061n</th"}}]})",
               R"({"choices":[{"delta":{"content":"ink>Answer"}}]})",
               R"({"choices":[{"delta":{"content":" and more"},"finish_reason":"stop"}]})"},
              "think tags");
  // Native tool calls among fast text events.
  expect_same(
      {R"({"choices":[{"delta":{"content":"Reading."}}]})",
       R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_1","function":{"name":"read_file"}}]}}]})",
       R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{}"}}]}}]})",
       R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})",
       R"({"choices":[],"usage":{"prompt_tokens":12}})"},
      "tool calls");
}

// Random events built from the pieces the servers send, in random key orders, with random
// white space, escapes and value kinds.
TEST(PerfDeltaScan, RandomEventsAgree) {
  std::mt19937 rng(5);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  const std::vector<std::string> texts = {"word ",
                                          "caf\xc3\xa9",
                                          "\\n",
                                          "\\\"q\\\"",
                                          "\\u00e9",
                                          "\\ud83d\\ude00",
                                          "\\ud83d",
                                          "<",
                                          "think",
                                          "</think>",
                                          "<think>",
                                          "\\\\",
                                          "\xf0\x9f\x98\x80",
                                          "\\t",
                                          "\\u003c",
                                          "12",
                                          "\xe2\x80\xa8",
                                          "  "};
  auto string_value = [&] {
    std::string s = "\"";
    for (std::size_t i = 0, n = pick(5); i < n; ++i) s += texts[pick(texts.size())];
    return s + "\"";
  };
  auto value = [&] {
    switch (pick(8)) {
      case 0:
        return std::string("null");
      case 1:
        return std::string("3");
      case 2:
        return std::string("true");
      default:
        return string_value();
    }
  };
  auto ws = [&] { return std::string(pick(3) == 0 ? " \n" : ""); };
  auto object = [&](std::vector<std::string> members) {
    std::shuffle(members.begin(), members.end(), rng);
    std::string out = "{" + ws();
    for (std::size_t i = 0; i < members.size(); ++i) out += (i ? "," + ws() : "") + members[i];
    return out + ws() + "}";
  };
  std::vector<std::string> stream;
  for (int i = 0; i < 400; ++i) {
    std::vector<std::string> delta;
    for (const char* key : {"content", "reasoning", "reasoning_content", "role"}) {
      if (pick(2) == 0) delta.push_back(std::string("\"") + key + "\":" + ws() + value());
    }
    std::vector<std::string> choice = {"\"index\":0", "\"delta\":" + object(delta)};
    if (pick(3) == 0) choice.push_back("\"finish_reason\":" + value());
    std::vector<std::string> event = {"\"id\":\"chatcmpl-1\"",
                                      "\"choices\":[" + object(choice) + "]"};
    if (pick(4) == 0) event.push_back("\"usage\":null");
    stream.push_back(object(event));
    expect_same({stream.back()}, stream.back());
  }
  expect_same(stream, "the random stream");
}

}  // namespace
}  // namespace orvik::agent::engine
