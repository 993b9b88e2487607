/*
 * Runs a regular expression dialect on top of PCRE2. A pattern is first rewritten into PCRE2
 * syntax and then compiled; the searches of Regex all go through Impl::match_at, which borrows
 * scratch memory from the calling thread and copies the offsets out of it. Offsets are bytes into
 * the subject. Bad patterns and searches that cannot finish come back as error values. The
 * registry at the end holds the fixed patterns and compiles each on its first use, ending the
 * process if one does not compile.
 */
#include "agent/common/regex.hpp"
#include "base/text.hpp"

// Must come before the include: it makes the plain pcre2_ names mean the 8-bit library, whose code
// units are the bytes of a std::string.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace orvik::agent::common {

namespace {

// Unicode's word characters, as the dialect's `\w` means them.
constexpr std::string_view kWordItems = R"(\p{Alphabetic}\p{M}\p{Nd}\p{Pc}\p{Join_Control})";
// Backtracking budget of one match: far above what the agent's patterns need on any input, low
// enough that a pathological user pattern gives up instead of spinning.
constexpr uint32_t kMatchLimit = 20'000'000;

// Length of the character that starts at `i`, read from its lead byte and capped at the bytes
// left, so a cut-off sequence does not run past the end. `i` must be below s.size().
size_t utf8_char_len(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  return std::min(n, s.size() - i);
}

struct Deleters {
  void operator()(pcre2_code* p) const { pcre2_code_free(p); }
};
using CodePtr = std::unique_ptr<pcre2_code, Deleters>;

// The translated text in the dialect's options plus `extra`, JIT-compiled where JIT is there
// (without it the interpreter serves); null with `error` and `offset` set when it does not
// compile.
CodePtr compile_translated(const std::string& text, uint32_t extra, int& error,
                           PCRE2_SIZE& offset) {
  pcre2_compile_context* cctx = pcre2_compile_context_create(nullptr);
  // The default newline is chosen when PCRE2 is built; fixing it to LF keeps `.` and `$` the same
  // on every machine. If the context could not be created, the compile goes on with the defaults.
  if (cctx != nullptr) pcre2_set_newline(cctx, PCRE2_NEWLINE_LF);
  // DOLLAR_ENDONLY makes `$` match only at the very end, not also before a final newline.
  // NEVER_BACKSLASH_C refuses `\C`, which could stop a match in the middle of a character.
  CodePtr code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                             PCRE2_UTF | PCRE2_DOLLAR_ENDONLY | PCRE2_NEVER_BACKSLASH_C | extra,
                             &error, &offset, cctx));
  if (cctx != nullptr) pcre2_compile_context_free(cctx);
  if (code) pcre2_jit_compile(code.get(), PCRE2_JIT_COMPLETE);
  return code;
}

// Per-thread match state: the JIT stack and match data cannot be shared between threads.
struct ThreadMatchState {
  pcre2_match_context* context = nullptr;
  pcre2_jit_stack* jit_stack = nullptr;
  pcre2_match_data* data = nullptr;
  uint32_t data_pairs = 0;

  // Either allocation may fail and leave a null pointer. PCRE2 accepts a null context, then with
  // its default limits, and compiled JIT code without an assigned stack uses its own small one.
  // The stack starts at 32 KiB and may grow to 4 MiB; running out of it is reported as
  // MatchFailure::Limit.
  ThreadMatchState() {
    context = pcre2_match_context_create(nullptr);
    jit_stack = pcre2_jit_stack_create(32 * 1024, 4 * 1024 * 1024, nullptr);
    if (context != nullptr) {
      pcre2_set_match_limit(context, kMatchLimit);
      if (jit_stack != nullptr) pcre2_jit_stack_assign(context, nullptr, jit_stack);
    }
  }
  ~ThreadMatchState() {
    if (data != nullptr) pcre2_match_data_free(data);
    if (jit_stack != nullptr) pcre2_jit_stack_free(jit_stack);
    if (context != nullptr) pcre2_match_context_free(context);
  }
  // A copy would free the same PCRE2 objects twice.
  ThreadMatchState(const ThreadMatchState&) = delete;
  ThreadMatchState& operator=(const ThreadMatchState&) = delete;

