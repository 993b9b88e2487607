// The cloud assistant's streamed reply: server-sent events cut anywhere, their data read as
// UI-message chunks and folded into one message. Where the body is cut must not change the
// events, and a chunk refused must leave the message as it was.
#include <set>
#include <string>
#include <vector>

#include "agent/tools/cloud_reply.hpp"
#include "agent/tools/sse_decoder.hpp"
#include "agent/tools/ui_message.hpp"
#include "base/json.hpp"
#include "fuzz_target.hpp"

namespace {

namespace tools = orvik::agent::tools;
using orvik::base::Json;

std::vector<std::string> decode(std::string_view body, std::string_view cuts) {
  tools::SseEventDecoder decoder;
  std::vector<std::string> events;
  orvik::fuzz::for_each_piece(body, cuts, [&](std::string_view part) {
    std::string piece(part);  // the piece's buffer is reused once pushed
    decoder.push(piece, events);
    piece.assign(piece.size(), '\xff');
  });
  ORVIK_FUZZ_CHECK(!decoder.overflowed());
  return events;
}

}  // namespace

ORVIK_FUZZ_TARGET(cloud_stream) {
  orvik::fuzz::Input in(data, size);
  const std::uint8_t mode = in.byte();
  const std::string_view cuts = in.piece();
  const std::string_view body = in.rest();

  const auto events = decode(body, cuts);
  ORVIK_FUZZ_CHECK(events == decode(body, {}));

  std::optional<Json> carried;
  if ((mode & 1) != 0) {
    carried = Json::parse(R"({"id":"m1","role":"assistant","parts":[{"type":"text","text":"Hi"},)"
                          R"({"type":"tool-lookup","toolCallId":"c1","state":"approval-requested",)"
                          R"("input":{},"approval":{"id":"a1"}}]})");
  }
  tools::UiMessageBuilder builder(carried ? &*carried : nullptr);
  std::set<std::string> completed;
  for (const auto& data_text : events) {
    if (data_text == "[DONE]") continue;
    const auto chunk = orvik::base::parse_json(data_text);
    if (!chunk) continue;
    const Json before = builder.message();
    if (!builder.apply(*chunk)) {
      ORVIK_FUZZ_CHECK(builder.message() == before, data_text);
    } else if (chunk->is_object() && chunk->contains("toolCallId") &&
               (*chunk)["toolCallId"].is_string()) {
      completed.insert((*chunk)["toolCallId"].get<std::string>());
    }
  }
  const Json& message = builder.message();
  const std::string text = tools::message_text(builder);
  ORVIK_FUZZ_CHECK(text == tools::message_text(message));
  if (message.contains("parts") && message["parts"].is_array()) {
    for (const auto& part : message["parts"]) {
      (void)tools::tool_part_name(part);
      (void)tools::is_approval_requested(part);
    }
  }
  (void)tools::compose_cloud_final_text(message, text, completed);
  (void)orvik::base::to_compact(message);
  return 0;
}
