#include "agent/engine/secrets.hpp"

#include <cstdlib>
#include <vector>

#include "agent/common/regex.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace orvik::agent::engine {

namespace {

using common::Captures;
using common::Regex;

// A begin line with any key type and the nearest end line of the same form.
constexpr std::string_view kPrivateKeyBlock =
    R"(-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----(?s:.*?)-----END [A-Z0-9 ]*PRIVATE KEY-----)";
// "eyJ" is how the base64url form of every '{"<letter>' header starts.
constexpr std::string_view kJsonWebToken =
    R"((?-u:\b)eyJ[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,}(?-u:\b))";
// Provider API keys, GitHub classic and fine-grained tokens, AWS access key ids, Slack tokens.
constexpr std::string_view kVendorToken =
    R"((?-u:\b)(?:sk-[A-Za-z0-9_-]{20,}|ghp_[A-Za-z0-9]{30,}|github_pat_[A-Za-z0-9_]{30,})"
    R"(|AKIA[A-Z0-9]{16}|xox[abprs]-[A-Za-z0-9-]{20,})(?-u:\b))";
// Environment-style variables whose name says they hold a secret (GITHUB_TOKEN,
// AWS_SECRET_ACCESS_KEY, DB_PASSWORD, ...): the generic assignment pattern misses them because
// "_" is a word character, yet they are the most common way a secret shows up in command output.
constexpr std::string_view kSecretVariable =
    R"((?-u:\b)([A-Z][A-Z0-9]*(?:_[A-Z0-9]+)*_(?:TOKEN|SECRET|PASSWORD|PASSWD|API_KEY|APIKEY)"
    R"(|ACCESS_KEY|SECRET_KEY|PRIVATE_KEY|CREDENTIALS?))(?-u:\b)(\s*[:=]\s*))"
    R"((?:'[^\s'";,]{8,}'|"[^\s'";,]{8,}"|[^\s'";,]{8,}))";

struct Patterns {
  Regex private_key;
  Regex jwt;
  Regex vendor;
  Regex variable;
};

Regex must_compile(std::string_view pattern) {
  auto r = Regex::compile(pattern);
  if (!r) {
    base::log::error("redaction", r.error());
    std::abort();  // a constant pattern: a programming error
  }
  return std::move(*r);
}

const Patterns& patterns() {
  static const Patterns p{must_compile(kPrivateKeyBlock), must_compile(kJsonWebToken),
                          must_compile(kVendorToken), must_compile(kSecretVariable)};
  return p;
}

// Writes `text` with every match replaced by the marker into `out`; false (and `out` left
// alone) when nothing matches.
bool write_with_marker(const Regex& pattern, const std::string& text, std::string& out) {
  const std::vector<Captures> matches = pattern.find_all(text);
  if (matches.empty()) return false;
  out.clear();
  out.reserve(text.size());
  std::size_t at = 0;
  for (const auto& m : matches) {
    out.append(text, at, m.start() - at);
    out.append(REDACTION_MARKER);
    at = m.end();
  }
  out.append(text, at, std::string::npos);
  return true;
}

// Keeps the name and the separator (groups 1 and 2) and drops the value, except where an
// earlier pass already put the marker in its place.
bool write_assignments(const Regex& pattern, const std::string& text, std::string& out) {
  const std::vector<Captures> matches = pattern.find_all(text);
  std::size_t at = 0;
  bool changed = false;
  for (const auto& m : matches) {
    const std::size_t value_start = m.groups[2]->second;
    if (std::string_view(text).substr(value_start, REDACTION_MARKER.size()) == REDACTION_MARKER) {
      continue;
    }
    if (!changed) {
      out.clear();
      out.reserve(text.size());
      changed = true;
    }
    out.append(text, at, value_start - at);
    out.append(REDACTION_MARKER);
    at = m.end();
  }
  if (changed) out.append(text, at, std::string::npos);
  return changed;
}

}  // namespace

std::string replace_with_marker(const Regex& pattern, std::string text) {
  std::string out;
  return write_with_marker(pattern, text, out) ? out : text;
}

std::string redact_secrets(std::string text) {
  if (!base::is_valid_utf8(text)) text = base::sanitize_utf8(text);
  const Patterns& p = patterns();
  // Each pass that changes something writes into the other buffer; the two are swapped, so a
  // long output is allocated (and its pages touched) at most twice.
  std::string other;
  if (write_with_marker(p.private_key, text, other)) text.swap(other);
  if (write_with_marker(p.jwt, text, other)) text.swap(other);
  if (write_with_marker(p.vendor, text, other)) text.swap(other);
  if (write_assignments(common::fixed_regex(common::FixedPattern::SecretAssignment), text, other)) {
    text.swap(other);
  }
  if (write_assignments(p.variable, text, other)) text.swap(other);
  return text;
}

}  // namespace orvik::agent::engine