  // One block serves every pattern on the thread and only grows: asking for 3 pairs creates 16,
  // asking for 20 later replaces it with 20, and smaller requests then reuse that. The next match
  // overwrites its contents. After a failed allocation `data` is null, so the next call tries
  // again.
  pcre2_match_data* match_data(uint32_t pairs) {
    if (data == nullptr || data_pairs < pairs) {
      if (data != nullptr) pcre2_match_data_free(data);
      data_pairs = std::max<uint32_t>(pairs, 16);
      data = pcre2_match_data_create(data_pairs, nullptr);
    }
    return data;
  }
};

ThreadMatchState& thread_state() {
  thread_local ThreadMatchState state;
  return state;
}

// Expects a negative code other than PCRE2_ERROR_NOMATCH, which match_at handles first. A start
// offset inside a character has its own PCRE2 code, outside the UTF-8 range below, and so ends up
// as Internal.
MatchFailure failure_of(int rc) {
  switch (rc) {
    case PCRE2_ERROR_MATCHLIMIT:
    case PCRE2_ERROR_DEPTHLIMIT:
    case PCRE2_ERROR_HEAPLIMIT:
    case PCRE2_ERROR_JIT_STACKLIMIT:
      return MatchFailure::Limit;
    default:
      // PCRE2's UTF-8 errors are the codes from ERR1 down to ERR21.
      if (rc <= PCRE2_ERROR_UTF8_ERR1 && rc >= PCRE2_ERROR_UTF8_ERR21)
        return MatchFailure::Encoding;
      return MatchFailure::Internal;
  }
}

}  // namespace

// Filled in by Regex::compile. After that only `anchored` changes, guarded by its once flag, and
// match output goes to per-thread state, so several threads can search with one Impl.
struct Regex::Impl {
  std::string pattern;
  std::string translated;
  CodePtr code;
  // Capturing groups without group 0, the whole match; hence the `groups + 1` in match_at.
  uint32_t groups = 0;
  // The same pattern anchored at the start offset (JIT does not take the anchoring as a match
  // option), compiled on first use of match_at.
  mutable std::once_flag anchored_once;
  mutable CodePtr anchored;

  const pcre2_code* anchored_code() const {
    std::call_once(anchored_once, [this] {
      int error = 0;
      PCRE2_SIZE offset = 0;
      anchored = compile_translated(translated, PCRE2_ANCHORED, error, offset);
      if (!anchored) std::abort();  // the same text compiled without the anchor
    });
    return anchored.get();
  }

  // One match attempt from `from`: the match, nullopt when there is none, or why the search
  // could not finish.
  MatchResult<std::optional<Captures>> match_at(std::string_view subject, size_t from, bool checked,
                                                const pcre2_code* with = nullptr) const {
    ThreadMatchState& state = thread_state();
    pcre2_match_data* md = state.match_data(groups + 1);
    if (md == nullptr) return tl::unexpected(MatchFailure::Internal);
    // `checked` promises that the subject is valid UTF-8 and `from` is on a character boundary.
    // PCRE2 then skips its own check, and its behaviour is undefined if the promise is broken.
    uint32_t options = checked ? PCRE2_NO_UTF_CHECK : 0;
    int rc = pcre2_match(with != nullptr ? with : code.get(),
                         reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), from,
                         options, md, state.context);
    // NOMATCH is itself negative, so it has to be tested before the general error case.
    if (rc == PCRE2_ERROR_NOMATCH) return std::optional<Captures>();
    if (rc < 0) return tl::unexpected(failure_of(rc));
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    Captures caps;
    caps.groups.resize(groups + 1);
    for (uint32_t i = 0; i <= groups; ++i) {
      // `rc` is one more than the highest group that took part; later groups are absent, and
      // earlier ones that did not take part hold PCRE2_UNSET. With `(a)|(b)|(c)` on "b", rc is 3:
      // group 1 is unset, group 2 is (0, 1) and group 3 is beyond rc.
      if (i < static_cast<uint32_t>(rc) && ov[2 * i] != PCRE2_UNSET) {
        caps.groups[i] = std::pair<size_t, size_t>(ov[2 * i], ov[2 * i + 1]);
      }
    }
    return std::optional<Captures>(std::move(caps));
  }
};

