/*
 * Carries one request to the remote assistant through a series of HTTP exchanges and turns the
 * result, or the trouble met on the way, into one answer text. The conversation loop builds a
 * single user message, posts the whole message list and then acts on the outcome: final text ends
 * it, Continue posts again, Failure is worded as an error. Each exchange decodes the reply as
 * server-sent events and folds the chunks into one message, which is then settled. The message
 * list, the carried message and the completed call ids live in the loop and pass by reference
 * through each exchange. The tool object adds argument handling and settings guarded by a lock.
 */
#include "agent/tools/kelvo_assistant.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <mutex>

#include "agent/engine/agent_http_client.hpp"
#include "agent/engine/stream_client.hpp"
#include "agent/tools/sse_decoder.hpp"
#include "agent/tools/ui_message.hpp"
#include "base/async/race.hpp"
#include "base/crypto.hpp"
#include "base/http.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

namespace orvik::agent::tools {

namespace {

using base::Json;
using base::async::Interruption;

constexpr std::string_view kDescription =
    "Ask the user's cloud assistant to use the workspace capabilities enabled for that user and "
    "organization. These may include email, calendar, contacts, documents, web search and work "
    "tasks; availability and permissions are checked by the server. When no folder or specialist "
    "is preselected, the cloud assistant searches the accessible workspace and delegates the "
    "request to the most relevant RAG folder or specialized assistant itself. Use it for "
    "anything that requires the user's cloud data or actions this machine cannot do locally "
    "(e.g. \"check today's calendar\", \"search the X collection\", \"draft a reply to the last "
    "email from Y\"). Send one full, self-contained request with the selected source, relevant "
    "facts, requested output language and constraints. The cloud assistant does not see this "
    "conversation or local files. Do not include secrets or authorize actions beyond the user "
    "request.";

// Given both when the response head is late and when a piece of the reply is, since the two waits
// use the same idle limit.
constexpr std::string_view kIdleText = "kelvo assistant stream idle timeout";
// Counted in UTF-16 units, not bytes, because truncate_utf16 makes the cut.
constexpr std::size_t kErrorBodyUnits = 500;
constexpr std::size_t kLabelUnits = 200;

// Tab, 0x20-0x7E and 0x80-0xFF: what a header value may carry.
bool is_header_value(std::string_view value) {
  // Reading the bytes as unsigned char matters: as a signed char, 0x80 and above would be negative
  // and fall under the c < 0x20 test.
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c == 0x7F)) return false;
  }
  return true;
}

// Serialises the conversation for one exchange. The replace handler puts U+FFFD in place of
// malformed UTF-8; with the default handler dump would throw on a prompt that holds a broken byte.
std::string request_body(const std::string& base, const std::string& chat_id,
                         const std::vector<Json>& messages) {
  Json body = Json::object();
  body["id"] = chat_id;
  body["kelvoAddress"] = base;
  body["messages"] = Json(messages);
  body["permissionMode"] = "auto";
  body["skipSaveMessages"] = true;
  return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Enough of a refused request's body for the 500 units that are shown, whatever its charset.
constexpr std::size_t kErrorBodyBytes = 64 * 1024;

// The start of a refused request's body, read within one idle limit; a body that cannot be read
// is empty.
boost::asio::awaitable<std::string> read_error_body(base::HttpStream& stream) {
  // Gathers pieces until the body ends or reaches kErrorBodyBytes; the last piece is kept whole,
  // so the result can run past that size. The time limit is not kept here but by the with_timeout
  // around the call.
  std::string body;
  std::string piece;
  for (;;) {
    auto more = co_await stream.next(piece);
    // The outer value tells a transport failure, the inner bool whether a piece came. A failure
    // drops the text gathered so far, while a plain end keeps it.
    if (!more) co_return std::string();
    if (!*more) break;
    body += piece;
    if (body.size() >= kErrorBodyBytes) break;
  }
  co_return body;
}

}  // namespace

// Slashes go first so that the suffix test sees the path's real end: host/api/v1// becomes
// host/api/v1 and then host. The suffix is taken off once, so host/api/v1/api/v1 keeps one of the
// two.
std::string normalize_kelvo_base(std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  if (base_url.ends_with("/api/v1")) base_url.remove_suffix(7);
  return std::string(base_url);
}

std::string kelvo_request_text(std::string_view prompt, const std::optional<std::string>& context) {
  std::string text(prompt);
  // The test is for presence, not content: a context that is present but empty still adds the
  // heading. The tool's execute filters out empty strings before they get here.
  if (context) {
    text += "\n\nContext:\n";
    text += *context;
  }
  return text;
}

