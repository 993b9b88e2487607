// Fitting the active turn into the window: trimmed tool results, whole turns and older steps
// left out, and the failure when even that is not enough.
#include <gtest/gtest.h>

#include "agent/engine/turn_fitting.hpp"
#include "context_test_support.hpp"
#include "loop_fake_tools.hpp"

namespace orvik::agent::engine {
namespace {

using namespace testing;
using common::MessageList;

TEST(TurnFitting, TrimMiddleKeepsHeadAndTail) {
  EXPECT_EQ(TRIM_MARKER.size(), 58u);
  const std::string exact(12000, 'a');
  EXPECT_EQ(trim_middle_for_context(exact, 12000), exact);
  std::string over = std::string(6569, 'h') + std::string(5432, 't');  // 12001 units
  const std::string cut = trim_middle_for_context(over, 12000);
  EXPECT_EQ(cut, std::string(6569, 'h') + std::string(TRIM_MARKER) + std::string(5373, 't'));
  EXPECT_EQ(cut.size(), 12000u);
  // A small limit still keeps 256 units around the marker.
  EXPECT_EQ(trim_middle_for_context(std::string(1000, 'x'), 100).size(), 256u + 58u);
}

TEST(TurnFitting, RequestThatFitsIsReturnedAsItIs) {
  const MessageList list = {system_msg("s"), user_msg("hi"),
                            tool_msg("1", "t", std::string(20000, 'r'))};
  auto fitted = fit_active_turn({list, 128000, std::nullopt, {}, nullptr});
  ASSERT_TRUE(fitted);
  EXPECT_EQ(fitted->messages, list);  // long results stay whole while the list fits
  EXPECT_EQ(fitted->reply_budget, 32000);
  EXPECT_EQ(fitted->estimated_input, estimate_messages_tokens(list) + 1024);
}

TEST(TurnFitting, NoRoomAtAllFailsWithTheFixedShares) {
  ToolList tools;
  // 24 tools of 256 estimated tokens: 6144.
  for (int i = 0; i < 24; ++i) tools.push_back(std::make_shared<FakeTool>("t" + std::to_string(i)));
  auto fitted = fit_active_turn({{system_msg("s")}, 8192, std::nullopt, {}, &tools});
  ASSERT_FALSE(fitted);
  EXPECT_EQ(fitted.error().required, 2048 + 6144 + 1024);
  EXPECT_EQ(fitted.error().supported, 8192);
  EXPECT_EQ(fit_failure_message(fitted.error()),
            "The active turn still requires about 9216 tokens after coherent trimming, but the "
            "model supports 8192.");
}

TEST(TurnFitting, OldTurnsThenOldStepsGoCoherently) {
  // A window of 8192 with maxTokens 5500: L = 8192 - 5500 - 1024 = 1668.
  const std::string big(3000, 'b');  // 1008 estimated tokens
  const MessageList list = {system_msg("s"),
                            user_msg("summary stand-in " + big),
                            assistant_msg("after it"),
                            user_msg("task"),
                            assistant_msg("step 1", {{"c1", "t", "{}"}}),
                            tool_msg("c1", "t", big),
                            tool_msg("c2", "t", "small"),
                            assistant_msg("step 2", {{"c3", "t", "{}"}}),
                            tool_msg("c3", "t", big)};
  auto fitted = fit_active_turn({list, 8192, 5500, {}, nullptr});
  ASSERT_TRUE(fitted) << fitted.error().required;
  // The oldest turn went first, then the first step of the active turn with its results.
  EXPECT_EQ(contents(fitted->messages), (std::vector<std::string>{"s", "task", "step 2", big}));
  EXPECT_EQ(fitted->reply_budget, 5500);

  // Calibration scales the estimates by at least 1 and at most 3.
  Calibration low{true, 0.5};
  auto same = fit_active_turn({list, 8192, 5500, low, nullptr});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->messages, fitted->messages);
  Calibration high{true, 5};
  auto failed = fit_active_turn({list, 8192, 5500, high, nullptr});
  ASSERT_FALSE(failed);
  // What always stays: system, the user message, the newest step; three times its estimate.
  const double kept = estimate_messages_tokens(fitted->messages);
  EXPECT_EQ(failed.error().required, 5500 + std::ceil(3 * kept) + 1024);
}

TEST(TurnFitting, OverLongResultsAreTrimmedOnlyWhenTheListIsOverTheLimit) {
  const std::string result(30000, 'r');
  const MessageList list = {system_msg("s"), user_msg("read"),
                            assistant_msg("", {{"c1", "read_file", "{}"}}),
                            tool_msg("c1", "read_file", result)};
  auto fitted = fit_active_turn({list, 8192, std::nullopt, {}, nullptr});
  ASSERT_TRUE(fitted);
  ASSERT_EQ(fitted->messages.size(), 4u);
  EXPECT_EQ(fitted->messages[3]->content, trim_middle_for_context(result, 12000));
  EXPECT_EQ(list[3]->content, result);  // the input is untouched
}

}  // namespace
}  // namespace orvik::agent::engine