// The result is a view into `subject`, which must be the text that was searched. A group that did
// not take part and a group number out of range give the same empty view as a group that matched
// nothing.
std::string_view Captures::text(std::string_view subject, size_t i) const {
  if (i >= groups.size() || !groups[i]) return {};
  return subject.substr(groups[i]->first, groups[i]->second - groups[i]->first);
}

// Copies the pattern from left to right, rewriting what PCRE2 would read differently and refusing
// what it cannot express. `in_class` matters because several constructs change meaning inside
// brackets. Syntax errors it does not look for, such as an unbalanced parenthesis, are left to the
// PCRE2 compile.
tl::expected<std::string, std::string> translate_regex_dialect(std::string_view p) {
  const std::string word_class = fmt::format("[{}]", kWordItems);
  const std::string not_word_class = fmt::format("[^{}]", kWordItems);
  // PCRE2's own `\b` sees only ASCII word characters under the options used here and would find a
  // boundary inside "été". These lookarounds test both sides with the full word class instead. The
  // outer group keeps the alternation from spreading into the surrounding pattern.
  const std::string unicode_boundary =
      fmt::format("(?:(?<={0})(?!{0})|(?<!{0})(?={0}))", word_class);
  const std::string unicode_non_boundary =
      fmt::format("(?:(?<={0})(?={0})|(?<!{0})(?!{0}))", word_class);
  std::string out;
  out.reserve(p.size() * 2);
  bool in_class = false;
  size_t i = 0;
  // `i` is captured by reference, so the message gives the position reached in the pattern as the
  // caller wrote it.
  auto fail = [&](std::string_view why) {
    return tl::unexpected(fmt::format("{} at offset {} of `{}`", why, i, p));
  };
  while (i < p.size()) {
    const char c = p[i];
    // The ASCII boundary is exactly what PCRE2's plain `\b` means without PCRE2_UCP, so the 8-byte
    // group shrinks to the bare escape. Other groups that turn Unicode off are refused rather than
    // run with a different meaning.
    if (!in_class && p.substr(i).starts_with("(?-u:")) {
      if (p.substr(i).starts_with(R"((?-u:\b))")) {
        out += R"(\b)";
        i += 8;
        continue;
      }
      if (p.substr(i).starts_with(R"((?-u:\B))")) {
        out += R"(\B)";
        i += 8;
        continue;
      }
      return fail("unsupported (?-u:...) group");
    }
    if (c == '\\') {
      if (i + 1 >= p.size()) return fail("trailing backslash");
      const char e = p[i + 1];
      switch (e) {
        case 's':
          out += R"(\p{White_Space})";
          break;
        case 'S':
          out += R"(\P{White_Space})";
          break;
        case 'd':
          out += R"(\p{Nd})";
          break;
        case 'D':
          out += R"(\P{Nd})";
          break;
        case 'w':
          // Inside brackets the bare items join the class around them, so `[\w.]` gains no inner
          // brackets; outside they need brackets of their own to match one character.
          out += in_class ? std::string(kWordItems) : word_class;
          break;
        case 'W':
          // The complement of several properties cannot be written as a list of class items.
          if (in_class) return fail("\\W inside a class is not supported");
          out += not_word_class;
          break;
        case 'b':
          if (in_class) return fail("\\b inside a class");
          out += unicode_boundary;
          break;
        case 'B':
          if (in_class) return fail("\\B inside a class");
          out += unicode_non_boundary;
          break;
        default: {
          // Everything else means the same in PCRE2: copy the escape whole.
          size_t len = utf8_char_len(p, i + 1);
          // Taking the escaped character along keeps it from being read again: the bracket in `\[`
          // must not open a class, nor the second backslash in `\\` start another escape.
          out.append(p.substr(i, 1 + len));
          i += 1 + len;
          continue;
        }
      }
      i += 2;
      continue;
    }
    if (in_class) {
      if (c == '[') {
        // A POSIX class such as `[:alpha:]` is copied whole, since its own `]` would otherwise end
        // the enclosing class.
        if (i + 1 < p.size() && p[i + 1] == ':') {
          size_t close = p.find(":]", i + 2);
          if (close == std::string_view::npos) return fail("unterminated POSIX class");
          out.append(p.substr(i, close + 2 - i));
          i = close + 2;
          continue;
        }
        return fail("nested classes are not supported");
      }
      // PCRE2 would take `&&`, `--` and `~~` as ordinary characters, so the pattern would compile
      // but match something else.
      if ((c == '&' || c == '-' || c == '~') && i + 1 < p.size() && p[i + 1] == c) {
        return fail("class set operations are not supported");
      }
      if (c == ']') in_class = false;
      out += c;
      ++i;
      continue;
    }
    if (c == '[') {
      in_class = true;
      out += c;
      ++i;
      if (i < p.size() && p[i] == '^') {
        out += '^';
        ++i;
      }
      // Consumed here so that the main loop does not take it as the end of the class: `[^]a]`
      // becomes `[^\]a]`.
      if (i < p.size() && p[i] == ']') {  // a leading ] is a literal
        out += R"(\])";
        ++i;
      }
      continue;
    }
    out += c;
    ++i;
  }
  if (in_class) return fail("unterminated class");
  return out;
}