// Runs in four stages: check and send the request, wait for the head, read the reply chunk by
// chunk, settle it. A cancel, an idle timeout or a failure to open gives Failure; a refused status
// or an error within the reply gives FinalText, which ends the conversation with a readable
// message. The reference parameters must outlive the coroutine.
boost::asio::awaitable<CloudExchangeOutcome> stream_kelvo_assistant_reply(
    const std::string& base, const std::string& chat_id, const KelvoAssistantSettings& settings,
    std::vector<Json>& messages, std::optional<Json>& carried,
    std::set<std::string>& completed_call_ids, const engine::ToolContext& context,
    const CloudExchangeOptions& options) {
  const base::HttpClient& client = options.client ? *options.client : engine::shared_http_client();
  base::async::Clock& clock = options.clock ? *options.clock : base::async::system_clock();

  base::HttpRequest request("POST", base + "/api/ai/chat");
  request.headers.push_back({"content-type", "application/json"});
  request.headers.push_back({"jwt-token", settings.token});
  // The configured headers are appended after the two fixed ones; an entry with the same name is
  // added beside the earlier one, not put in its place.
  for (const auto& [name, value] : settings.headers) request.headers.push_back({name, value});
  for (const auto& h : request.headers) {
    // The client refuses line breaks itself; the other control bytes are refused here, so that
    // nothing is sent with a value no field may carry.
    if (!is_header_value(h.value)) {
      // The message names the header and leaves its value out, so a token with a stray control
      // byte does not appear in the error text.
      base::HttpError error{base::HttpErrorKind::Request,
                            {fmt::format("error building request for url ({})", request.url),
                             fmt::format("invalid value of header `{}`", h.name)}};
      co_return CloudExchangeOutcome::failure(engine::describe_transport_error(error));
    }
  }
  request.body = request_body(base, chat_id, messages);

  // The token is raced here rather than handed to the client, so that an abort always reads as
  // "aborted" and never as a transport error.
  auto opening = client.open(std::move(request));
  // The result has two layers: the outer one says whether the wait was interrupted by a cancel or
  // the idle limit, the inner one whether the transport failed. They have to be unpacked in that
  // order.
  auto head =
      co_await base::async::first_of(std::move(opening), context.cancel, clock, options.idle_limit);
  if (!head) {
    if (head.error() == Interruption::Cancelled) co_return CloudExchangeOutcome::failure("aborted");
    co_return CloudExchangeOutcome::failure(std::string(kIdleText));
  }
  if (!*head) {
    co_return CloudExchangeOutcome::failure(engine::describe_transport_error(head->error()));
  }
  base::HttpStream stream = std::move(**head);

  if (stream.status() < 200 || stream.status() > 299) {
    auto reading = read_error_body(stream);
    auto body = co_await base::async::with_timeout(std::move(reading), clock, options.idle_limit);
    // A timeout and a failed read both end as an empty body here; the answer still gives the
    // status.
    const std::string text =
        base::decode_body_text(body ? *body : std::string(), stream.header("content-type"));
    co_return CloudExchangeOutcome::final_text(
        fmt::format("[error] Kelvo assistant request failed ({}): {}", stream.status(),
                    base::truncate_utf16(text, kErrorBodyUnits)));
  }

  // The message left by an earlier exchange, if any, moves into a local that outlives the builder
  // pointing at it. A moved-from optional still counts as engaged, so without the reset the caller
  // would keep an emptied message as if it were there to carry on.
  std::optional<Json> taken = std::move(carried);
  carried.reset();
  UiMessageBuilder builder(taken ? &*taken : nullptr);
  SseEventDecoder decoder;
  std::optional<std::string> reply_error;
  bool finished = false;
  // The first error wins. The later checks rely on this: when the connection breaks, the missing
  // finish chunk also counts as an error, but the transport error is the one reported.
  auto store = [&](std::string error) {
    if (!reply_error) reply_error = std::move(error);
  };

  std::string piece;
  std::vector<std::string> events;
  bool reading = true;
  // The inner loop's break leaves just the events of the current piece; clearing reading is what
  // ends the stream loop as well.
  while (reading) {
    auto next = stream.next(piece);
    auto got =
        co_await base::async::first_of(std::move(next), context.cancel, clock, options.idle_limit);
    if (!got) {
      if (got.error() == Interruption::Cancelled) {
        co_return CloudExchangeOutcome::failure("aborted");
      }
      co_return CloudExchangeOutcome::failure(std::string(kIdleText));
    }
    if (!*got) {
      // Once the reply has begun, a transport error is stored rather than returned, so that the
      // text received so far can still be shown.
      store(engine::describe_transport_error(got->error()));
      break;
    }
    if (!**got) break;
    events.clear();
    decoder.push(piece, events);
    for (const std::string& data : events) {
      // The end marker is not JSON and would fail the parser. It does not count as completion
      // either: that takes a finish chunk.
      if (data == "[DONE]") continue;
      auto parsed = base::parse_json(data);
      if (!parsed) {
        store("JSON parsing failed: " + parsed.error());
        reading = false;
        break;
      }
      const Json& chunk = *parsed;
      const auto type_it = chunk.is_object() ? chunk.find("type") : chunk.end();
      // The order of the tests matters: the iterator is dereferenced for its type after it is
      // known to point at a member.
      if (!chunk.is_object() || type_it == chunk.end() || !type_it->is_string()) {
        store("Invalid UI message chunk");
        reading = false;
        break;
      }
      const std::string& type = type_it->get_ref<const std::string&>();
      if (type == "abort") {
        // Abort and error chunks do not stop the reading. They record the error and still go to
        // the builder below, so later text can join the partial response.
        store("Cloud generation aborted");
      } else if (type == "error") {
        auto e = chunk.find("errorText");
        store(base::json_value_to_text(e == chunk.end() ? nullptr : &*e));
      } else if (type == "finish") {
        finished = true;
        auto reason = chunk.find("finishReason");
        if (reason != chunk.end() && reason->is_string()) {
          const std::string& r = reason->get_ref<const std::string&>();
          // A reason of length, for example, makes the whole reply an error with partial text. A
          // finish chunk with no reason, or one that is not a string, is accepted as normal.
          if (r != "stop" && r != "tool-calls") store("Cloud generation ended with " + r);
        }
      } else if (type == "tool-output-available") {
        auto preliminary = chunk.find("preliminary");
        // A preliminary result may still be followed by the real one, so its call is not recorded
        // as completed. A flag that is missing or not a boolean counts as final.
        const bool is_preliminary =
            preliminary != chunk.end() && preliminary->is_boolean() && preliminary->get<bool>();
        auto id = chunk.find("toolCallId");
        if (!is_preliminary && id != chunk.end() && id->is_string()) {
          completed_call_ids.insert(id->get<std::string>());
        }
      }
      // Runs after the checks above for every well-formed chunk, whatever its type; a chunk the
      // builder refuses ends the reading.
      if (auto applied = apply_ui_message_chunk(builder, chunk); !applied) {
        store(std::move(applied.error()));
        reading = false;
        break;
      }
    }
  }
  // An event the decoder had to drop would otherwise pass as a reply that simply stopped.
  if (decoder.overflowed()) {
    store(fmt::format("Cloud stream sent an event longer than {} bytes", kSseMaxEventBytes));
  }

  // A cancel can arrive with the last piece, after the final race was won. Checking again keeps a
  // cancelled turn from going on to settle the reply.
  if (context.cancel.is_cancelled()) co_return CloudExchangeOutcome::failure("aborted");
  if (!finished) store("Cloud stream ended before completion");
  std::string reply_text = message_text(builder);
  if (reply_error) {
    // The error text goes first and the partial response after it, then the two are cut together
    // to kCloudResultLimit. Cutting in the middle keeps the error at the start.
    std::string text = "[error] Kelvo assistant error: " + *reply_error + "\n";
    if (!reply_text.empty()) text += "Partial response (task incomplete):\n" + reply_text;
    co_return CloudExchangeOutcome::final_text(base::truncate_middle(text, kCloudResultLimit));
  }
  // The text is read from the builder before take_message hands the message over. Settling decides
  // whether the conversation ends here or goes on with another exchange.
  co_return co_await settle_cloud_reply(builder.take_message(), std::move(reply_text), messages,
                                        carried, completed_call_ids, context);
}

