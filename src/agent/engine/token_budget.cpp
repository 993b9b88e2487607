/*
 * Works out how full the context window is and at what size the conversation should be compacted.
 * It uses the best numbers at hand: cached tokenizer counts for each text of the request, else the
 * rough estimate scaled by a learned calibration, else the bare estimate. A token count reported
 * for the request corrects the state's prompt overhead or calibration, and later calls without a
 * report build on those values. The budget has to be computed first, since the usage takes its
 * reply reserve, tool tokens and input budget from it.
 */
#include "agent/engine/token_budget.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

#include "agent/engine/agent.hpp"
#include "agent/engine/compaction.hpp"
#include "agent/engine/request_prep.hpp"
#include "agent/engine/token_count.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

namespace orvik::agent::engine {

using common::ChatMessage;
using common::ChatRole;
using common::MessageList;

namespace {

constexpr double kMaxReplyReserve = 32768;
constexpr double kMinReplyReserve = 1024;
constexpr double kCompactShare = 0.8;

double units(std::string_view text) { return static_cast<double>(base::utf16_len(text)); }

// Rounds halves upwards, also below zero: 2.5 gives 3 and -2.5 gives -2.
double nearest(double x) { return std::floor(x + 0.5); }

// All or nothing: one text missing from the cache voids the sum, because a partial sum would look
// like a smaller prompt. Empty texts count as 0 and need no entry.
std::optional<double> sum_cached(const TokenCountState& counting, const std::string& model,
                                 const std::vector<std::string>& texts) {
  if (counting.token_cache.empty()) return std::nullopt;
  double sum = 0;
  for (const auto& text : texts) {
    if (text.empty()) continue;
    auto it = counting.token_cache.find(token_cache_key(model, text));
    if (it == counting.token_cache.end()) return std::nullopt;
    sum += static_cast<double>(it->second);
  }
  return sum;
}

std::optional<TokenGroups> cached_groups(const AgentState& state, const ModelSettings& settings,
                                         const MessageList& messages) {
  if (!settings.remote_token_counting) return std::nullopt;
  // Checked before the request texts are built, since an empty cache could not answer for them.
  if (state.counting.token_cache.empty()) return std::nullopt;
  const RequestTextGroups texts = build_model_request(state, messages);
  TokenGroups out;
  const std::pair<const std::vector<std::string>*, double*> lists[] = {
      {&texts.system, &out.system},
      {&texts.tools, &out.tools},
      {&texts.summary, &out.summary},
      {&texts.messages, &out.messages},
      {&texts.reasoning, &out.reasoning}};
  for (const auto& [list, slot] : lists) {
    auto sum = sum_cached(state.counting, settings.model, *list);
    if (!sum) return std::nullopt;
    *slot = *sum;
  }
  return out;
}

struct Split {
  double tools = 0;
  double messages = 0;
};

// Shares a total U between the tool definitions and the messages: a positive overhead lands in
// the messages, a negative one first reduces the tools.
Split split_exact(const TokenGroups& x, double total) {
  const double rest = std::max(total - x.system - x.summary - x.reasoning, 0.0);
  Split s;
  // With tools 300, messages 500 and 200 for the other groups, a total of 1100 gives tools 300 and
  // messages 600. A total of 900 leaves 700 to share, so tools drop to 200 and messages stay at
  // 500.
  s.tools = std::min(x.tools, std::max(rest - x.messages, 0.0));
  s.messages = rest - s.tools;
  return s;
}

// calibration := counted / estimated over everything but the tools, when the ratio is usable.
void recalibrate(AgentState& state, const TokenGroups& x, const Split& split,
                 const TokenGroups& estimate) {
  const double d = estimate.system + estimate.summary + estimate.messages + estimate.reasoning;
  // Written as a negation so that NaN is refused too. Each early return leaves the earlier
  // calibration in place.
  if (!(d > 0)) return;
  const double n = x.system + x.summary + split.messages + x.reasoning;
  if (!(n > 0) || std::isnan(n) || std::isnan(d)) return;
  const double q = n / d;
  if (!std::isfinite(q)) return;
  state.calibration = q;
}

// Gives the share of the input budget, in estimated tokens, at which to compact. Dividing by the
// calibration cancels the later multiplication: with an input of 100000 and a ratio of 1.6 the
// factor is 0.5, so 50000 estimated tokens stand for 80000 counted ones. The clamp keeps the
// factor between about 0.27 and 1, so outside 0.8 to 3 the two no longer cancel.
double compact_factor(const std::optional<double>& calibration) {
  if (calibration && std::isfinite(*calibration) && *calibration > 0) {
    return kCompactShare / std::clamp(*calibration, 0.8, 3.0);
  }
  return kCompactShare;
}

common::ContextBreakdown breakdown_of(double system, double tools, double summary, double messages,
                                      double reasoning, double reply, double margin) {
  return {token_integer(system),   token_integer(tools),     token_integer(summary),
          token_integer(messages), token_integer(reasoning), token_integer(reply),
          token_integer(margin)};
}

}  // namespace

std::optional<double> Calibration::usable() const {
  if (calibrated && std::isfinite(ratio) && ratio > 0) return ratio;
  return std::nullopt;
}

std::int64_t token_integer(double value) {
  if (std::isnan(value)) return 0;
  // As a double this constant rounds up to 2^63, so `>=` catches the first value that no longer
  // fits. Casting a double outside the range would be undefined behaviour.
  constexpr double kMax = 9223372036854775807.0;
  if (value >= kMax) return std::numeric_limits<std::int64_t>::max();
  if (value <= -kMax) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

double estimate_message_tokens(const ChatMessage& m) {
  double n = units(m.content);
  if (m.reasoning) n += units(*m.reasoning);
  if (m.tool_calls) {
    for (const auto& call : *m.tool_calls) n += units(call.name) + units(call.arguments) + 20;
  }
  // Counts three UTF-16 units as one token and adds 8 per message. Content of 100 units and one
  // call with 30 units of name and arguments make 150 units, so 50 + 8 = 58.
  return std::ceil(n / 3) + 8;
}

double estimate_messages_tokens(const MessageList& messages) {
  double sum = 0;
  for (const auto& m : messages) sum += estimate_message_tokens(*m);
  return sum;
}

double estimate_tool_schema_tokens(const ToolList& tools) {
  double sum = 0;
  for (const auto& tool : tools) {
    const auto schema = tool->parameters();
    const std::string compact = schema ? base::to_compact(*schema) : std::string("null");
    const double n = units(compact) + units(tool->name()) + units(tool->description());
    // Each tool counts for at least 256 tokens: 300 units give 100 + 64 = 164, raised to 256,
    // while 900 units give 364.
    sum += std::max(std::ceil(n / 3) + 64, 256.0);
  }
  return sum;
}

double effective_context_window(const ModelSettings& settings) {
  const auto& w = settings.context_window;
  // The floor is tested, not the raw value, so a window of 0.5 takes the fallback instead of
  // becoming 0.
  if (w && std::isfinite(*w) && std::floor(*w) >= 1) return std::floor(*w);
  return kFallbackContextWindow;
}

double reply_reserve(std::optional<double> max_tokens, double window) {
  if (max_tokens && std::isfinite(*max_tokens) && *max_tokens > 0) return std::floor(*max_tokens);
  // Without a usable setting the reserve is a quarter of the window within fixed limits: 100000
  // gives 25000, 200000 is held to 32768 and 2000 is raised to 1024. A configured maximum skips
  // these limits.
  return std::max(std::min(std::floor(0.25 * window), kMaxReplyReserve), kMinReplyReserve);
}

ContextBudget compute_context_budget(const AgentState& state, double window) {
  ContextBudget b;
  b.reply_reserve = reply_reserve(state.model_settings->snapshot().max_tokens, window);
  b.tool_tokens = estimate_tool_schema_tokens(state.tools);
  // Can be negative when the reserve and the tools outgrow a small window; compute_context_usage
  // raises it to 0 before it takes a share of it.
  b.input_budget = window - b.reply_reserve - b.tool_tokens - kContextMargin;
  return b;
}

TokenGroups estimate_group_tokens(const MessageList& messages, double tool_tokens) {
  TokenGroups g;
  g.tools = tool_tokens;
  double total = 0;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const ChatMessage& m = *messages[i];
    const double e = estimate_message_tokens(m);
    total += e;
    if (i == 0 && m.role == ChatRole::System) g.system = e;
    // Only the second message is tested for the summary, so one further back counts as an ordinary
    // message.
    if (i == 1 && is_summary_message(m)) g.summary = e;
    if (m.reasoning) g.reasoning += std::ceil(units(*m.reasoning) / 3);
  }
  // The total already contains the system, summary and reasoning parts, so they are taken out here
  // to avoid counting them twice.
  g.messages = total - g.system - g.summary - g.reasoning;
  return g;
}

std::optional<double> sum_cached_counts(const AgentState& state,
                                        const std::vector<std::string>& texts) {
  return sum_cached(state.counting, state.model_settings->snapshot().model, texts);
}

std::optional<TokenGroups> cached_group_counts(const AgentState& state,
                                               const MessageList& messages) {
  return cached_groups(state, state.model_settings->snapshot(), messages);
}

// Refreshes the calibration without a newly reported count by adding the overhead already held in
// the state to the cached counts. When the counts are incomplete, the existing calibration is
// returned unchanged.
Calibration update_token_calibration(AgentState& state, const MessageList& messages,
                                     double tool_tokens) {
  if (auto x = cached_group_counts(state, messages)) {
    const Split split = split_exact(*x, x->total() + state.prompt_overhead);
    recalibrate(state, *x, split, estimate_group_tokens(messages, tool_tokens));
  }
  Calibration out;
  out.calibrated = state.calibration.has_value();
  out.ratio = state.calibration.value_or(0);
  return out;
}

common::ContextUsage compute_context_usage(AgentState& state, const MessageList& messages,
                                           double window, const ContextBudget& budget,
                                           std::optional<std::uint64_t> reported) {
  const TokenGroups e = estimate_group_tokens(messages, budget.tool_tokens);
  const std::optional<TokenGroups> x = cached_group_counts(state, messages);
  const double reply = budget.reply_reserve;
  const double input = std::max(budget.input_budget, 0.0);
  common::ContextUsage usage;
  usage.context_window = token_integer(window);

  if (x) {
    double total = x->total() + state.prompt_overhead;
    if (reported && state.counting.tokenizer && *state.counting.tokenizer == "engine") {
      const double p = static_cast<double>(*reported);
      const double o = x->system + x->summary + x->messages + x->reasoning;
      // Whether the server's count takes in the tool definitions: the nearer reading wins.
      total = std::abs(p - (o + x->tools)) <= std::abs(p - o) ? p : p + x->tools;
      // The overhead is what the cached texts do not explain, 10 in that example. It stays in the
      // state and is added to later totals that come without a report.
      state.prompt_overhead = total - o - x->tools;
    }
    const Split split = split_exact(*x, total);
    // Has to run before the threshold is worked out, because compact_factor and the scaling below
    // read the calibration it stores.
    recalibrate(state, *x, split, e);
    const double j = std::floor(compact_factor(state.calibration) * input);
    const double scaled =
        (state.calibration && std::isfinite(*state.calibration) && *state.calibration > 0)
            ? nearest(j * *state.calibration)
            : nearest(j);
    usage.breakdown =
        breakdown_of(x->system, split.tools, x->summary, split.messages, x->reasoning, reply, 0);
    const double used =
        x->system + split.tools + x->summary + split.messages + x->reasoning + reply;
    usage.used_tokens = token_integer(std::min(window, used));
    // The tools and the reply reserve are added so that the threshold can be compared directly
    // with used_tokens, which contains both.
    usage.compact_at_tokens = token_integer(std::min(window, split.tools + reply + scaled));
    usage.counting = common::CountingSource::Tokenizer;
    return usage;
  }

  const double s = e.total();
  if (reported) {
    const double p = static_cast<double>(*reported);
    // A report of 0 is ignored, since it would set the calibration to 0 and shrink every group to
    // nothing.
    if (p != 0 && s > 0 && std::isfinite(p / s)) state.calibration = p / s;
  }
  const double j = std::floor(compact_factor(state.calibration) * input);
  // Without a report this turn, a calibration learned earlier still applies.
  if (state.calibration) {
    const double q = *state.calibration;
    const double system = nearest(q * e.system);
    const double tools = nearest(q * e.tools);
    const double summary = nearest(q * e.summary);
    const double reasoning = nearest(q * e.reasoning);
    // The messages take the remainder, so the rounding of the other groups does not shift the sum
    // away from the scaled total unless the remainder would be negative.
    const double msgs = std::max(nearest(q * s) - system - tools - summary - reasoning, 0.0);
    const double scaled = (std::isfinite(q) && q > 0) ? nearest(j * q) : nearest(j);
    usage.breakdown = breakdown_of(system, tools, summary, msgs, reasoning, reply, 0);
    usage.used_tokens =
        token_integer(std::min(window, system + tools + summary + msgs + reasoning + reply));
    usage.compact_at_tokens = token_integer(std::min(window, scaled + tools + reply));
    usage.counting = common::CountingSource::Model;
    return usage;
  }
  // Solves the budget's formula for its margin; with a budget from compute_context_budget that
  // gives kContextMargin back. Only this path counts a margin, as it has neither counts nor a
  // calibration to rely on.
  const double margin = window - reply - budget.tool_tokens - budget.input_budget;
  usage.breakdown =
      breakdown_of(e.system, e.tools, e.summary, e.messages, e.reasoning, reply, margin);
  usage.used_tokens = token_integer(std::min(window, s + reply + margin));
  usage.compact_at_tokens = token_integer(nearest(std::floor(kCompactShare * input)) + reply +
                                          margin + budget.tool_tokens);
  usage.counting = common::CountingSource::Estimate;
  return usage;
}

// Estimates the usage before any count has been reported for the request. The state is not const
// because complete cached counts still update its calibration.
common::ContextUsage estimate_context_usage(AgentState& state) {
  const double window = effective_context_window(state.model_settings->snapshot());
  const ContextBudget budget = compute_context_budget(state, window);
  const MessageList messages = prepare_request_messages(state);
  return compute_context_usage(state, messages, window, budget, std::nullopt);
}

}  // namespace orvik::agent::engine
