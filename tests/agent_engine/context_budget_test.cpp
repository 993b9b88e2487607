// Token estimates, the window and its shares, and the usage record in its three countings.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "agent/engine/agent.hpp"
#include "agent/engine/request_prep.hpp"
#include "agent/engine/token_budget.hpp"
#include "context_test_support.hpp"
#include "loop_fake_tools.hpp"

namespace orvik::agent::engine {
namespace {

using namespace testing;
using common::ContextBreakdown;
using common::CountingSource;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(ContextBudget, EstimatesCountUtf16UnitsAndToolShares) {
  EXPECT_EQ(estimate_message_tokens(*user_msg("")), 8);
  EXPECT_EQ(estimate_message_tokens(*assistant_msg("", {{"id", "look", "{}"}})), 17);
  EXPECT_EQ(estimate_message_tokens(*user_msg("\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80")),
            10);
  // Reasoning counts; ids, names of results and the role do not.
  EXPECT_EQ(estimate_message_tokens(*assistant_msg("abc", {}, std::string("def"))), 10);
  auto tool = std::make_shared<FakeTool>("t", true, base::Json::parse(R"({"type":"object"})"));
  EXPECT_EQ(estimate_tool_schema_tokens({tool}), 256);
  EXPECT_EQ(estimate_tool_schema_tokens({}), 0);
}

TEST(ContextBudget, WindowAndReplyReserve) {
  struct Window {
    std::optional<double> configured;
    double want;
  };
  // A small real window is taken as it is.
  const Window windows[] = {{8192, 8192},           {8192.7, 8192}, {8191.9, 8191}, {4096, 4096},
                            {std::nullopt, 128000}, {0, 128000},    {0.5, 128000},  {kNaN, 128000},
                            {kInf, 128000},         {-5, 128000}};
  for (const auto& w : windows) {
    ModelSettings s;
    s.context_window = w.configured;
    EXPECT_EQ(effective_context_window(s), w.want) << w.configured.value_or(-1);
  }
  struct Reserve {
    std::optional<double> max_tokens;
    double window;
    double want;
  };
  const Reserve reserves[] = {
      {0, 8192, 2048},           {-3, 128000, 32000},        {kInf, 400000, 32768},
      {kNaN, 8192, 2048},        {std::nullopt, 4096, 1024}, {1000.9, 8192, 1000},
      {std::nullopt, 2000, 1024}};
  for (const auto& r : reserves) {
    EXPECT_EQ(reply_reserve(r.max_tokens, r.window), r.want) << r.window;
  }
}

AgentState small_state(std::optional<double> window = 8192) {
  AgentState state;
  ModelSettings s;
  s.model = "m";
  s.context_window = window;
  state.model_settings = std::make_shared<SharedModelSettings>(s);
  state.messages = {system_msg("abc"), user_msg("hello")};
  return state;
}

TEST(ContextBudget, UsageFromEstimatesAndFromAReportedCount) {
  AgentState state = small_state();
  const ContextBudget budget = compute_context_budget(state, 8192);
  EXPECT_EQ(budget.reply_reserve, 2048);
  EXPECT_EQ(budget.input_budget, 5120);

  common::ContextUsage u = estimate_context_usage(state);
  EXPECT_EQ(u.counting, CountingSource::Estimate);
  EXPECT_EQ(u.breakdown, (ContextBreakdown{9, 0, 0, 10, 0, 2048, 1024}));
  EXPECT_EQ(u.used_tokens, 3091);
  EXPECT_EQ(u.compact_at_tokens, 4096 + 2048 + 1024);
  EXPECT_EQ(u.context_window, 8192);
  EXPECT_FALSE(state.calibration);

  // The server reports twice the estimate: the ratio scales every share.
  u = compute_context_usage(state, state.messages, 8192, budget, 38);
  EXPECT_EQ(state.calibration, 2.0);
  EXPECT_EQ(u.counting, CountingSource::Model);
  EXPECT_EQ(u.breakdown, (ContextBreakdown{18, 0, 0, 20, 0, 2048, 0}));
  EXPECT_EQ(u.used_tokens, 2086);
  EXPECT_EQ(u.compact_at_tokens, 4096 + 2048);
}

// Fills the cache with a count (the text's byte length) for every text of the next request.
void cache_every_text(AgentState& state) {
  for (const auto& text : build_model_request(state, prepare_request_messages(state)).flatten()) {
    state.counting.token_cache[token_cache_key("m", text)] = text.size();
  }
}

TEST(ContextBudget, ExactCountsGiveTokenizerUsageAndCalibrate) {
  AgentState state = small_state();
  ModelSettings s = state.model_settings->snapshot();
  s.remote_token_counting = true;
  state.model_settings->replace(s);
  state.counting.token_cache[token_cache_key("m", "abc")] = 5;
  state.counting.token_cache[token_cache_key("m", "hello")] = 7;

  const ContextBudget budget = compute_context_budget(state, 8192);
  common::ContextUsage u = compute_context_usage(state, state.messages, 8192, budget, {});
  EXPECT_EQ(u.counting, CountingSource::Tokenizer);
  EXPECT_EQ(u.breakdown, (ContextBreakdown{5, 0, 0, 7, 0, 2048, 0}));
  EXPECT_EQ(u.used_tokens, 2060);
  ASSERT_TRUE(state.calibration);
  EXPECT_DOUBLE_EQ(*state.calibration, 12.0 / 19.0);
  // The ratio is held at 0.8 at least for the threshold: 0.8 / 0.8 of the input budget.
  EXPECT_EQ(u.compact_at_tokens, 2048 + 3234);

  // One text without a count: no exact counting, the calibration then scales the estimate.
  state.messages.push_back(user_msg("uncounted"));
  u = estimate_context_usage(state);
  EXPECT_EQ(u.counting, CountingSource::Model);
}

TEST(ContextBudget, EngineTokenizerSettlesWhetherTheReportIncludesTheTools) {
  AgentState state = small_state();
  ModelSettings s = state.model_settings->snapshot();
  s.remote_token_counting = true;
  state.model_settings->replace(s);
  state.tools = {std::make_shared<FakeTool>("look")};
  state.counting.tokenizer = "engine";
  cache_every_text(state);
  const ContextBudget budget = compute_context_budget(state, 8192);
  const auto groups = cached_group_counts(state, state.messages);
  ASSERT_TRUE(groups);
  const double non_tool = groups->system + groups->messages;

  // A report of exactly the non-tool sum left the definitions out: no overhead.
  auto u = compute_context_usage(state, state.messages, 8192, budget,
                                 static_cast<std::uint64_t>(non_tool));
  EXPECT_EQ(state.prompt_overhead, 0);
  EXPECT_EQ(u.breakdown->tools, static_cast<std::int64_t>(groups->tools));
  // Seven more than everything: the overhead lands in the messages.
  u = compute_context_usage(state, state.messages, 8192, budget,
                            static_cast<std::uint64_t>(non_tool + groups->tools + 7));
  EXPECT_EQ(state.prompt_overhead, 7);
  EXPECT_EQ(u.breakdown->messages, static_cast<std::int64_t>(groups->messages + 7));
  // A reply without a report keeps using the overhead learned.
  u = compute_context_usage(state, state.messages, 8192, budget, {});
  EXPECT_EQ(u.breakdown->messages, static_cast<std::int64_t>(groups->messages + 7));
}

}  // namespace
}  // namespace orvik::agent::engine