// Two stages can fail. A translation error refers to the caller's pattern, while a PCRE2 error
// gives an offset into the translated text, which is why that message quotes the translated form.
tl::expected<Regex, std::string> Regex::compile(std::string_view pattern) {
  auto translated = translate_regex_dialect(pattern);
  if (!translated) return tl::unexpected(translated.error());
  auto impl = std::make_shared<Impl>();
  impl->pattern = std::string(pattern);
  impl->translated = std::move(*translated);
  int error = 0;
  PCRE2_SIZE offset = 0;
  impl->code = compile_translated(impl->translated, 0, error, offset);
  if (!impl->code) {
    std::array<PCRE2_UCHAR, 256> buf{};
    pcre2_get_error_message(error, buf.data(), buf.size());
    return tl::unexpected(fmt::format("{} at offset {} of `{}`",
                                      reinterpret_cast<const char*>(buf.data()), offset,
                                      impl->translated));
  }
  pcre2_pattern_info(impl->code.get(), PCRE2_INFO_CAPTURECOUNT, &impl->groups);
  return Regex(std::move(impl));
}

// A search that could not finish counts as a match. Callers that must tell a hit from a failure
// use test().
bool Regex::is_match(std::string_view subject) const { return test(subject).value_or(true); }

MatchResult<bool> Regex::test(std::string_view subject) const {
  auto m = find(subject);
  if (!m) return tl::unexpected(m.error());
  return m->has_value();
}

MatchResult<std::optional<Captures>> Regex::find(std::string_view subject, size_t from) const {
  // An offset equal to the size is still searched, because an empty match is possible at the very
  // end.
  if (from > subject.size()) return std::optional<Captures>();
  // With `checked` false PCRE2 examines the UTF-8 on this call, and errors it finds come back as
  // MatchFailure::Encoding.
  return impl_->match_at(subject, from, false);
}

