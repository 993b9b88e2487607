// Remote token counting against the scripted /tokenize endpoint.
#include <gtest/gtest.h>

#include "agent/engine/agent_http_client.hpp"
#include "agent/engine/token_count.hpp"
#include "base/crypto.hpp"
#include "engine_test_support.hpp"

namespace orvik::agent::engine {
namespace {

using namespace std::chrono_literals;
using testing::CountingClock;
using testing::FakeModelServer;
using testing::json;
using testing::TempDir;

// State and client are members, so several counts within one test share the cache, while each test
// starts with a new fixture and an empty cache.
class TokenCountTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::clear_proxies(); }

  // The base URL ends in a slash, and a later check expects the target /v1/tokenize, so joining
  // the two must not double the slash.
  ModelSettings settings(const FakeModelServer& server, std::string model = "m1") {
    ModelSettings s;
    s.base_url = server.base_url("/v1/");
    s.api_key = "k";
    s.model = std::move(model);
    s.remote_token_counting = true;
    return s;
  }

  // Runs one count to its end on the fixture's state. The null clock leaves the choice of clock to
  // the code under test; the timing test passes its own.
  bool count(std::vector<std::string> texts, const ModelSettings& s,
             base::async::CancellationToken cancel = {}) {
    return testing::run(
        count_tokens_remote(std::move(texts), s, state, cancel, {&client, nullptr}));
  }

  TempDir dir;
  TokenCountState state;
  base::HttpClient client = build_agent_http_client();
};

// Follows one cache through three calls: a first request, a call answered from the cache alone,
// and a call for another model.
TEST_F(TokenCountTest, CountsNewTextsOnceAndCachesThemPerModel) {
  // Two scripted replies, used in order. Only the first one names a tokenizer.
  FakeModelServer server(
      dir, {{"tokenize", json::array({{{"json", {{"counts", {3, 0}}, {"tokenizer", "bpe"}}}},
                                      {{"json", {{"counts", {5}}}}}})}});
  ModelSettings s = settings(server);
  // The empty text and the second "alpha" are dropped before sending, so the counts 3 and 0 belong
  // to "alpha" and "beta" in order of first appearance.
  EXPECT_TRUE(count({"alpha", "", "beta", "alpha"}, s));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["target"], "/v1/tokenize");
  EXPECT_EQ(FakeModelServer::body_of(requests[0]), R"({"model":"m1","texts":["alpha","beta"]})");
  // Checks the position as well as the value, so adding or reordering request headers affects this
  // line.
  EXPECT_EQ(requests[0]["headers"][3], json::array({"content-type", "application/json"}));
  EXPECT_EQ(state.token_cache.at(token_cache_key("m1", "alpha")), 3u);
  // Zero is a valid count and is cached like any other; it must not be taken for a missing entry.
  EXPECT_EQ(state.token_cache.at(token_cache_key("m1", "beta")), 0u);
  EXPECT_EQ(state.tokenizer, "bpe");
  // The explicit length 3 keeps the NUL between model and hash. Without it the string would end at
  // "m1", as a C string does.
  EXPECT_EQ(token_cache_key("m1", "alpha"), std::string("m1\0", 3) + base::sha256_hex("alpha"));

  // All cached or empty: no request.
  EXPECT_TRUE(count({"beta", "", "alpha"}, s));
  EXPECT_EQ(server.requests().size(), 1u);
  // Another model counts again; a reply without a tokenizer name leaves it empty.
  EXPECT_TRUE(count({"alpha"}, settings(server, "m2")));
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(state.tokenizer, "");
}

// The server has a good reply ready, so the false result can only come from the setting and not
// from a failed request.
TEST_F(TokenCountTest, SwitchedOffMeansNoRequest) {
  FakeModelServer server(dir, {{"tokenize", json::array({{{"json", {{"counts", {1}}}}}})}});
  ModelSettings s = settings(server);
  s.remote_token_counting = false;
  EXPECT_FALSE(count({"x"}, s));
  EXPECT_TRUE(server.requests().empty());
}

