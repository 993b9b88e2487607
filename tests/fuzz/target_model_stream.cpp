// A streamed chat-completions reply, as the model call reads it: the body cut into pieces at
// arbitrary places, split into lines, each data payload read by the document-free delta scanner
// where it can and parsed in full otherwise, and folded into the reply. The same body read in
// one piece and with every event parsed in full must give the same callbacks, the same outcome
// and the same message.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/engine/delta_scan.hpp"
#include "agent/engine/reply_assembler.hpp"
#include "agent/engine/sse_lines.hpp"
#include "agent/engine/stream_client.hpp"
#include "base/json.hpp"
#include "fuzz_target.hpp"

namespace {

namespace engine = orvik::agent::engine;
using orvik::base::Json;

struct Outcome {
  std::vector<std::string> events;  // callbacks, in order
  std::optional<std::string> failure;
  orvik::agent::common::ChatMessage message;
};

std::vector<engine::ToolDefinition> offered_tools() {
  auto schema = std::make_shared<const Json>(Json::parse(
      R"({"type":"object","properties":{"path":{"type":"string"},"limit":{"type":"integer"}},)"
      R"("required":["path"]})"));
  return {{"read_file", "Reads a file", schema},
          {"bash", "Runs a command", std::make_shared<const Json>(Json::object())}};
}

Outcome read_stream(std::string_view body, std::string_view cuts, bool use_scanner) {
  Outcome out;
  engine::StreamCallbacks callbacks;
  callbacks.on_text = [&out](std::string_view t) {
    out.events.push_back("text:" + std::string(t));
  };
  callbacks.on_reasoning = [&out](std::string_view t) {
    out.events.push_back("reasoning:" + std::string(t));
  };
  callbacks.on_tool_input_start = [&out](std::uint64_t index, std::string_view id,
                                         std::string_view tool) {
    out.events.push_back("tool:" + std::to_string(index) + ":" + std::string(id) + ":" +
                         std::string(tool));
  };
  engine::ReplyAssembler assembler(offered_tools(), std::move(callbacks));
  engine::SseLineReader lines;
  engine::DeltaScanner scanner;
  std::string scratch;
  bool done = false;
  auto drain = [&] {
    while (auto line = lines.next_line()) {
      auto payload = engine::sse_data_payload(*line, scratch);
      if (!payload || payload->empty()) continue;
      if (*payload == "[DONE]") {
        done = true;
        return;
      }
      if (auto error = engine::handle_stream_payload(assembler, use_scanner ? &scanner : nullptr,
                                                     *payload)) {
        out.failure = std::move(*error);
        return;
      }
      if (assembler.stopped()) return;
    }
  };
  // Each piece lives in a buffer of its own that is overwritten once read, as the client's is.
  std::string piece;
  orvik::fuzz::for_each_piece(body, cuts, [&](std::string_view part) {
    if (out.failure || done || assembler.stopped()) return;
    piece.assign(part);
    ORVIK_FUZZ_CHECK(lines.push(piece));
    drain();
    piece.assign(piece.size(), '\xff');
  });
  if (!out.failure && !done && !assembler.stopped()) {
    lines.finish();
    drain();
  }
  if (!out.failure && assembler.stopped()) out.failure = assembler.stop_message();
  if (!out.failure && (done || assembler.finish_reason())) {
    out.message = assembler.complete_reply();
  } else {
    out.message = assembler.fail_reply(out.failure.value_or("ended"), false);
  }
  return out;
}

// Calls parsed from the text get fresh random ids; everything else must match exactly.
void forget_random_ids(orvik::agent::common::ChatMessage& message) {
  if (!message.tool_calls) return;
  for (auto& call : *message.tool_calls) {
    if (call.id.size() == 41 && call.id.starts_with("call_")) call.id = "call_";
  }
}

}  // namespace

ORVIK_FUZZ_TARGET(model_stream) {
  orvik::fuzz::Input in(data, size);
  const std::string_view cuts = in.piece();
  const std::string_view body = in.rest();

  Outcome cut = read_stream(body, cuts, true);
  Outcome whole = read_stream(body, {}, false);
  forget_random_ids(cut.message);
  forget_random_ids(whole.message);
  ORVIK_FUZZ_CHECK(cut.failure == whole.failure,
                   cut.failure.value_or("none") + " | " + whole.failure.value_or("none"));
  ORVIK_FUZZ_CHECK(cut.events == whole.events);
  ORVIK_FUZZ_CHECK(cut.message == whole.message);

  // Each payload alone: the scanner never takes an event the full parse reads differently.
  engine::DeltaScanner scanner;
  engine::DeltaEvent event;
  std::string scratch;
  engine::SseLineReader lines;
  (void)lines.push(body);
  lines.finish();
  while (auto line = lines.next_line()) {
    auto payload = engine::sse_data_payload(*line, scratch);
    if (!payload || !scanner.scan(*payload, event)) continue;
    const auto doc = orvik::base::parse_json(*payload);
    ORVIK_FUZZ_CHECK(doc && doc->is_object(), *payload);
  }
  return 0;
}