// Matches only if the match begins exactly at `at`. The subject must already be valid UTF-8 and
// `at` on a character boundary, since PCRE2's check is turned off here.
MatchResult<std::optional<Captures>> Regex::match_at(std::string_view subject, size_t at) const {
  if (at > subject.size()) return std::optional<Captures>();
  return impl_->match_at(subject, at, true, impl_->anchored_code());
}

// Collects the matches from left to right without overlap. For `a*` on "baac" the result is (0,0),
// (1,3) and (4,4); the empty match at 3 is dropped because it touches the end of (1,3). A failure
// part way through discards the matches found so far.
MatchResult<std::vector<Captures>> Regex::find_all(std::string_view subject) const {
  std::vector<Captures> all;
  // Validated once for the whole text, so that the steps below need not check it again for each
  // match.
  if (!base::is_valid_utf8(subject)) return tl::unexpected(MatchFailure::Encoding);
  size_t at = 0;
  std::optional<size_t> last_end;
  while (at <= subject.size()) {
    auto m = impl_->match_at(subject, at, true);
    if (!m) return tl::unexpected(m.error());
    if (!*m) break;
    const size_t s = (*m)->start(), e = (*m)->end();
    if (s == e) {
      // An empty match would be found again at the same place forever, so the search moves on by
      // one whole character. At the end of the text, `e + 1` passes the size and stops the loop.
      at = e < subject.size() ? e + utf8_char_len(subject, e) : e + 1;
      if (last_end && *last_end == e) continue;  // right where the previous match ended
    } else {
      at = e;
    }
    last_end = e;
    all.push_back(std::move(**m));
  }
  return all;
}

// The replacement is inserted as it stands, so "$1" is not expanded. Replacing `a*` in "baac" with
// "-" gives "-b-c-".
MatchResult<std::string> Regex::replace_all(std::string_view subject,
                                            std::string_view replacement) const {
  auto all = find_all(subject);
  if (!all) return tl::unexpected(all.error());
  std::string out;
  size_t copied = 0;
  for (const auto& m : *all) {
    out.append(subject.substr(copied, m.start() - copied));
    out.append(replacement);
    copied = m.end();
  }
  // The text after the last match, or the whole subject when nothing matched.
  out.append(subject.substr(copied));
  return out;
}

size_t Regex::group_count() const { return impl_->groups; }
const std::string& Regex::pattern() const { return impl_->pattern; }
const std::string& Regex::translated() const { return impl_->translated; }

// ---- the registry ----

namespace {

// Where a command word starts in a shell command line.
#define ORVIK_COMMAND_POSITION                                                                   \
  R"((?:^|[;&|\n(\x60{!]\s*|(?-u:\b)(?:xargs|env|command|exec|nohup|time|nice|then|do|else)\s+)" \
  R"((?:-\S+\s+(?:\d+\s+)?|\w+=\S*\s+)*|(?-u:\b)(?:ba|z|da|k)?sh\s+(?:-\S+\s+)*['"]?|)"          \
  R"((?:^|\s)-(?:exec|execdir|ok|okdir)\s+))"

struct FixedEntry {
  FixedPattern id;
  std::string_view name;
  std::string_view text;
};

