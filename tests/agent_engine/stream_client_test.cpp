// Streamed model calls end to end: the client and the assembler against the scripted model
// server on loopback, with the waits of each stage timed out or cancelled on a hand-moved clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "agent/engine/agent_http_client.hpp"
#include "agent/engine/stream_client.hpp"
#include "engine_test_support.hpp"

namespace orvik::agent::engine {
namespace {

using common::ChatMessage;
using common::ChatRole;
using namespace std::chrono_literals;
using testing::CountingClock;
using testing::FakeModelServer;
using ::testing::HasSubstr;
using testing::json;
using ::testing::StartsWith;
using testing::TempDir;

json chunk(json delta, json finish = nullptr) {
  return {{"id", "c"},
          {"object", "chat.completion.chunk"},
          {"choices",
           json::array({{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", finish}}})}};
}

// Callbacks that record what they saw; safe to read from the test thread.
struct Recorder {
  std::mutex mutex;
  std::vector<std::string> log;
  void add(std::string s) {
    std::lock_guard lock(mutex);
    log.push_back(std::move(s));
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return log;
  }
  StreamCallbacks callbacks() {
    return {[this](std::string_view t) { add("R:" + std::string(t)); },
            [this](std::string_view t) { add("T:" + std::string(t)); },
            [this](std::uint64_t i, std::string_view id, std::string_view name) {
              add("S:" + std::to_string(i) + ":" + std::string(id) + ":" + std::string(name));
            }};
  }
};

std::vector<ToolDefinition> stream_tools() {
  auto schema = std::make_shared<const json>(
      json::parse(R"({"type":"object","properties":{"path":{"type":"string"}}})"));
  return {{"read_file", "Reads a file", schema}};
}

std::vector<ChatMessage> conversation() {
  ChatMessage system, user;
  system.role = ChatRole::System;
  system.content = "You are terse.";
  user.role = ChatRole::User;
  user.content = "Read a.txt";
  return {system, user};
}

class StreamClientTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::clear_proxies(); }

  ModelSettings settings(const FakeModelServer& server) {
    ModelSettings s;
    s.base_url = server.base_url();
    s.api_key = "secret-token";
    s.model = "default";
    s.max_tokens = 32768;
    s.extra_headers = {{"x-organization-id", "org-7"}};
    return s;
  }

  // Runs one call to its end.
  tl::expected<ChatMessage, AgentError> call(const ModelSettings& s, Recorder& rec,
                                             base::async::CancellationToken cancel = {},
                                             base::async::Clock* clock = nullptr) {
    return testing::run(stream_chat_completion(s, conversation(), stream_tools(), rec.callbacks(),
                                               cancel, {&client, clock}));
  }

  TempDir dir;
  base::HttpClient client = build_agent_http_client();
};

TEST_F(StreamClientTest, AssemblesRepliesWhateverTheFraming) {
  struct Case {
    std::string name;
    json reply;
    std::string content;
    std::optional<std::string> reasoning;
    std::string finish;
    std::vector<std::string> log;
    std::optional<common::ToolCall> call;  // id checked when not empty
    std::optional<std::uint64_t> usage;
  };
  const json text_events =
      json::array({chunk({{"role", "assistant"}, {"content", ""}}), chunk({{"content", "Hé"}}),
                   chunk({{"content", "llo 😀"}}, "stop")});
  const std::vector<Case> cases = {
      {"text in one-byte pieces, CRLF",
       {{"events", text_events}, {"done", true}, {"piece_bytes", 1}, {"crlf", true}},
       "Héllo 😀",
       std::nullopt,
       "stop",
       {"T:Hé", "T:llo 😀"},
       std::nullopt,
       std::nullopt},
      {"close-delimited body without [DONE] but with a finish reason",
       {{"events", text_events}, {"framing", "close"}, {"piece_bytes", 5}},
       "Héllo 😀",
       std::nullopt,
       "stop",
       {"T:Hé", "T:llo 😀"},
       std::nullopt,
       std::nullopt},
      {"reasoning, think tags and a usage-only last event",
       {{"events",
         json::array({chunk({{"reasoning_content", "a"}}),
                      chunk({{"content", "<think>b</think>Answer"}}),
                      chunk(json::object(), "stop"),
                      {{"choices", json::array()}, {"usage", {{"prompt_tokens", 321}}}}})},
        {"done", true},
        {"piece_bytes", 3}},
       "Answer",
       "ab",
       "stop",
       {"R:a", "R:b", "T:Answer"},
       std::nullopt,
       321},
      {"tool call split over events and by index",
       {{"events",
         json::array({chunk({{"tool_calls",
                              {{{"index", 0},
                                {"id", "call_1"},
                                {"type", "function"},
                                {"function", {{"name", "read_"}, {"arguments", ""}}}}}}}),
                      chunk({{"tool_calls",
                              {{{"index", 0},
                                {"function", {{"name", "file"}, {"arguments", "{\"path\":"}}}}}}}),
                      chunk({{"tool_calls",
                              {{{"index", 0}, {"function", {{"arguments", "\"a.txt\"}"}}}}}}}),
                      chunk(json::object(), "tool_calls")})},
        {"done", true},
        {"piece_bytes", 2}},
       "",
       std::nullopt,
       "tool_calls",
       {"S:0:call_1:read_file"},
       common::ToolCall{"call_1", "read_file", R"({"path":"a.txt"})"},
       std::nullopt},
      {"text markup becomes a call",
       {{"events",
         json::array(
             {chunk({{"content", "Reading.\n<tool_call>\n<function=read_file>\n"}}),
              chunk({{"content",
                      "<parameter=path>\na.txt\n</parameter>\n</function>\n</tool_call>"}})})},
        {"done", true}},
       "Reading.",
       std::nullopt,
       "tool_calls",
       {"T:Reading.\n"},
       common::ToolCall{"", "read_file", R"({"path":"a.txt"})"},
       std::nullopt},
      {"data after [DONE] is ignored",
       {{"events", json::array({chunk({{"content", "ok"}})})},
        {"done", true},
        {"steps",
         json::array({{{"event", chunk({{"content", " more"}})}}, {{"data", "data: {bad\n\n"}}})}},
       "ok",
       std::nullopt,
       "stop",
       {"T:ok"},
       std::nullopt,
       std::nullopt},
      {"comments, other fields and a last line without a line feed",
       {{"body", ": keep-alive\nevent: message\nid: 1\n\ndata:" + chunk({{"content", "x"}}).dump() +
                     "\n\ndata: [DONE]"}},
       "x",
       std::nullopt,
       "stop",
       {"T:x"},
       std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeModelServer server(dir, {{"chat", json::array({c.reply})}});
    Recorder rec;
    auto r = call(settings(server), rec);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->role, ChatRole::Assistant);
    EXPECT_EQ(r->content, c.content);
    EXPECT_EQ(r->reasoning, c.reasoning);
    EXPECT_EQ(r->finish_reason, c.finish);
    EXPECT_EQ(rec.snapshot(), c.log);
    if (c.call) {
      ASSERT_TRUE(r->tool_calls);
      ASSERT_EQ(r->tool_calls->size(), 1u);
      const auto& got = r->tool_calls->front();
      if (!c.call->id.empty()) {
        EXPECT_EQ(got.id, c.call->id);
      }
      EXPECT_THAT(got.id, StartsWith("call_"));
      EXPECT_EQ(got.name, c.call->name);
      EXPECT_EQ(got.arguments, c.call->arguments);
    } else {
      EXPECT_FALSE(r->tool_calls);
    }
    EXPECT_EQ(r->usage ? std::optional<std::uint64_t>(r->usage->input_tokens) : std::nullopt,
              c.usage);
  }
}

TEST_F(StreamClientTest, FailuresWhileStreamingKeepThePartialReply) {
  struct Case {
    std::string name;
    json reply;
    std::string error;
    std::string finish;
  };
  const json hello = chunk({{"content", "partial"}});
  const std::vector<Case> cases = {
      {"ended without [DONE] or finish reason",
       {{"events", json::array({hello})}},
       "Model stream ended before completion.",
       "error"},
      {"finish reason length",
       {{"events", json::array({hello, chunk(json::object(), "length")})}, {"done", true}},
       "Model generation did not complete (finish_reason: length).",
       "length"},
      {"empty finish reason",
       {{"events", json::array({hello, chunk(json::object(), "")})}, {"done", true}},
       "Model generation did not complete (finish_reason: ).",
       ""},
      {"invalid JSON",
       {{"events", json::array({hello, "{not json"})}, {"done", true}},
       "Model stream contained invalid JSON.",
       "error"},
      {"JSON nested too deep",
       {{"events", json::array({hello, std::string(200, '[') + std::string(200, ']')})}},
       "Model stream contained invalid JSON.",
       "error"},
      {"not an object",
       {{"events", json::array({hello, json::array({1})})}, {"done", true}},
       "Model stream contained an invalid event.",
       "error"},
      {"in-band error",
       {{"events", json::array({hello, {{"error", {{"message", "overloaded"}}}}})}, {"done", true}},
       "Model stream failed: overloaded",
       "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeModelServer server(dir, {{"chat", json::array({c.reply})}});
    Recorder rec;
    auto r = call(settings(server), rec);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, AgentError::Kind::Failed);
    EXPECT_EQ(r.error().message, c.error);
    ASSERT_TRUE(r.error().partial);
    EXPECT_EQ(r.error().partial->content, "partial");
    EXPECT_EQ(r.error().partial->finish_reason, c.finish);
    EXPECT_EQ(r.error().partial->error, c.error);
  }
}

TEST_F(StreamClientTest, RepetitionLoopStopsTheCall) {
  json events = json::array();
  for (int i = 0; i < 20; ++i) events.push_back(chunk({{"content", "again and again "}}));
  FakeModelServer server(
      dir,
      {{"chat", json::array({{{"events", events}, {"steps", json::array({{{"hang", true}}})}}})}});
  Recorder rec;
  auto r = call(settings(server), rec);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message,
              StartsWith("Model text stopped after a repetition loop was detected: "));
  EXPECT_EQ(r.error().partial->finish_reason, "repetition");
}

TEST_F(StreamClientTest, RequestHeadersAndBodyByteForByte) {
  FakeModelServer server(
      dir,
      {{"chat", json::array({{{"events", json::array({chunk({{"content", "k"}}, "stop")})}}})}});
  ModelSettings s = settings(server);
  s.base_url += "/";  // one trailing slash is dropped
  s.session_header = "sess-1";
  Recorder rec;
  ASSERT_TRUE(call(s, rec));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& req = requests[0];
  EXPECT_EQ(req["method"], "POST");
  EXPECT_EQ(req["target"], "/api/v1/chat/completions");
  const std::string body =
      R"({"max_tokens":32768,"messages":[{"content":"You are terse.","role":"system"},)"
      R"({"content":"Read a.txt","role":"user"}],"model":"default","stream":true,)"
      R"("stream_options":{"include_usage":true},"tools":[{"function":{"description":"Reads a file",)"
      R"("name":"read_file","parameters":{"properties":{"path":{"type":"string"}},"type":"object"}},)"
      R"("type":"function"}]})";
  EXPECT_EQ(FakeModelServer::body_of(req), body);
  json want = json::array({{"Host", "127.0.0.1:" + std::to_string(server.port())},
                           {"User-Agent", "orvik-agent/0.1.0"},
                           {"Accept", "*/*"},
                           {"content-type", "application/json"},
                           {"authorization", "Bearer secret-token"},
                           {"x-orvik-session", "sess-1"},
                           {"x-organization-id", "org-7"},
                           {"Content-Length", std::to_string(body.size())}});
  EXPECT_EQ(req["headers"], want);

  s.base_url = server.base_url("/api/v1//");
  ASSERT_TRUE(call(s, rec));
  EXPECT_EQ(server.requests().back()["target"], "/api/v1//chat/completions");
}

TEST_F(StreamClientTest, ErrorStatusesAndTheirBodies) {
  const std::string long_body = std::string(1999, 'e') + "Z";
  FakeModelServer server(
      dir,
      {{"chat",
        json::array({{{"status", 500}, {"body", long_body}, {"framing", "length"}},
                     {{"status", 429}, {"body", "  slow down  \n"}, {"piece_bytes", 1}},
                     // An error body that never ends: read up to the cap only.
                     {{"status", 502},
                      {"steps", json::array({{{"repeat", -1}, {"data", "bad gateway "}}})}}})}});
  Recorder rec;
  auto first = call(settings(server), rec);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind, AgentError::Kind::RequestFailed);
  EXPECT_EQ(first.error().message, "Model request failed (500): " + std::string(500, 'e'));
  auto second = call(settings(server), rec);
  EXPECT_EQ(second.error().message, "Model request failed (429):   slow down  \n");
  auto third = call(settings(server), rec);
  ASSERT_FALSE(third);
  EXPECT_THAT(third.error().message, StartsWith("Model request failed (502): bad gateway bad"));
  EXPECT_TRUE(rec.snapshot().empty());
}

TEST_F(StreamClientTest, AnEndlessLineIsCapped) {
  FakeModelServer server(
      dir,
      {{"chat",
        json::array(
            {{{"steps", json::array({{{"data", "data: {\"choices\":[{\"delta\":{\"content\":\""}},
                                     {{"repeat", -1}, {"data", std::string(65536, 'x')}}})}}})}});
  Recorder rec;
  auto r = call(settings(server), rec);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, AgentError::Kind::Failed);
  EXPECT_EQ(r.error().message,
            "Model stream sent a line longer than 4194304 bytes and was stopped.");
}

TEST_F(StreamClientTest, TransportErrors) {
  FakeModelServer server(
      dir, {{"chat", json::array({{{"close_before_head", true}},
                                  {{"events", json::array({chunk({{"content", "so far"}})})},
                                   {"steps", json::array({{{"close", true}}})}}})}});
  Recorder rec;
  auto before_head = call(settings(server), rec);
  ASSERT_FALSE(before_head);
  EXPECT_EQ(before_head.error().kind, AgentError::Kind::RequestFailed);
  EXPECT_THAT(before_head.error().message, HasSubstr(": "));
  auto mid_body = call(settings(server), rec);
  ASSERT_FALSE(mid_body);
  EXPECT_EQ(mid_body.error().kind, AgentError::Kind::Failed);
  EXPECT_FALSE(mid_body.error().message.empty());
  EXPECT_EQ(mid_body.error().partial->content, "so far");
  EXPECT_EQ(mid_body.error().partial->finish_reason, "error");

  ModelSettings nowhere = settings(server);
  nowhere.base_url = "http://127.0.0.1:1/v1";
  auto refused = call(nowhere, rec);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, AgentError::Kind::RequestFailed);
  nowhere.base_url = "not a url";
  EXPECT_EQ(call(nowhere, rec).error().kind, AgentError::Kind::RequestFailed);
}

// ---- waits: idle timeouts and cancellation at each stage ----

TEST_F(StreamClientTest, IdleTimeoutBeforeTheHead) {
  FakeModelServer server(dir, {{"chat", json::array({{{"hang_before_head", true}}})}});
  ModelSettings s = settings(server);
  s.idle_timeout_ms = 1500;
  CountingClock clock;
  Recorder rec;
  auto pending = testing::start(stream_chat_completion(s, conversation(), stream_tools(),
                                                       rec.callbacks(), {}, {&client, &clock}));
  ASSERT_TRUE(clock.wait_for_wait(1));
  clock.advance(1499ms);
  EXPECT_EQ(pending.wait_for(20ms), std::future_status::timeout);
  clock.advance(1ms);
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            AgentError::request_failed("Model stream was idle for 1500ms and was stopped."));
}

