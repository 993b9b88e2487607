#pragma once
// kelvo_assistant: the one agent tool that reaches the appliance. A call is one conversation
// with the user's cloud assistant: up to 25 exchanges with /api/ai/chat, each a streamed reply
// of UI-message chunks, with the cloud's approval requests put to the user in between.
#include <boost/asio/awaitable.hpp>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/engine/tool.hpp"
#include "agent/tools/cloud_reply.hpp"
#include "base/async/clock.hpp"
#include "base/json_fwd.hpp"

namespace orvik::base {
class HttpClient;
}

namespace orvik::agent::tools {

struct KelvoAssistantSettings {
  std::string base_url;                        // the appliance address followed by "/api/v1"
  std::string token;                           // sent as "jwt-token"
  std::map<std::string, std::string> headers;  // sent with every request, by ascending name
};

// What the exchanges run on; the defaults are the agent's shared client, the system clock and
// a 300-second idle limit for the response head and for each piece of the reply.
struct CloudExchangeOptions {
  const base::HttpClient* client = nullptr;
  base::async::Clock* clock = nullptr;
  base::async::Clock::Duration idle_limit = std::chrono::seconds(300);
};

inline constexpr int kCloudExchangeLimit = 25;

// The base URL without its trailing "/" and one trailing "/api/v1".
std::string normalize_kelvo_base(std::string_view base_url);
// The prompt, and "\n\nContext:\n" and the context when there is one.
std::string kelvo_request_text(std::string_view prompt, const std::optional<std::string>& context);

// One exchange: POST {base}/api/ai/chat with the conversation so far, the streamed reply
// screened and folded into the cloud assistant's message, then settled.
boost::asio::awaitable<CloudExchangeOutcome> stream_kelvo_assistant_reply(
    const std::string& base, const std::string& chat_id, const KelvoAssistantSettings& settings,
    std::vector<base::Json>& messages, std::optional<base::Json>& carried,
    std::set<std::string>& completed_call_ids, const engine::ToolContext& context,
    const CloudExchangeOptions& options = {});

// The whole conversation of one call; ends with the result text and never fails.
boost::asio::awaitable<std::string> run_kelvo_assistant(KelvoAssistantSettings settings,
                                                        std::string prompt,
                                                        std::optional<std::string> context,
                                                        const engine::ToolContext& tool_context,
                                                        CloudExchangeOptions options = {});

class KelvoAssistantTool final : public engine::Tool {
 public:
  explicit KelvoAssistantTool(KelvoAssistantSettings settings, CloudExchangeOptions options = {});

  std::string name() const override;
  std::string description() const override;
  std::shared_ptr<const base::Json> parameters() const override;
  bool is_read_only() const override { return false; }
  tl::expected<std::string, std::string> label(const base::Json& args) const override;
  boost::asio::awaitable<engine::ToolOutcome> execute(const base::Json& args,
                                                      engine::ToolContext& context) const override;

  // A new login token, used from the next call on; a running call keeps the one it started
  // with.
  void set_token(const std::string& token);
  KelvoAssistantSettings settings() const;

 private:
  mutable std::shared_mutex mutex_;
  KelvoAssistantSettings settings_;
  CloudExchangeOptions options_;
};

void set_kelvo_assistant_token(KelvoAssistantTool& tool, const std::string& token);

}  // namespace orvik::agent::tools
