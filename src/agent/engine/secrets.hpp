#pragma once
// Removes the common forms of credentials from tool output before it reaches the conversation,
// the screen, the model server or the session files.
#include <string>
#include <string_view>

namespace orvik::agent::engine {

inline constexpr std::string_view REDACTION_MARKER = "[REDACTED BY ORVIK]";

// Five passes, each over the output of the one before: private-key blocks, JSON web tokens and
// vendor tokens become the marker; generic assignments (password=..., api-key: ...) and
// upper-case secret variables (GITHUB_TOKEN=..., DB_PASSWORD=...) keep their name and separator
// and lose their value. A text without any match comes back as it was, without a copy. Text that
// is not valid UTF-8 is first made valid (U+FFFD for each bad sequence) so that no pass skips it.
std::string redact_secrets(std::string text);

// The same passes, each pattern searched for everywhere (no literal prefilter): the reference
// that redact_secrets must always agree with.
std::string redact_secrets_without_prefilter(std::string text);

}  // namespace orvik::agent::engine
