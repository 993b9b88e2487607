#pragma once
// One model call: the conversation goes to the provider as one streaming POST to
// {baseUrl}/chat/completions; the server-sent events are read line by line into a
// ReplyAssembler, which reports text, reasoning and tool-call starts through the callbacks and
// builds the assistant message. Every wait (response head, error body, each next piece of the
// body) is a race of the I/O, the idle timeout and the cancellation token. A call never retries.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "agent/common/conversation.hpp"
#include "agent/engine/agent_error.hpp"
#include "agent/engine/delta_scan.hpp"
#include "agent/engine/model_settings.hpp"
#include "agent/engine/reply_assembler.hpp"
#include "base/async/cancellation.hpp"
#include "base/http.hpp"

namespace orvik::base::async {
class Clock;
}

namespace orvik::agent::engine {

inline constexpr double kDefaultIdleTimeoutMs = 300000;
// At most this much of a non-2xx reply is read; only its first 500 UTF-16 units are shown, and
// a server that trickles an endless error body must not hold the call or grow memory.
inline constexpr std::size_t kMaxErrorBodyBytes = 64 * 1024;

// Where a call gets its client and its clock; tests swap in their own.
struct StreamOptions {
  const base::HttpClient* client = nullptr;  // nullptr: shared_http_client()
  base::async::Clock* clock = nullptr;       // nullptr: the system clock
};

// The idle timeout in milliseconds: idleTimeoutMs when present, positive and finite, else
// 300000.
double stream_idle_timeout_ms(const ModelSettings& settings);

// The request body, compact, keys in ascending order.
std::string build_chat_request_body(const ModelSettings& settings,
                                    const std::vector<common::ChatMessage>& messages,
                                    const std::vector<ToolDefinition>& tools);
std::string build_chat_request_body(const ModelSettings& settings,
                                    const common::MessageList& messages,
                                    const std::vector<ToolDefinition>& tools);

// baseUrl with one trailing "/" removed, then `path`.
std::string provider_url(const ModelSettings& settings, std::string_view path);

// One data payload of the stream into the assembler: the failure text of a payload that is not
// JSON, not an object, or an in-band error; else nullopt. With a scanner, events of the common
// shape skip the JSON document (same outcome); without one every event is parsed in full.
std::optional<std::string> handle_stream_payload(ReplyAssembler& assembler, DeltaScanner* scanner,
                                                 std::string_view payload);

// The client error's description and each underlying cause, joined by ": ".
std::string describe_transport_error(const base::HttpError& error);

boost::asio::awaitable<tl::expected<common::ChatMessage, AgentError>> stream_chat_completion(
    ModelSettings settings, common::MessageList messages, std::vector<ToolDefinition> tools,
    StreamCallbacks callbacks, base::async::CancellationToken cancel, StreamOptions options = {});
boost::asio::awaitable<tl::expected<common::ChatMessage, AgentError>> stream_chat_completion(
    ModelSettings settings, std::vector<common::ChatMessage> messages,
    std::vector<ToolDefinition> tools, StreamCallbacks callbacks,
    base::async::CancellationToken cancel, StreamOptions options = {});

}  // namespace orvik::agent::engine
