/*
 * Asks the provider's /tokenize endpoint how many tokens texts take and keeps the answers in a
 * cache held by the session state. Texts are filtered against that cache first, so a request
 * carries just those still uncounted. The reply is checked in full before the tokenizer name and
 * the counts are stored. A 404 or 405 marks the model in the same state, and the check that opens
 * a later call reads that mark.
 */
#include "agent/engine/token_count.hpp"

#include <algorithm>
#include <unordered_set>

#include "agent/engine/agent_http_client.hpp"
#include "agent/engine/stream_client.hpp"
#include "base/async/clock.hpp"
#include "base/async/race.hpp"
#include "base/crypto.hpp"
#include "base/json.hpp"

namespace orvik::agent::engine {

using base::Json;

std::string token_cache_key(std::string_view model, std::string_view text) {
  std::string key(model);
  key.push_back('\0');
  // Hashing adds 64 characters whatever the length of the text, so long messages do not make long
  // keys.
  key += base::sha256_hex(text);
  return key;
}

Json json_string_array(const std::vector<std::string>& texts) {
  Json out = Json::array();
  for (const auto& t : texts) out.push_back(t);
  return out;
}

bool remote_counting_allowed(const ModelSettings& settings, const TokenCountState& state) {
  // The mark holds one model name, so switching to another model allows counting again without
  // clearing it.
  return settings.remote_token_counting &&
         !(state.tokenize_unsupported_model && *state.tokenize_unsupported_model == settings.model);
}

boost::asio::awaitable<bool> count_tokens_remote(std::vector<std::string> texts,
                                                 ModelSettings settings, TokenCountState& state,
                                                 base::async::CancellationToken cancel,
                                                 TokenCountOptions options) {
  if (!remote_counting_allowed(settings, state)) co_return false;
  std::vector<std::string> send;
  // Views into texts, which stays unchanged in the coroutine frame; views into send would dangle
  // when that vector grows.
  std::unordered_set<std::string_view> listed;
  for (const auto& text : texts) {
    if (text.empty() || listed.contains(text)) continue;
    if (state.token_cache.contains(token_cache_key(settings.model, text))) continue;
    listed.insert(text);
    send.push_back(text);
  }
  if (send.empty()) co_return true;

  Json body = {{"model", settings.model}, {"texts", json_string_array(send)}};
  base::HttpRequest request;
  request.method = "POST";
  request.url = provider_url(settings, "/tokenize");
  request.headers = build_provider_headers(settings, true);
  request.body = base::to_compact(body);
  const base::HttpClient& client = options.client ? *options.client : shared_http_client();
  base::async::Clock& clock = options.clock ? *options.clock : base::async::system_clock();
  auto exchange = client.send(std::move(request));
  auto reply = co_await base::async::first_of(
      std::move(exchange), cancel, clock,
      std::chrono::duration_cast<base::async::Clock::Duration>(kTokenizeTimeLimit));
  if (!reply || !*reply) co_return false;  // cancelled, timed out or a transport error
  const base::HttpResponse& response = **reply;
  if (response.status == 404 || response.status == 405) {
    state.tokenize_unsupported_model = settings.model;
    co_return false;
  }
  if (response.status < 200 || response.status > 299) co_return false;
  auto parsed = base::parse_json(response.body);
  if (!parsed || !parsed->is_object()) co_return false;
  auto counts = parsed->find("counts");
  // Counts are matched to texts by position, so three texts sent need exactly three counts back.
  if (counts == parsed->end() || !counts->is_array() || counts->size() != send.size()) {
    co_return false;
  }
  // Collected apart from the cache, so one unusable count drops the whole reply and leaves the
  // cache and tokenizer name as they were.
  std::vector<std::uint64_t> values;
  values.reserve(send.size());
  for (const auto& c : *counts) {
    auto n = json_whole_number(&c);
    if (!n) co_return false;
    values.push_back(*n);
  }
  auto tokenizer = parsed->find("tokenizer");
  state.tokenizer = (tokenizer != parsed->end() && tokenizer->is_string())
                        ? tokenizer->get<std::string>()
                        : std::string();
  if (state.token_cache.size() > kTokenCacheLimit) state.token_cache.clear();
  for (std::size_t i = 0; i < send.size(); ++i) {
    state.token_cache[token_cache_key(settings.model, send[i])] = values[i];
  }
  co_return true;
}

}  // namespace orvik::agent::engine