// A reply is taken as a whole or not at all: one bad entry discards the good ones beside it.
TEST_F(TokenCountTest, BadRepliesStoreNothing) {
  // Four texts are sent each time. The bad entry mostly sits in third place behind valid counts,
  // so storing entries while still checking them would leave traces in the cache. The large number
  // is 2^53, one above the last integer a double can hold without ambiguity.
  const std::vector<json> replies = {
      {{"json", {{"counts", {1, 2, 3}}}}},  // 3 counts for 4 texts
      {{"json", {{"counts", {1, 2, -1, 4}}}}},
      {{"json", {{"counts", {1, 2, 2.5, 4}}}}},
      {{"json", {{"counts", {1, 2, "3", 4}}}}},
      {{"json", {{"counts", {1, 2, 9007199254740992ull, 4}}}}},
      {{"body", "not json"}},
      {{"json", json::array({1, 2, 3, 4})}},
      {{"status", 500}, {"json", {{"error", "x"}}}},
  };
  for (const auto& reply : replies) {
    // A separate folder, server and state for each reply, so nothing stored by one case can hide
    // in the next.
    TempDir own;
    FakeModelServer server(own, {{"tokenize", json::array({reply})}});
    TokenCountState fresh;
    EXPECT_FALSE(testing::run(
        count_tokens_remote({"a", "b", "c", "d"}, settings(server), fresh, {}, {&client, nullptr})))
        << reply.dump();
    EXPECT_TRUE(fresh.token_cache.empty());
    EXPECT_FALSE(fresh.tokenizer);
    // A malformed reply or a status 500 does not mark the model as unsupported; the next test
    // shows which statuses do.
    EXPECT_FALSE(fresh.tokenize_unsupported_model);
  }
}

// Status 404 or 405 is remembered as "this model has no token counting", which saves a useless
// request on every later count.
TEST_F(TokenCountTest, NotFoundMarksTheModelUntilAnotherModelIsUsed) {
  for (int status : {404, 405}) {
    TempDir own;
    FakeModelServer server(
        own, {{"tokenize", json::array({{{"status", status}}, {{"json", {{"counts", {1}}}}}})}});
    TokenCountState st;
    auto run_count = [&](const ModelSettings& s) {
      return testing::run(count_tokens_remote({"t"}, s, st, {}, {&client, nullptr}));
    };
    EXPECT_FALSE(run_count(settings(server)));
    EXPECT_EQ(st.tokenize_unsupported_model, "m1");
    EXPECT_FALSE(run_count(settings(server)));
    // Still one request after two calls: the second was refused from the mark alone.
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(run_count(settings(server, "m2")));
    // The success for m2 leaves the mark on m1 in place.
    EXPECT_EQ(st.tokenize_unsupported_model, "m1");
  }
}

// Unlike 404, a 500 leaves no mark, so the same model is asked again and the second reply is used.
TEST_F(TokenCountTest, ServerErrorsRetryNextTime) {
  FakeModelServer server(
      dir, {{"tokenize", json::array({{{"status", 500}}, {{"json", {{"counts", {1}}}}}})}});
  EXPECT_FALSE(count({"t"}, settings(server)));
  EXPECT_TRUE(count({"t"}, settings(server)));
  EXPECT_EQ(server.requests().size(), 2u);
}

// The size is checked before storing, not after. With 20000 entries the first count still fits and
// makes 20001; the second finds the cache over the limit, empties it and stores only its own
// entry, leaving 1.
TEST_F(TokenCountTest, AFullCacheIsEmptiedBeforeTheNextStore) {
  FakeModelServer server(dir, {{"tokenize", json::array({{{"json", {{"counts", {1}}}}}})}});
  for (int i = 0; i < 20000; ++i) state.token_cache["k" + std::to_string(i)] = 1;
  EXPECT_TRUE(count({"one"}, settings(server)));
  EXPECT_EQ(state.token_cache.size(), 20001u);
  EXPECT_TRUE(count({"two"}, settings(server)));
  EXPECT_EQ(state.token_cache.size(), 1u);
}

// The server accepts the request but does not answer. The count must end either by its time limit
// or by cancellation, and store nothing in both cases.
TEST_F(TokenCountTest, SlowAnswersAndCancellation) {
  FakeModelServer server(dir, {{"tokenize", json::array({{{"hang_before_head", true}}})}});
  {
    CountingClock clock;
    auto pending =
        testing::start(count_tokens_remote({"t"}, settings(server), state, {}, {&client, &clock}));
    // Time may move only once the count is waiting on the clock; advancing earlier could pass
    // before the deadline is set.
    ASSERT_TRUE(clock.wait_for_wait(1));
    // The limit is 5000 ms: at 4999 the call is still pending, and one more millisecond ends it.
    // The 20 ms wait is real time, giving a premature end the chance to show.
    clock.advance(4999ms);
    EXPECT_EQ(pending.wait_for(20ms), std::future_status::timeout);
    clock.advance(1ms);
    EXPECT_FALSE(pending.get());
  }
  {
    CountingClock clock;
    base::async::CancellationToken cancel;
    auto pending = testing::start(
        count_tokens_remote({"t"}, settings(server), state, cancel, {&client, &clock}));
    ASSERT_TRUE(clock.wait_for_wait(1));
    // The clock is not advanced here, so the call can end only through the token.
    cancel.cancel();
    EXPECT_FALSE(pending.get());
  }
  EXPECT_TRUE(state.token_cache.empty());
}

}  // namespace
}  // namespace orvik::agent::engine
