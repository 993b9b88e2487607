#pragma once
// Which provider, model and limits a session works with, the header set of every provider
// request, the limits a /models reply reports, and the chat-completions form of a conversation.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/common/conversation.hpp"
#include "base/http.hpp"
#include "base/json_fwd.hpp"

namespace orvik::agent::engine {

struct ModelSettings {
  std::string base_url;
  std::string api_key;
  std::string model;
  std::optional<double> context_window;
  std::optional<double> max_tokens;
  std::optional<double> idle_timeout_ms;
  std::optional<std::string> session_header;  // "x-orvik-session"
  std::optional<std::string> client_header;   // "x-orvik-client"
  std::map<std::string, std::string> extra_headers;
  bool remote_token_counting = false;

  bool operator==(const ModelSettings&) const = default;
};

// The limits the provider reports for one model.
struct ModelInfo {
  std::optional<std::uint64_t> context_window;
  std::optional<std::uint64_t> max_output_tokens;
  std::optional<std::string> error;
  std::optional<std::string> id;

  bool operator==(const ModelInfo&) const = default;
};

// One session's settings, written by the hub and read by the engine. Readers take a whole copy
// per operation and never hold the lock across a wait; a replacement never changes a copy
// already taken.
class SharedModelSettings {
 public:
  SharedModelSettings() = default;
  explicit SharedModelSettings(ModelSettings settings) : settings_(std::move(settings)) {}

  ModelSettings snapshot() const {
    std::shared_lock lock(mutex_);
    return settings_;
  }
  void replace(ModelSettings settings) {
    std::unique_lock lock(mutex_);
    settings_ = std::move(settings);
  }

 private:
  mutable std::shared_mutex mutex_;
  ModelSettings settings_;
};

// A copy taken under the read lock (a C++ lock cannot be poisoned, so there is no fallback to
// the default record).
ModelSettings snapshot_model_settings(const SharedModelSettings& shared);
ModelSettings clone_model_settings(const ModelSettings& settings);

// The headers of one provider request, in insertion order, names in lower case; a name given
// twice (in any case) keeps its first place and its last value. Pairs that cannot be sent (an
// invalid name, a control character other than tab in the value) are left out.
base::HttpHeaders build_provider_headers(const ModelSettings& settings, bool json_body);

// contextWindow and maxTokens lowered to the reported limits.
ModelSettings apply_model_limits(const ModelSettings& settings, const ModelInfo& info);

// The member `key` of `object`, or nullptr (also when `object` is not an object).
const base::Json* json_member(const base::Json& object, std::string_view key);
// A whole JSON number from 0 to 2^53 - 1, in integer or floating form; nullopt for anything else
// (nullptr included).
std::optional<std::uint64_t> json_whole_number(const base::Json* value);

// The limits of `model` in a /models reply; never fails (an unknown shape gives all absent).
ModelInfo parse_model_info(const base::Json& reply, std::string_view model);

// The "messages" array of a chat-completions body.
base::Json serialize_request_messages(const std::vector<common::ChatMessage>& messages);
base::Json serialize_request_messages(const common::MessageList& messages);
base::Json serialize_tool_calls(const std::vector<common::ToolCall>& calls);
// The arguments text when it holds a JSON object (kept byte for byte), else "{}".
std::string normalize_tool_arguments(std::string_view arguments);

// One tool as offered to the model.
struct ToolDefinition {
  std::string name;
  std::string description;
  std::shared_ptr<const base::Json> parameters;  // the argument schema; null means JSON null
};

// {"type":"function","function":{"name":..,"description":..,"parameters":..}} without spaces,
// members in that order; the schema compact with its keys in order.
std::string tool_definition_json(std::string_view name, std::string_view description,
                                 const base::Json& parameters);

}  // namespace orvik::agent::engine
