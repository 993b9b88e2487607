#pragma once
// Removes the common forms of credentials from tool output before it reaches the conversation,
// the screen, the model server or the session files.
#include <string>
#include <string_view>

namespace orvik::agent::engine {

inline constexpr std::string_view REDACTION_MARKER = "[REDACTED BY ORVIK]";

// Five passes, each over the output of the one before: private-key blocks, JSON web tokens and
// vendor tokens become the marker; generic assignments (password=..., api-key: ...) and secret
// variables (GITHUB_TOKEN=..., SECRET_KEY=..., PGPASSWORD=..., aws_secret_access_key = ...) keep
// their name and separator and lose their value. A text without any match comes back as it was,
// without a copy. Text that is not valid UTF-8 is first made valid (U+FFFD for each bad sequence)
// so that no pass skips it. Time is linear in the text. A text that a pass cannot search to the
// end (its pattern ran out of budget) comes back as the marker alone: it is never passed on
// unredacted.
std::string redact_secrets(std::string text);

// The same passes, each pattern searched for everywhere with the regex alone (no literal
// prefilter, no hand-written private-key search): the reference that redact_secrets must agree
// with on every text these searches can finish.
std::string redact_secrets_without_prefilter(std::string text);

}  // namespace orvik::agent::engine
