/*
 * Runs the Kelvo assistant coroutine and its tool wrapper against a scripted local HTTP peer and
 * checks both the returned text and the requests the peer recorded. Event strings are framed as a
 * stream, wrapped into a reply, and listed under the chat route; the code under test then posts to
 * that route and turns what it reads into one string. Failures come back as that string too, so
 * the tests compare text instead of catching exceptions. When a script holds fewer replies than
 * there are requests, the expectations count on the last reply being served again.
 */
#include "agent/tools/kelvo_assistant.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "../base/http_test_support.hpp"
#include "base/async/runtime.hpp"
#include "base/http.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

namespace orvik::agent::tools {
namespace {

using base::Json;
using base::testing::HttpPeer;
using base::testing::TempDir;
using nlohmann::json;

// Frames each event as one `data:` line closed by a blank line, so "[DONE]" becomes "data:
// [DONE]\n\n". Events need not be valid JSON, which lets the tests send broken ones.
std::string sse(const std::vector<std::string>& events) {
  std::string out;
  for (const auto& e : events) out += "data: " + e + "\n\n";
  return out;
}

// Puts the whole event list into a single step of a chunked reply. The result is plain JSON, so a
// test can append further steps to it, as the stalling reply does.
json reply(const std::vector<std::string>& events, int status = 200) {
  return {{"status", status},
          {"headers", json::array({json::array({"content-type", "text/event-stream"})})},
          {"chunked", true},
          {"steps", json::array({{{"data", sse(events)}}})}};
}

json chat_script(const std::vector<json>& replies) {
  return {{"routes",
           json::array({{{"path", "/api/ai/chat"}, {"method", "POST"}, {"replies", replies}}})}};
}

// The two text events share the id "t", and the two tool events below share the call id "c1"; the
// shared id ties the later event to the earlier one.
const std::string kText1 = R"({"type":"text-start","id":"t"})";
const std::string kText2 = R"({"type":"text-delta","id":"t","delta":"Hello"})";
const std::string kStop = R"({"type":"finish","finishReason":"stop"})";
const std::string kAsk1 =
    R"({"type":"tool-input-available","toolCallId":"c1","toolName":"send_mail","input":{"to":"x"}})";
const std::string kAsk2 = R"({"type":"tool-approval-request","toolCallId":"c1","approvalId":"a1"})";
const std::string kAskFinish = R"({"type":"finish","finishReason":"tool-calls"})";

// The base ends in "/api/v1/" on purpose: requests must still reach "/api/ai/chat", which works
// only if that suffix is removed first. The extra headers are listed out of alphabetical order so
// that the order test means something.
KelvoAssistantSettings settings_for(const HttpPeer& peer) {
  return {peer.url("/api/v1/"), "tok-1", {{"x-organization-id", "org"}, {"a-first", "1"}}};
}

// Blocks until the coroutine has finished, so the settings and context passed by reference outlive
// the run. Tests that must act during a run spawn it themselves instead.
std::string call(const KelvoAssistantSettings& settings, std::string prompt,
                 std::optional<std::string> context, const engine::ToolContext& ctx,
                 CloudExchangeOptions options = {}) {
  return base::testing::run(
      run_kelvo_assistant(settings, std::move(prompt), std::move(context), ctx, options));
}

// The counter is shared because the callback outlives this function while the test still reads the
// count. The coroutine reaches `asked` through the closure object, so the callback has to stay
// alive until its awaitable completes.
std::shared_ptr<const engine::ApprovalCallback> approve_all(std::shared_ptr<int> asked) {
  return std::make_shared<const engine::ApprovalCallback>(
      [asked](std::string, std::string, const Json&) -> boost::asio::awaitable<bool> {
        ++*asked;
        co_return true;
      });
}

TEST(KelvoAssistantText, BaseAndRequestText) {
  const std::vector<std::pair<std::string, std::string>> bases = {
      {"https://k.example/api/v1/", "https://k.example"},
      {"https://k.example///", "https://k.example"},
      {"https://k.example/api/v1/api/v1", "https://k.example/api/v1"},
      {"https://k.example/API/V1", "https://k.example/API/V1"},
      {"https://k.example/x/api/v1//", "https://k.example/x"},
  };
  for (const auto& [in, out] : bases) EXPECT_EQ(normalize_kelvo_base(in), out) << in;
  EXPECT_EQ(kelvo_request_text("p", std::nullopt), "p");
  // An empty prompt does not suppress the separator; the context still follows a blank line and
  // its heading.
  EXPECT_EQ(kelvo_request_text("", std::string("c")), "\n\nContext:\nc");
}

TEST(KelvoAssistantExchange, SendsTheConversationAndReturnsTheReply) {
  TempDir dir;
  HttpPeer peer(dir, chat_script({reply({kText1, kText2, kStop})}));
  engine::ToolContext ctx("/", "/", {});
  EXPECT_EQ(call(settings_for(peer), "do it", "ctx", ctx), "Hello");
  EXPECT_EQ(call(settings_for(peer), "do it", "ctx", ctx), "Hello");

  auto requests = peer.records();
  ASSERT_EQ(requests.size(), 2u);
  const auto& r = requests[0];
  // The headers in their order, the extra ones by name.
  std::vector<std::string> names;
  for (const auto& h : r.at("headers")) names.push_back(h.at(0).get<std::string>());
  // Gives iterators into one vector, so comparing two of them with `<` compares the positions of
  // the headers in the request.
  auto at = [&](const std::string& n) { return std::find(names.begin(), names.end(), n); };
  ASSERT_NE(at("content-type"), names.end());
  EXPECT_LT(at("content-type"), at("jwt-token"));
  EXPECT_LT(at("jwt-token"), at("a-first"));
  EXPECT_LT(at("a-first"), at("x-organization-id"));
  EXPECT_EQ(HttpPeer::header_of(r, "jwt-token"), "tok-1");

  const std::string body_text = HttpPeer::body_of(r);
  const json body = json::parse(body_text);
  // The parsed object keeps its keys sorted, so dumping it again matches the sent text only if
  // that text was already sorted and free of extra whitespace.
  EXPECT_EQ(body_text, body.dump());  // compact, keys ascending
  EXPECT_EQ(body["kelvoAddress"], "http://127.0.0.1:" + std::to_string(peer.port()));
  EXPECT_EQ(body["permissionMode"], "auto");
  EXPECT_EQ(body["skipSaveMessages"], true);
  ASSERT_EQ(body["messages"].size(), 1u);
  EXPECT_EQ(body["messages"][0]["role"], "user");
  EXPECT_EQ(body["messages"][0]["parts"],
            json::parse(R"([{"type":"text","text":"do it\n\nContext:\nctx"}])"));
  // Every call is a new conversation.
  const json second = json::parse(HttpPeer::body_of(requests[1]));
  EXPECT_NE(body["id"], second["id"]);
  EXPECT_NE(body["messages"][0]["id"], second["messages"][0]["id"]);
  EXPECT_NE(body["id"], body["messages"][0]["id"]);
  EXPECT_EQ(body["id"].get<std::string>().size(), 36u);
}

TEST(KelvoAssistantExchange, BrokenAndRefusedRepliesBecomeErrorTexts) {
  struct Case {
    json reply;
    std::string text;
  };
  // The prefix covers errors found in the stream; refused statuses use a different wording that
  // carries the code and the body. The stream messages end in a newline even when no partial text
  // follows.
  const std::string kErr = "[error] Kelvo assistant error: ";
  const std::string kEnded = "Cloud stream ended before completion\n";
  // A 200 body without `data:` framing yields no events and so counts as a stream that ended
  // early. The first terminal event wins: after an abort, the later error and stop change nothing.
  // A finish without a reason is accepted, "[DONE]" is skipped without ending the reading, and
  // "[1]" and "{}" are valid JSON but not valid chunks. The 502 body is decoded by its declared
  // charset, where byte 0xe9 is é.
  const std::vector<Case> cases = {
      {{{"status", 401}, {"body", "unauthorized"}},
       "[error] Kelvo assistant request failed (401): unauthorized"},
      {{{"status", 500}}, "[error] Kelvo assistant request failed (500): "},
      {{{"status", 502},
        {"headers", json::array({json::array({"content-type", "text/plain; charset=ISO-8859-1"})})},
        {"body_b64", "Y2Fm6Q=="}},  // "caf\xe9"
       "[error] Kelvo assistant request failed (502): caf\u00e9"},
      {{{"status", 200}, {"body", R"({"type":"finish"})"}}, kErr + kEnded},
      {reply({kText1, kText2}), kErr + kEnded + "Partial response (task incomplete):\nHello"},
      {reply({R"({"type":"abort"})", R"({"type":"error","errorText":"later"})", kStop}),
       kErr + "Cloud generation aborted\n"},
      {reply({R"({"type":"error"})", kStop}), kErr + "\n"},
      {reply({R"({"type":"finish","finishReason":"length"})"}),
       kErr + "Cloud generation ended with length\n"},
      {reply({R"({"type":"finish"})"}), "(the cloud assistant returned no text)"},
      {reply({kText1, "[DONE]", kText2, kStop}), "Hello"},
      {reply({"[1]", kText1, kText2, kStop}), kErr + "Invalid UI message chunk\n"},
      {reply({"{}", kStop}), kErr + "Invalid UI message chunk\n"},
      {reply({R"({"type":"tool-output-available","toolCallId":"nope"})", kStop}),
       kErr + "No tool invocation found for tool call ID \"nope\".\n"},
  };
  std::vector<json> replies;
  // Replies are queued in case order and each case must cause exactly one request; a retry or a
  // skipped request would shift the replies for the cases after it.
  for (const auto& c : cases) replies.push_back(c.reply);
  TempDir dir;
  HttpPeer peer(dir, chat_script(replies));
  engine::ToolContext ctx("/", "/", {});
  for (const auto& c : cases) {
    EXPECT_EQ(call(settings_for(peer), "p", std::nullopt, ctx), c.text) << c.reply.dump();
  }
  // A lone brace stops the reading with the parser's message; the events after it never apply.
  TempDir dir2;
  HttpPeer brace(dir2, chat_script({reply({kText1, kText2, "{", kStop})}));
  const std::string text = call(settings_for(brace), "p", std::nullopt, ctx);
  // Only the two ends are compared, since the parser's own wording lies between them.
  EXPECT_TRUE(text.starts_with(kErr + "JSON parsing failed: ")) << text;
  EXPECT_TRUE(text.ends_with("\nPartial response (task incomplete):\nHello")) << text;
}

// The first reply asks for approval of call "c1" and finishes with "tool-calls", which leads to
// the callback and a second request. The second reply sends only the output of "c1", not the call
// itself, so the run must carry its message state across exchanges; otherwise this would be the
// "No tool invocation found" error.
TEST(KelvoAssistantExchange, ApprovalsContinueTheSameMessage) {
  TempDir dir;
  const std::string done =
      R"({"type":"tool-output-available","toolCallId":"c1","output":{"ok":true}})";
  HttpPeer peer(
      dir, chat_script({reply({kAsk1, kAsk2, kAskFinish}), reply({done, kText1, kText2, kStop})}));
  auto asked = std::make_shared<int>(0);
  engine::ToolContext ctx("/", "/", {}, approve_all(asked));
  EXPECT_EQ(call(settings_for(peer), "mail x", std::nullopt, ctx),
            "[cloud tools completed: send_mail]\nHello");
  EXPECT_EQ(*asked, 1);
  auto requests = peer.records();
  ASSERT_EQ(requests.size(), 2u);
  const json first = json::parse(HttpPeer::body_of(requests[0]));
  const json second = json::parse(HttpPeer::body_of(requests[1]));
  // A continuation keeps the conversation id, unlike a separate call, and adds the assistant
  // message holding the answered approval after the user's message.
  EXPECT_EQ(first["id"], second["id"]);
  ASSERT_EQ(second["messages"].size(), 2u);
  EXPECT_EQ(second["messages"][1]["role"], "assistant");
  EXPECT_EQ(second["messages"][1]["parts"][0]["state"], "approval-responded");
  EXPECT_EQ(second["messages"][1]["parts"][0]["approval"],
            json::parse(R"({"id":"a1","approved":true})"));
}

// The single scripted reply repeats, so each exchange asks for approval again. The 25th reply is
// still put to the callback, which makes 25 approvals, but no 26th request carries that answer.
TEST(KelvoAssistantExchange, ARunStopsAfterTwentyFiveExchanges) {
  TempDir dir;
  HttpPeer peer(dir, chat_script({reply({kAsk1, kAsk2, kAskFinish})}));
  auto asked = std::make_shared<int>(0);
  engine::ToolContext ctx("/", "/", {}, approve_all(asked));
  EXPECT_EQ(call(settings_for(peer), "p", std::nullopt, ctx),
            "[error] Cloud approval continuation limit reached. Do not repeat previously "
            "completed actions.");
  EXPECT_EQ(peer.records().size(), 25u);
  EXPECT_EQ(*asked, 25);
}

TEST(KelvoAssistantExchange, AbortsIdleLimitAndUnsendableHeaders) {
  TempDir dir;
  json stall = reply({kText1});
  // After the first event the reply neither sends more nor ends, so a run can finish only by
  // cancellation or by the idle limit.
  stall["steps"].push_back({{"hang", true}});
  // The blocks below share this peer and its records add up: the first adds none, the second adds
  // one, and the third therefore waits for a count of two.
  HttpPeer peer(dir, chat_script({stall}));
  {
    base::async::CancellationToken cancel;
    cancel.cancel();
    engine::ToolContext ctx("/", "/", cancel);
    EXPECT_EQ(call(settings_for(peer), "p", std::nullopt, ctx),
              "[error] Kelvo assistant call aborted.");
    EXPECT_TRUE(peer.records().empty());
  }
  {
    // Aborted while the reply stalls: at once, not at the idle limit.
    base::async::CancellationToken cancel;
    engine::ToolContext ctx("/", "/", cancel);
    // Spawned with a future so that this thread stays free to cancel while the run is in progress.
    auto done = boost::asio::co_spawn(
        base::async::Runtime::shared().executor(),
        run_kelvo_assistant(settings_for(peer), "p", std::nullopt, ctx), boost::asio::use_future);
    while (peer.records().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancel.cancel();
    EXPECT_EQ(done.get(), "[error] Kelvo assistant call aborted.");
  }
  {
    // The manual clock lets the idle limit pass without real waiting. The options hold a plain
    // pointer to it, so it must outlive the run.
    base::async::ManualClock clock;
    CloudExchangeOptions options;
    options.clock = &clock;
    engine::ToolContext ctx("/", "/", {});
    auto done = boost::asio::co_spawn(
        base::async::Runtime::shared().executor(),
        run_kelvo_assistant(settings_for(peer), "p", std::nullopt, ctx, options),
        boost::asio::use_future);
    // Once the head has come, the wait for the next piece is the one asleep.
    while (peer.records().size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    // Advances only while something sleeps, and repeats until the future is ready, so the test
    // does not depend on how many waits the run goes through.
    while (done.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
      if (clock.sleepers() > 0) clock.advance(std::chrono::seconds(300));
    }
    EXPECT_EQ(done.get(),
              "[error] Kelvo assistant request failed: kelvo assistant stream idle timeout");
  }
  // The second value is built from two literals because "\x01b" would be read as one longer hex
  // escape, `b` being a hex digit.
  for (const std::string& bad : std::vector<std::string>{"a\nb", std::string("a\x01") + "b"}) {
    const std::size_t before = peer.records().size();
    KelvoAssistantSettings settings = settings_for(peer);
    settings.headers["x-bad"] = bad;
    engine::ToolContext ctx("/", "/", {});
    const std::string text = call(settings, "p", std::nullopt, ctx);
    EXPECT_TRUE(text.starts_with("[error] Kelvo assistant request failed: error building request"))
        << text;
    EXPECT_NE(text.find("x-bad"), std::string::npos) << text;
    // The count is unchanged because the failure comes while the request is being built, before
    // anything is sent.
    EXPECT_EQ(peer.records().size(), before);
  }
}

TEST(KelvoAssistantTool, ArgumentsLabelAndToken) {
  TempDir dir;
  HttpPeer peer(dir, chat_script({reply({kText1, kText2, kStop})}));
  KelvoAssistantTool tool(settings_for(peer));
  EXPECT_EQ(tool.name(), "kelvo_assistant");
  // Pins the description's length in bytes, so an edit to that text has to update this number.
  EXPECT_EQ(tool.description().size(), 892u);
  EXPECT_FALSE(tool.is_read_only());
  EXPECT_EQ(tool.label(json::object()).value(), "");
  EXPECT_EQ(tool.label(json{{"prompt", std::string(300, 'a')}}).value(),
            base::truncate_middle(std::string(300, 'a'), 200));

  // The context as the page's script would read it: only truthy values count.
  const std::vector<std::pair<json, std::string>> contexts = {
      {nullptr, "p"},
      {false, "p"},
      {0, "p"},
      {"", "p"},
      {json::array(), "p\n\nContext:\n"},
      {json::object(), "p\n\nContext:\n[object Object]"},
      {true, "p\n\nContext:\ntrue"},
      {"c", "p\n\nContext:\nc"},
  };
  engine::ToolContext ctx("/", "/", {});
  for (const auto& [context, _] : contexts) {
    auto out = base::testing::run(tool.execute(json{{"prompt", "p"}, {"context", context}}, ctx));
    EXPECT_EQ(out.value(), "Hello");
  }
  tool.set_token("tok-2");
  // A missing prompt is not an error: the request goes out with empty text, and with the token set
  // just before.
  auto out = base::testing::run(tool.execute(json::object(), ctx));
  EXPECT_EQ(out.value(), "Hello");

  auto requests = peer.records();
  ASSERT_EQ(requests.size(), contexts.size() + 1);
  // The calls ran one after another, so request i belongs to context i. These requests keep the
  // first token, and only the last one carries the replacement.
  for (std::size_t i = 0; i < contexts.size(); ++i) {
    const json body = json::parse(HttpPeer::body_of(requests[i]));
    EXPECT_EQ(body["messages"][0]["parts"][0]["text"], contexts[i].second) << contexts[i].first;
    EXPECT_EQ(HttpPeer::header_of(requests[i], "jwt-token"), "tok-1");
  }
  const json last = json::parse(HttpPeer::body_of(requests.back()));
  EXPECT_EQ(last["messages"][0]["parts"][0]["text"], "");
  EXPECT_EQ(HttpPeer::header_of(requests.back(), "jwt-token"), "tok-2");
}

}  // namespace
}  // namespace orvik::agent::tools