// Settings, prompt and context are taken by value so that the coroutine frame owns them across
// suspensions; the tool context is a reference and must live until the coroutine ends.
boost::asio::awaitable<std::string> run_kelvo_assistant(KelvoAssistantSettings settings,
                                                        std::string prompt,
                                                        std::optional<std::string> context,
                                                        const engine::ToolContext& tool_context,
                                                        CloudExchangeOptions options) {
  const std::string base = normalize_kelvo_base(settings.base_url);
  // Made once per call and sent with each exchange, while the user message has an id of its own.
  const std::string chat_id = base::uuid_v4();
  Json user = Json::object();
  user["id"] = base::uuid_v4();
  user["role"] = "user";
  Json part = Json::object();
  part["text"] = kelvo_request_text(prompt, context);
  part["type"] = "text";
  user["parts"] = Json::array({std::move(part)});

  std::vector<Json> messages{std::move(user)};
  std::optional<Json> carried;
  std::set<std::string> completed;
  for (int exchanges = 0;; ++exchanges) {
    // Tested before sending: with a limit of 25, rounds 0 to 24 send a request and round 25
    // returns this text without sending one.
    if (exchanges == kCloudExchangeLimit) {
      co_return "[error] Cloud approval continuation limit reached. Do not repeat previously "
                "completed actions.";
    }
    // Asked before each exchange, so a cancel that came while the last one was being settled sends
    // nothing more.
    if (tool_context.cancel.is_cancelled()) co_return "[error] Kelvo assistant call aborted.";
    CloudExchangeOutcome outcome = co_await stream_kelvo_assistant_reply(
        base, chat_id, settings, messages, carried, completed, tool_context, options);
    switch (outcome.kind) {
      case CloudExchangeOutcome::Kind::FinalText:
        co_return std::move(outcome.text);
      case CloudExchangeOutcome::Kind::Continue:
        continue;
      case CloudExchangeOutcome::Kind::Failure:
        // A failure under a cancelled token is worded as an abort, whatever error text the
        // exchange gave.
        if (tool_context.cancel.is_cancelled()) co_return "[error] Kelvo assistant call aborted.";
        co_return "[error] Kelvo assistant request failed: " + outcome.text;
    }
  }
}

