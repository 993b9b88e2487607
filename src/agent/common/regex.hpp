#pragma once
// Regular expressions of the agent: PCRE2 (UTF mode, JIT, match limits) behind the dialect in
// which the agent's patterns are written: Perl-style syntax with Unicode `\s`, `\d`, `\w` and
// `\p{..}` classes, `(?-u:\b)` for an ASCII word boundary, `^`/`$` at the ends of the whole text
// unless `(?m)` is given, leftmost-first alternation, and non-overlapping iteration in which an
// empty match right where the previous match ended is skipped.
//
// The fixed patterns of the engine and the tools live in one registry: each is compiled once, on
// first use, and shared read-only by every thread. A fixed pattern that fails to compile is a
// programming error and ends the process.
//
// Subjects are UTF-8. A search can fail to finish: PCRE2 gives up when its match limit or its
// JIT stack runs out, and refuses a subject that is not valid UTF-8. Such a failure is never
// "no match". Every search but is_match reports it, and each caller states at the call what it
// means there: filters that guard something (hard blocks, risk classes, redaction,
// credential-file names) count it as a match; any other caller tells its user that it could
// not search, or names the fallback it takes. is_match itself answers true for it, so the plain
// yes/no question always fails closed.
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace orvik::agent::common {

// Why a search could not finish.
enum class MatchFailure {
  Limit,     // the match limit or the JIT stack ran out
  Encoding,  // the subject is not valid UTF-8
  Internal,  // any other PCRE2 error (out of memory, ...)
};

template <class T>
using MatchResult = tl::expected<T, MatchFailure>;

// Byte offsets of group 0 (the whole match) and of every capture group; a group that took no
// part in the match is nullopt.
struct Captures {
  std::vector<std::optional<std::pair<std::size_t, std::size_t>>> groups;

  std::size_t start() const { return groups[0]->first; }
  std::size_t end() const { return groups[0]->second; }
  // The text of group `i` inside `subject` (empty when it did not take part).
  std::string_view text(std::string_view subject, std::size_t i = 0) const;
};

class Regex {
 public:
  // Compiles a pattern written in the dialect above; the error text is PCRE2's, with the offset.
  static tl::expected<Regex, std::string> compile(std::string_view pattern);

  // True when the pattern matches somewhere in `subject`, and also when the search could not
  // finish: the answer a filter that must fail closed needs. test() tells the two apart.
  bool is_match(std::string_view subject) const;
  MatchResult<bool> test(std::string_view subject) const;
  // The leftmost match starting the search at byte `from`.
  MatchResult<std::optional<Captures>> find(std::string_view subject, std::size_t from = 0) const;
  // Every non-overlapping match, left to right; a failure anywhere fails the whole search.
  MatchResult<std::vector<Captures>> find_all(std::string_view subject) const;
  // A match that starts exactly at byte `at`: the one find() reports when no match starts
  // before `at`. For callers that know where matches can start (a literal prefilter) and try only
  // there. `subject` must be valid UTF-8 and `at` a character boundary; neither is checked.
  MatchResult<std::optional<Captures>> match_at(std::string_view subject, std::size_t at) const;
  // The subject with every match of find_all replaced by `replacement`, taken literally.
  MatchResult<std::string> replace_all(std::string_view subject,
                                       std::string_view replacement) const;

  // Capture groups, not counting group 0.
  std::size_t group_count() const;
  const std::string& pattern() const;
  // The PCRE2 pattern the dialect was rewritten to.
  const std::string& translated() const;

 private:
  struct Impl;
  explicit Regex(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// Rewrites the dialect into PCRE2 syntax: `(?-u:\b)` and `(?-u:\B)` become `\b` and `\B` (ASCII
// in PCRE2 without UCP); `\s`, `\S`, `\d`, `\D`, `\w` and `\W` become their Unicode property
// forms; a Unicode `\b`/`\B` becomes look-arounds on the Unicode word class. Fails for the few
// forms that have no PCRE2 equivalent here (`\W` inside a class, nested classes).
tl::expected<std::string, std::string> translate_regex_dialect(std::string_view pattern);

enum class FixedPattern {
  // text tool calls
  FunctionTag,
  FunctionClose,
  ParameterTag,
  // stream content filters
  WordToken,
  Alnum,
  // request preparation: a numbered line of read_file output
  LineNumber,
  // risk assessment of shell commands
  RmCommand,
  DestructiveCommand,
  ElevationCommand,
  RecursiveFlag,
  ForceFlag,
  PublishCommand,
  UploadCommand,
  NetworkCommand,
  UrlInCommand,
  PowershellRunas,
  ApplescriptAdmin,
  SensitiveLocation,
  EnvFileRead,
  // secret redaction
  SecretAssignment,
  // workspace path guard
  PrivateKeyFileName,
  KeyCertExtension,
};

// Every fixed pattern, in declaration order.
std::span<const FixedPattern> all_fixed_patterns();
std::string_view fixed_pattern_name(FixedPattern id);
// The pattern as written in the dialect.
std::string_view fixed_pattern_text(FixedPattern id);
// The shared compiled pattern; compiled on first use.
const Regex& fixed_regex(FixedPattern id);

}  // namespace orvik::agent::common
