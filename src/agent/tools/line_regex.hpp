#pragma once
// The matcher of the grep tool. The model writes its patterns in the dialect ripgrep reads:
// Perl-style syntax with Unicode `\w`, `\d`, `\s`, `\b` and `\p{..}`, classes with nesting and
// set operations (`&&`, `--`, `~~`), and no look-around or back-references. A pattern is parsed
// here and handed to an automaton matcher (RE2) whose time is linear in the input, whatever the
// pattern: no backtracking budget can run out, so no file is passed over unseen. A Unicode word
// boundary, which RE2 knows only for ASCII, is decided on lines that hold other characters by a
// small Pike VM of our own, also linear.
//
// Lines are matched one at a time: no match spans a line feed, `^`, `\A`, `$` and `\z` are line
// anchors, and a pattern that could only match a line feed (`\n`, `\x0a`, `[\n]`) is refused as
// ripgrep refuses it. Limits as ripgrep's: 100 MiB for the compiled pattern, 1000 MiB for the
// lazily built automaton, nesting depth 250.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace orvik::agent::tools {

inline constexpr std::size_t kRegexSizeLimit = 100u << 20;
inline constexpr std::size_t kRegexAutomatonLimit = 1000u << 20;
inline constexpr int kRegexNestLimit = 250;

class LineMatcher {
 public:
  // The error text describes what the pattern does wrong.
  static tl::expected<LineMatcher, std::string> compile(std::string_view pattern, bool ignore_case);

  LineMatcher(LineMatcher&&) noexcept;
  LineMatcher& operator=(LineMatcher&&) noexcept;
  ~LineMatcher();

  // A matcher of the same pattern for another thread: the compiled automaton is shared (RE2 is
  // safe to run from several threads), the working memory is its own.
  LineMatcher copy() const;

  // Where the first line at or after `from` (a line start) that holds a match begins, in
  // `region`: complete lines, each ending with a line feed except perhaps the last. npos when no
  // line matches, or when `stop` (asked now and then during long work) says to stop.
  std::size_t find_line(std::string_view region, std::size_t from,
                        const std::function<bool()>& stop);
  // Whether one line (without its line feed) holds a match.
  bool matches(std::string_view line);

 private:
  struct Impl;
  explicit LineMatcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvik::agent::tools