TEST_F(StreamClientTest, IdleTimeoutMidBodyUsesTheDefault) {
  FakeModelServer server(
      dir, {{"chat", json::array({{{"events", json::array({chunk({{"content", "half"}})})},
                                   {"steps", json::array({{{"hang", true}}})}}})}});
  CountingClock clock;
  Recorder rec;
  auto pending = testing::start(stream_chat_completion(
      settings(server), conversation(), stream_tools(), rec.callbacks(), {}, {&client, &clock}));
  ASSERT_TRUE(testing::wait_until([&] { return !rec.snapshot().empty(); }));
  ASSERT_TRUE(clock.wait_for_wait(2));
  clock.advance(300000ms);
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, AgentError::Kind::Failed);
  EXPECT_EQ(r.error().message, "Model stream was idle for 300000ms and was stopped.");
  EXPECT_EQ(r.error().partial->content, "half");
}

TEST_F(StreamClientTest, CancelledBeforeSendingSendsNothing) {
  FakeModelServer server(dir, {{"chat", json::array({{{"done", true}}})}});
  base::async::CancellationToken cancel;
  cancel.cancel();
  Recorder rec;
  auto r = call(settings(server), rec, cancel);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AgentError::aborted());
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(StreamClientTest, CancelledAtEachWait) {
  struct Case {
    std::string name;
    json reply;
    int waits;        // the wait to cancel in
    bool after_text;  // cancel once the first text has arrived
    AgentError::Kind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"awaiting the head", {{"hang_before_head", true}}, 1, false, AgentError::Kind::Aborted, ""},
      {"reading the error body",
       {{"status", 503}, {"steps", json::array({{{"data", "overlo"}}, {{"hang", true}}})}},
       2,
       false,
       AgentError::Kind::RequestFailed,
       "Model request failed (503): "},
      {"streaming",
       {{"events", json::array({chunk({{"content", "so far"}})})},
        {"steps", json::array({{{"hang", true}}})}},
       2,
       true,
       AgentError::Kind::Failed,
       "aborted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeModelServer server(dir, {{"chat", json::array({c.reply})}});
    CountingClock clock;
    Recorder rec;
    base::async::CancellationToken cancel;
    auto pending =
        testing::start(stream_chat_completion(settings(server), conversation(), stream_tools(),
                                              rec.callbacks(), cancel, {&client, &clock}));
    if (c.after_text) {
      ASSERT_TRUE(testing::wait_until([&] { return !rec.snapshot().empty(); }));
    }
    ASSERT_TRUE(clock.wait_for_wait(c.waits));
    cancel.cancel();
    auto r = pending.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().message, c.message);
    if (c.kind == AgentError::Kind::Failed) {
      EXPECT_EQ(r.error().partial->content, "so far");
      EXPECT_EQ(r.error().partial->finish_reason, "aborted");
      EXPECT_EQ(r.error().partial->error, "aborted");
    }
  }
}

}  // namespace
}  // namespace orvik::agent::engine
