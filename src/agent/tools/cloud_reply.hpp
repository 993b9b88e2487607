#pragma once
// What a cleanly ended cloud assistant reply yields: its approval requests answered through the
// call's approval callback (and another exchange), or the final text that reports on the cloud
// tools it ran, followed by its reply text.
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/engine/tool.hpp"
#include "base/json_fwd.hpp"

namespace orvik::agent::tools {

inline constexpr std::size_t kCloudResultLimit = 30000;

struct CloudExchangeOutcome {
  enum class Kind { FinalText, Continue, Failure };
  Kind kind = Kind::Failure;
  std::string text;  // the final text or the failure text

  static CloudExchangeOutcome final_text(std::string t) { return {Kind::FinalText, std::move(t)}; }
  static CloudExchangeOutcome continue_run() { return {Kind::Continue, {}}; }
  static CloudExchangeOutcome failure(std::string t) { return {Kind::Failure, std::move(t)}; }
};

// The final text of a reply without approval requests.
std::string compose_cloud_final_text(const base::Json& message, const std::string& reply_text,
                                     const std::set<std::string>& completed_call_ids);

// Records `message` as the last assistant message of `messages`, then answers its approval
// requests one by one (continue, with the answered message in `carried`) or composes the final
// text. Cancellation while an answer is awaited gives the failure "aborted".
boost::asio::awaitable<CloudExchangeOutcome> settle_cloud_reply(
    base::Json message, std::string reply_text, std::vector<base::Json>& messages,
    std::optional<base::Json>& carried, const std::set<std::string>& completed_call_ids,
    const engine::ToolContext& context);

}  // namespace orvik::agent::tools
