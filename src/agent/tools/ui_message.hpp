#pragma once
// The cloud assistant's reply as one assistant message, folded from its UI-message chunks in
// arrival order: text, reasoning, tool calls with their inputs, outputs and approval requests,
// sources, files, custom data and step boundaries. A chunk that cannot be applied is a failure
// text and changes nothing.
#include <memory>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "base/json_fwd.hpp"

namespace orvik::agent::tools {

class UiMessageBuilder {
 public:
  // With a carried message that object is continued unchanged; else {id: "", parts: [],
  // role: "assistant"}.
  explicit UiMessageBuilder(const base::Json* carried = nullptr);
  ~UiMessageBuilder();
  UiMessageBuilder(UiMessageBuilder&&) noexcept;
  UiMessageBuilder& operator=(UiMessageBuilder&&) noexcept;

  tl::expected<void, std::string> apply(const base::Json& chunk);
  const base::Json& message() const;
  base::Json take_message();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

inline tl::expected<void, std::string> apply_ui_message_chunk(UiMessageBuilder& builder,
                                                              const base::Json& chunk) {
  return builder.apply(chunk);
}

// The texts of the "text" parts joined with "\n", trimmed at both ends.
std::string message_text(const UiMessageBuilder& builder);
std::string message_text(const base::Json& message);
// The tool name of a tool part ("tool-x" gives "x", a dynamic part its toolName).
std::string tool_part_name(const base::Json& part);
// A tool part whose state is "approval-requested".
bool is_approval_requested(const base::Json& part);

}  // namespace orvik::agent::tools