// The rows must stand in the order of FixedPattern's values, because entry() uses the value as an
// index. `(?-u:\b)` asks for the ASCII boundary. LINE_NUMBER_PATTERN is not a raw string, so its
// `\t` is a real tab. In RM_COMMAND, group 1 takes the arguments up to a separator: for `env A=1
// rm -rf x; ls` the wrapper word and the assignment lead up to `rm`, and the group is " -rf x".
constexpr FixedEntry kFixed[] = {
    {FixedPattern::FunctionTag, "FUNCTION_TAG", R"(^<function=([^>\s]+)>)"},
    {FixedPattern::FunctionClose, "FUNCTION_CLOSE", R"(</function>\s*$)"},
    {FixedPattern::ParameterTag, "PARAMETER_TAG", R"(<parameter=([^>\s]+)>)"},
    {FixedPattern::WordToken, "word_token_regex", R"([\p{L}\p{N}_]+|[^\s])"},
    {FixedPattern::Alnum, "alnum_regex", R"([\p{L}\p{N}])"},
    {FixedPattern::LineNumber, "LINE_NUMBER_PATTERN", "^\\s*(\\d+)\t"},
    {FixedPattern::RmCommand, "RM_COMMAND",
     "(?i)" ORVIK_COMMAND_POSITION R"((?:[^\s;&|()]*/)?rm(?-u:\b)([^;&|\n()\x60]*))"},
    {FixedPattern::DestructiveCommand, "DESTRUCTIVE_COMMAND",
     "(?i)" ORVIK_COMMAND_POSITION
     R"((?:rmdir\s+/s|del\s+/([a-z]*[sq]|[a-z]*[qs])|remove-item(?-u:\b)[^\n]*(?:-recurse|-force)|)"
     R"(git\s+(?:clean(?-u:\b)|reset\s+--hard)|mkfs(?-u:\b)|diskpart(?-u:\b)|format\s+[a-z]:|)"
     R"(shutdown(?-u:\b)|reboot(?-u:\b)))"},
    {FixedPattern::ElevationCommand, "ELEVATION_COMMAND",
     "(?i)" ORVIK_COMMAND_POSITION R"((?:sudo|doas|pkexec|runas(?:\.exe)?)(?-u:\b))"},
    {FixedPattern::RecursiveFlag, "RECURSIVE_FLAG",
     R"((?i)(?:^|\s)(?:-[^\s-]*r|--recursive(?-u:\b)))"},
    {FixedPattern::ForceFlag, "FORCE_FLAG", R"((?i)(?:^|\s)(?:-[^\s-]*f|--force(?-u:\b)))"},
    {FixedPattern::PublishCommand, "PUBLISH_COMMAND",
     R"((?i)(?-u:\b)(git\s+push|npm\s+publish|pnpm\s+publish|yarn\s+publish|bun\s+publish|)"
     R"(cargo\s+publish|docker\s+push|gh\s+pr\s+create)(?-u:\b))"},
    {FixedPattern::UploadCommand, "UPLOAD_COMMAND",
     R"((?i)(?-u:\b)(scp|sftp|rsync)(?-u:\b)|(?-u:\b)curl(?-u:\b)[^\n]*(?:\s-d(?-u:\b)|)"
     R"(\s--data(?:-binary|-raw|-urlencode)?(?-u:\b)|\s-f(?-u:\b)|\s--form(?-u:\b)|\s-t(?-u:\b)|)"
     R"(\s--upload-file(?-u:\b)))"},
    {FixedPattern::NetworkCommand, "NETWORK_COMMAND",
     R"((?i)(?-u:\b)(curl|wget|fetch|ssh|scp|sftp|rsync|git\s+(fetch|pull|push|clone)|)"
     R"(npm\s+(install|add|publish)|pnpm\s+(install|add|publish)|yarn\s+(install|add|publish)|)"
     R"(bun\s+(install|add|publish)|cargo\s+(install|publish)|docker\s+(pull|push|login)|)"
     R"(brew\s+(install|update)|apt(-get)?\s+|dnf\s+|yum\s+|pacman\s+)(?-u:\b))"},
    {FixedPattern::UrlInCommand, "URL_IN_COMMAND", R"((?i)https?://[^\s'"<>]+)"},
    {FixedPattern::PowershellRunas, "POWERSHELL_RUNAS",
     R"((?i)(?-u:\b)start-process(?-u:\b)[^\n]*-verb\s+runas(?-u:\b))"},
    {FixedPattern::ApplescriptAdmin, "APPLESCRIPT_ADMIN",
     R"((?i)(?-u:\b)osascript(?-u:\b)[^\n]*(?-u:\b)with\s+administrator\s+privileges(?-u:\b))"},
    {FixedPattern::SensitiveLocation, "SENSITIVE_LOCATION",
     R"((?i)(?:~|\$home|%userprofile%)[\\/]\.(?:ssh|aws|azure|gnupg)(?-u:\b)|)"
     R"([\\/]\.ssh[\\/](?:id_rsa|id_dsa|id_ecdsa|id_ed25519)(?-u:\b)|)"
     R"([\\/]etc[\\/](?:shadow|sudoers)(?-u:\b)|(?:^|[\s'"\\/])\.(?:npmrc|pypirc|netrc)(?-u:\b))"},
    {FixedPattern::EnvFileRead, "ENV_FILE_READ",
     R"((?i)(?-u:\b)(cat|type|get-content|more|less|sed|awk|grep)(?-u:\b)[^\n]*)"
     R"((?:^|[\s'"\\/])\.env(?:\.|(?-u:\b)))"},
    {FixedPattern::SecretAssignment, "SECRET_ASSIGNMENT",
     R"((?i)(?-u:\b)(api[_-]?key|access[_-]?token|auth[_-]?token|secret|password|passwd|)"
     R"(credential)(?-u:\b)(\s*[:=]\s*)(?:'[^\s'";,]{8,}'|"[^\s'";,]{8,}"|[^\s'";,]{8,}))"},
    {FixedPattern::PrivateKeyFileName, "PRIVATE_KEY_FILE_NAME",
     R"(^(id_rsa|id_dsa|id_ecdsa|id_ed25519)(\.pub)?$)"},
    {FixedPattern::KeyCertExtension, "KEY_CERT_EXTENSION", R"(\.(pem|key|p12|pfx|keystore|jks)$)"},
};

