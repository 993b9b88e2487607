#pragma once
// Exact token counts from the provider's POST /tokenize, cached per session and model.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/engine/model_settings.hpp"
#include "base/async/cancellation.hpp"
#include "base/json_fwd.hpp"

namespace orvik::base::async {
class Clock;
}

namespace orvik::agent::engine {

inline constexpr std::size_t kTokenCacheLimit = 20000;
inline constexpr std::chrono::seconds kTokenizeTimeLimit{5};

// The session's counting state (fields of its agent state).
struct TokenCountState {
  // token_cache_key -> count
  std::unordered_map<std::string, std::uint64_t> token_cache;
  // A model for which /tokenize answered 404 or 405: no further requests while it is in use.
  std::optional<std::string> tokenize_unsupported_model;
  // The "tokenizer" of the last successful reply ("" when it named none).
  std::optional<std::string> tokenizer;
};

// The model, one NUL character, and the lower-case hex SHA-256 of the text.
std::string token_cache_key(std::string_view model, std::string_view text);

// The texts as a JSON array of strings, in order.
base::Json json_string_array(const std::vector<std::string>& texts);

struct TokenCountOptions {
  const base::HttpClient* client = nullptr;  // nullptr: shared_http_client()
  base::async::Clock* clock = nullptr;       // nullptr: the system clock
};

// Whether the settings allow a count now: counting switched on and the model not marked. When
// not, count_tokens_remote returns false at once, so its texts need not be built.
bool remote_counting_allowed(const ModelSettings& settings, const TokenCountState& state);

// Counts the texts that are not cached yet under the settings' model. True when afterwards every
// non-empty text has a cached count; false when counting is not possible now (switched off,
// model marked, request failed or cancelled). Never reports an error.
boost::asio::awaitable<bool> count_tokens_remote(std::vector<std::string> texts,
                                                 ModelSettings settings, TokenCountState& state,
                                                 base::async::CancellationToken cancel,
                                                 TokenCountOptions options = {});

}  // namespace orvik::agent::engine
