#include "agent/engine/stream_client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "agent/engine/agent_http_client.hpp"
#include "agent/engine/delta_scan.hpp"
#include "agent/engine/sse_lines.hpp"
#include "base/async/clock.hpp"
#include "base/async/race.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

namespace orvik::agent::engine {

using base::Json;
using base::async::Interruption;
using common::ChatMessage;

namespace {

using Result = tl::expected<ChatMessage, AgentError>;

// Longer idle timeouts than this (about 285 years) are held at it: a steady-clock duration
// cannot represent much more.
constexpr double kMaxIdleTimeoutMs = 9e12;

// One event through the strict reader: its syntax, its nesting limit, its number kinds.
std::optional<Json> parse_event(std::string_view payload) {
  auto value = base::parse_json(payload);
  if (!value) return std::nullopt;
  return std::move(*value);
}

}  // namespace

std::optional<std::string> handle_stream_payload(ReplyAssembler& assembler, DeltaScanner* scanner,
                                                 std::string_view payload) {
  // The common event shape is read without a document; everything else is parsed in full.
  if (scanner != nullptr) {
    DeltaEvent delta;
    if (scanner->scan(payload, delta)) {
      assembler.handle_delta_event(delta);
      return std::nullopt;
    }
  }
  auto event = parse_event(payload);
  if (!event) return "Model stream contained invalid JSON.";
  if (!event->is_object()) return "Model stream contained an invalid event.";
  return assembler.handle_stream_event(*event);
}

double stream_idle_timeout_ms(const ModelSettings& settings) {
  const auto& v = settings.idle_timeout_ms;
  if (v && *v > 0 && std::isfinite(*v)) return std::min(*v, kMaxIdleTimeoutMs);
  return kDefaultIdleTimeoutMs;
}

std::string provider_url(const ModelSettings& settings, std::string_view path) {
  std::string_view base = settings.base_url;
  if (base.ends_with('/')) base.remove_suffix(1);
  return fmt::format("{}{}", base, path);
}

std::string describe_transport_error(const base::HttpError& error) { return error.text(); }

namespace {

// The tool list as to_compact writes it (members in key order), without copying every schema
// into a document first.
void append_tool_list(std::string& out, const std::vector<ToolDefinition>& tools) {
  out += '[';
  for (std::size_t i = 0; i < tools.size(); ++i) {
    const ToolDefinition& t = tools[i];
    if (i > 0) out += ',';
    out += R"({"function":{"description":)";
    base::append_json_string(out, t.description);
    out += R"(,"name":)";
    base::append_json_string(out, t.name);
    out += R"(,"parameters":)";
    out += t.parameters ? base::to_compact(*t.parameters) : std::string("null");
    out += R"(},"type":"function"})";
  }
  out += ']';
}

std::string chat_request_body(const ModelSettings& settings, Json messages,
                              const std::vector<ToolDefinition>& tools) {
  Json body = Json::object();
  if (const auto& mt = settings.max_tokens; mt && *mt > 0 && std::isfinite(*mt)) {
    const double whole = std::floor(*mt);
    body["max_tokens"] = whole >= 18446744073709551616.0 ? std::numeric_limits<std::uint64_t>::max()
                                                         : static_cast<std::uint64_t>(whole);
  }
  body["messages"] = std::move(messages);
  body["model"] = settings.model;
  body["stream"] = true;
  body["stream_options"] = {{"include_usage", true}};
  std::string text = base::to_compact(body);
  if (!tools.empty()) {
    // "tools" sorts after every other member: it goes last, before the closing brace.
    text.pop_back();
    text += R"(,"tools":)";
    append_tool_list(text, tools);
    text += '}';
  }
  return text;
}

}  // namespace

std::string build_chat_request_body(const ModelSettings& settings,
                                    const std::vector<ChatMessage>& messages,
                                    const std::vector<ToolDefinition>& tools) {
  return chat_request_body(settings, serialize_request_messages(messages), tools);
}

std::string build_chat_request_body(const ModelSettings& settings,
                                    const common::MessageList& messages,
                                    const std::vector<ToolDefinition>& tools) {
  return chat_request_body(settings, serialize_request_messages(messages), tools);
}

boost::asio::awaitable<Result> stream_chat_completion(
    ModelSettings settings, std::vector<ChatMessage> messages, std::vector<ToolDefinition> tools,
    StreamCallbacks callbacks, base::async::CancellationToken cancel, StreamOptions options) {
  return stream_chat_completion(std::move(settings), common::share_messages(std::move(messages)),
                                std::move(tools), std::move(callbacks), std::move(cancel), options);
}

boost::asio::awaitable<Result> stream_chat_completion(
    ModelSettings settings, common::MessageList messages, std::vector<ToolDefinition> tools,
    StreamCallbacks callbacks, base::async::CancellationToken cancel, StreamOptions options) {
  const double idle_ms = stream_idle_timeout_ms(settings);
  const auto idle = std::chrono::duration_cast<base::async::Clock::Duration>(
      std::chrono::duration<double, std::milli>(idle_ms));
  const std::string idle_message = fmt::format("Model stream was idle for {}ms and was stopped.",
                                               base::format_number(Json(idle_ms)));
  std::string body = build_chat_request_body(settings, messages, tools);
  if (cancel.is_cancelled()) co_return tl::unexpected(AgentError::aborted());

  const base::HttpClient& client = options.client ? *options.client : shared_http_client();
  base::async::Clock& clock = options.clock ? *options.clock : base::async::system_clock();
  base::HttpRequest request;
  request.method = "POST";
  request.url = provider_url(settings, "/chat/completions");
  request.headers = build_provider_headers(settings, true);
  request.body = std::move(body);

  // The token is raced here rather than handed to the client, so that a cancellation always
  // reads as an abort and never as a transport error.
  auto open = client.open(std::move(request));
  auto head = co_await base::async::first_of(std::move(open), cancel, clock, idle);
  if (!head) {
    if (head.error() == Interruption::Cancelled) co_return tl::unexpected(AgentError::aborted());
    co_return tl::unexpected(AgentError::request_failed(idle_message));
  }
  if (!*head) {
    co_return tl::unexpected(AgentError::request_failed(describe_transport_error(head->error())));
  }
  base::HttpStream stream = std::move(**head);

  if (stream.status() < 200 || stream.status() > 299) {
    std::string text;
    for (;;) {
      auto next = stream.next();
      auto piece = co_await base::async::first_of(std::move(next), cancel, clock, idle);
      if (!piece || !*piece) {  // cancelled, idle or a read error: no text at all
        text.clear();
        break;
      }
      if (!**piece) break;
      text.append(***piece);
      if (text.size() >= kMaxErrorBodyBytes) {
        text.resize(kMaxErrorBodyBytes);
        break;
      }
    }
    const std::string decoded = base::sanitize_utf8(text);
    co_return tl::unexpected(AgentError::request_failed(fmt::format(
        "Model request failed ({}): {}", stream.status(), base::truncate_utf16(decoded, 500))));
  }

  ReplyAssembler assembler(std::move(tools), std::move(callbacks));
  std::optional<std::string> failure;
  bool done = false;
  bool aborted = false;
  {
    SseLineReader lines;
    DeltaScanner scanner;
    std::string scratch;
    bool ended = false;
    // One buffer for every piece: the client swaps its filled buffer with this one, so a long
    // stream allocates (and faults in) no new memory per piece.
    std::string piece;
    while (!failure && !done && !ended && !assembler.stopped()) {
      auto next = stream.next(piece);
      auto got = co_await base::async::first_of(std::move(next), cancel, clock, idle);
      if (!got) {
        if (got.error() == Interruption::Cancelled) {
          aborted = true;
          failure = "aborted";
        } else {
          failure = idle_message;
        }
        break;
      }
      if (!*got) {
        failure = describe_transport_error(got->error());
        break;
      }
      if (!**got) {
        lines.finish();
        ended = true;
      } else if (!lines.push(piece)) {
        failure = fmt::format("Model stream sent a line longer than {} bytes and was stopped.",
                              kMaxSseLineBytes);
        break;
      }
      while (auto line = lines.next_line()) {
        auto payload = sse_data_payload(*line, scratch);
        if (!payload || payload->empty()) continue;
        if (*payload == "[DONE]") {
          done = true;
          break;
        }
        if (auto error = handle_stream_payload(assembler, &scanner, *payload)) {
          failure = std::move(*error);
          break;
        }
        if (assembler.stopped()) break;
      }
    }
  }
  // The reading is over: the stream and the read buffers (each up to the client's body buffer
  // limit) go before the reply's text is moved out of the assembler, which briefly needs room
  // of its own. A stream not read to its end is cancelled here as it would be on return.
  { base::HttpStream finished = std::move(stream); }

  if (!failure) {
    if (assembler.stopped()) {
      failure = assembler.stop_message();
    } else if (done || assembler.finish_reason()) {
      const auto& reason = assembler.finish_reason();
      if (!reason || *reason == "stop" || *reason == "tool_calls") {
        co_return assembler.complete_reply();
      }
      failure = fmt::format("Model generation did not complete (finish_reason: {}).", *reason);
    } else {
      failure = "Model stream ended before completion.";
    }
  }
  const bool counts_as_abort = aborted || cancel.is_cancelled();
  ChatMessage partial = assembler.fail_reply(*failure, counts_as_abort);
  co_return tl::unexpected(AgentError::failed(std::move(partial), std::move(*failure)));
}

}  // namespace orvik::agent::engine
