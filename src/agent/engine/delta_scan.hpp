#pragma once
// Reads the common shape of a streamed chat-completions event straight from its JSON text,
// without building a document: an object whose "choices" holds one choice with a "delta" of
// text or reasoning and maybe a finish reason. Anything else (tool-call deltas, usage, errors,
// nested values the assembler does not read, duplicate keys, escaped keys, numbers that need a
// closer look, malformed JSON) is declined, and the caller parses the event in full; so the
// outcome is always the one the full parse gives.
#include <optional>
#include <string>
#include <string_view>

namespace orvik::agent::engine {

// What the assembler takes from an event of the common shape. The views point into the payload
// or into the scanner's buffers and stay valid until the next scan.
struct DeltaEvent {
  std::optional<std::string_view> finish_reason;  // a string "finish_reason" of the first choice
  std::string_view reasoning;  // "reasoning_content", else "reasoning", when a string
  std::string_view content;    // "content" when a string
};

class DeltaScanner {
 public:
  // True when `payload` is one JSON object of the common shape, described in `out`; false when
  // the event must be parsed in full.
  bool scan(std::string_view payload, DeltaEvent& out);

 private:
  // Decoded copies of strings that hold escapes.
  std::string finish_reason_;
  std::string reasoning_;
  std::string reasoning_content_;
  std::string content_;
};

}  // namespace orvik::agent::engine