#undef ORVIK_COMMAND_POSITION

constexpr size_t kFixedCount = sizeof(kFixed) / sizeof(kFixed[0]);

// Built from the table at compile time, so the list of ids cannot drift from the rows.
constexpr std::array<FixedPattern, kFixedCount> make_ids() {
  std::array<FixedPattern, kFixedCount> ids{};
  for (size_t i = 0; i < kFixedCount; ++i) ids[i] = kFixed[i].id;
  return ids;
}
constexpr std::array<FixedPattern, kFixedCount> kFixedIds = make_ids();

// Checks the row's own id as well as the range: a table out of step with the enum ends the process
// instead of handing out another pattern's text.
const FixedEntry& entry(FixedPattern id) {
  const auto index = static_cast<size_t>(id);
  if (index >= kFixedCount || kFixed[index].id != id) std::abort();
  return kFixed[index];
}

}  // namespace

std::span<const FixedPattern> all_fixed_patterns() { return kFixedIds; }
std::string_view fixed_pattern_name(FixedPattern id) { return entry(id).name; }
std::string_view fixed_pattern_text(FixedPattern id) { return entry(id).text; }

// Each pattern has its own once flag, so threads that need the same one wait for a single compile
// while other patterns are unaffected. The slots are static, so the returned reference can be
// kept.
const Regex& fixed_regex(FixedPattern id) {
  struct Slot {
    std::once_flag once;
    std::optional<Regex> regex;
  };
  static std::array<Slot, kFixedCount> slots;
  const FixedEntry& e = entry(id);
  Slot& slot = slots[static_cast<size_t>(id)];
  std::call_once(slot.once, [&] {
    auto compiled = Regex::compile(e.text);
    if (!compiled) {
      std::fprintf(stderr, "fixed pattern %.*s does not compile: %s\n",
                   static_cast<int>(e.name.size()), e.name.data(), compiled.error().c_str());
      // The pattern is a constant of the program and there is no Regex to return, so the failure
      // is reported on stderr and the process ends.
      std::abort();
    }
    slot.regex.emplace(std::move(*compiled));
  });
  return *slot.regex;
}

}  // namespace orvik::agent::common