// The options are copied, but the client and clock they point to are not owned; if given, they
// must outlive the tool.
KelvoAssistantTool::KelvoAssistantTool(KelvoAssistantSettings settings,
                                       CloudExchangeOptions options)
    : settings_(std::move(settings)), options_(options) {}

std::string KelvoAssistantTool::name() const { return "kelvo_assistant"; }

std::string KelvoAssistantTool::description() const { return std::string(kDescription); }

std::shared_ptr<const Json> KelvoAssistantTool::parameters() const {
  static const auto schema = std::make_shared<const Json>(Json::parse(R"({
    "type": "object",
    "properties": {
      "prompt": {"type": "string",
                 "description": "The complete, self-contained request for the cloud assistant."},
      "context": {"type": "string",
                  "description": "Optional extra context (file excerpts, prior findings\u2026)."}
    },
    "required": ["prompt"]
  })"));
  return schema;
}

tl::expected<std::string, std::string> KelvoAssistantTool::label(const Json& args) const {
  return base::truncate_middle(engine::argument_text(args, "prompt"), kLabelUnits);
}

namespace {

// JavaScript truthiness of an argument: null, false, 0, NaN and "" are absent.
bool is_truthy(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) {
    const double d = value.get<double>();
    // NaN is the one value that differs from itself, so the first comparison rules it out.
    return d == d && d != 0;
  }
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  // Arrays and objects are truthy even when empty, as in JavaScript.
  return true;
}

}  // namespace

// Takes its copy of the settings before the first suspension, so one token serves the whole
// conversation even if set_token runs meanwhile. A context that is not a string is passed on as
// text; one that is falsy, such as 0 or an empty string, is left out.
boost::asio::awaitable<engine::ToolOutcome> KelvoAssistantTool::execute(
    const Json& args, engine::ToolContext& context) const {
  KelvoAssistantSettings copy = settings();
  std::optional<std::string> extra;
  if (args.is_object()) {
    if (auto c = args.find("context"); c != args.end() && is_truthy(*c)) {
      extra = base::json_value_to_text(&*c);
    }
  }
  std::string prompt = engine::argument_text(args, "prompt");
  co_return co_await run_kelvo_assistant(std::move(copy), std::move(prompt), std::move(extra),
                                         context, options_);
}

void KelvoAssistantTool::set_token(const std::string& token) {
  std::unique_lock lock(mutex_);
  settings_.token = token;
}

KelvoAssistantSettings KelvoAssistantTool::settings() const {
  // Returns a copy made under the shared lock. A reference would let a caller read the token while
  // set_token is writing it.
  std::shared_lock lock(mutex_);
  return settings_;
}

void set_kelvo_assistant_token(KelvoAssistantTool& tool, const std::string& token) {
  tool.set_token(token);
}

}  // namespace orvik::agent::tools
