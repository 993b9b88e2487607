// The filters the model's reply text goes through as it streams: the think-tag splitter, the
// tool-call markup filter and parser, and the repetition detector. Text arrives in chunks cut
// anywhere between characters; the outcome must not depend on where.
#include <optional>
#include <string>
#include <vector>

#include "agent/engine/model_settings.hpp"
#include "agent/engine/repetition.hpp"
#include "agent/engine/text_tool_calls.hpp"
#include "agent/engine/think_tags.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "fuzz_target.hpp"

namespace {

namespace engine = orvik::agent::engine;

std::vector<std::string> chunks_of(std::string_view text, std::string_view cuts) {
  std::vector<std::string> chunks;
  orvik::fuzz::for_each_piece(text, cuts, [&](std::string_view part) {
    // Deltas are decoded JSON strings: whole characters, well-formed.
    chunks.push_back(orvik::base::sanitize_utf8(part));
  });
  return chunks;
}

std::string joined(const std::vector<std::string>& chunks) {
  std::string all;
  for (const auto& c : chunks) all += c;
  return all;
}

void think_tags(const std::vector<std::string>& chunks) {
  const auto run = [](const std::vector<std::string>& parts) {
    engine::ThinkTagSplitter splitter;
    engine::ThinkSplit total;
    for (const auto& part : parts) {
      auto split = engine::split_think_tags(splitter, part);
      total.reasoning += split.reasoning;
      total.visible += split.visible;
    }
    (splitter.in_think ? total.reasoning : total.visible) += splitter.pending;
    return total;
  };
  const auto cut = run(chunks);
  const auto whole = run({joined(chunks)});
  ORVIK_FUZZ_CHECK(cut.reasoning == whole.reasoning, cut.reasoning + " | " + whole.reasoning);
  ORVIK_FUZZ_CHECK(cut.visible == whole.visible, cut.visible + " | " + whole.visible);
}

void tool_call_filter(const std::vector<std::string>& chunks,
                      const std::vector<engine::ToolDefinition>& tools) {
  const std::string text = joined(chunks);
  const auto run = [](const std::vector<std::string>& parts) {
    engine::TextToolCallFilter filter;
    std::string shown;
    for (const auto& part : parts) shown += engine::filter_text_delta(filter, part);
    return std::pair{shown, filter.pending + filter.captured};
  };
  const auto cut = run(chunks);
  const auto whole = run({text});
  // Nothing is lost: what is held back is shown when the reply ends.
  ORVIK_FUZZ_CHECK(cut.first + cut.second == text);
  ORVIK_FUZZ_CHECK(cut == whole, cut.first + " | " + whole.first);
  const auto start = engine::find_tool_call_start(text);
  if (start) ORVIK_FUZZ_CHECK(cut.first.size() <= *start);

  const auto parsed = engine::parse_text_tool_calls(text, tools);
  if (!parsed) return;
  ORVIK_FUZZ_CHECK(start.has_value());
  ORVIK_FUZZ_CHECK(parsed->visible_text == text.substr(0, *start));
  for (const auto& call : parsed->calls) {
    const auto args = orvik::base::parse_json(call.arguments);
    ORVIK_FUZZ_CHECK(args && args->is_object(), call.arguments);
  }
}

// The detector tokenizes the window once per segment; a check must find what a check of the
// whole window finds.
void repetition(const std::vector<std::string>& chunks, unsigned rounds) {
  engine::RepetitionDetector detector;
  unsigned checks = 0;
  for (unsigned r = 0; r < rounds; ++r) {
    for (const auto& chunk : chunks) {
      if (chunk.empty()) continue;
      const auto found = engine::detect_repetition(detector, chunk);
      if (detector.units_since_check() != 0) continue;
      if (!found && checks++ % 64 != 0) continue;
      const auto again = engine::find_repetition(detector.window());
      ORVIK_FUZZ_CHECK(found == again, found ? found->sample : again->sample);
    }
  }
  (void)engine::word_tokens(engine::normalize_for_repetition(joined(chunks)));
}

}  // namespace

ORVIK_FUZZ_TARGET(text_filters) {
  static const std::vector<engine::ToolDefinition> tools = [] {
    auto schema = std::make_shared<const orvik::base::Json>(orvik::base::Json::parse(
        R"({"type":"object","properties":{"path":{"type":"string"},"count":{"type":"integer"},)"
        R"("all":{"type":"boolean"}},"required":["path"]})"));
    return std::vector<engine::ToolDefinition>{{"read_file", "", schema}, {"bash", "", nullptr}};
  }();
  orvik::fuzz::Input in(data, size);
  const std::uint8_t mode = in.byte();
  const std::string_view cuts = in.piece();
  const auto chunks = chunks_of(in.rest(), cuts);
  think_tags(chunks);
  tool_call_filter(chunks, tools);
  // Repeating the text carries the window past its cut.
  repetition(chunks, 1 + (mode & 7));
  return 0;
}
