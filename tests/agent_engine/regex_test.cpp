// The regex dialect on PCRE2: the rewrite, the registry, and every fixed pattern run against
// ripgrep (the reference engine of this dialect) on inputs where the two kinds of engine tend to
// differ: Unicode white space, combining marks, case folding beyond ASCII, other scripts'
// digits, line ends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <random>
#include <set>

#include "agent/common/regex.hpp"
#include "agent/engine/repetition.hpp"
#include "base/process.hpp"
#include "engine_test_support.hpp"

namespace orvik::agent::common {
namespace {

using engine::testing::read_text;
using engine::testing::TempDir;
using engine::testing::write_text;

TEST(RegexDialect, RewritesUnicodeClassesAndAsciiBoundaries) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {R"((?-u:\b)rm(?-u:\b))", R"(\brm\b)"},
      {R"(\s\S\d\D)", R"(\p{White_Space}\P{White_Space}\p{Nd}\P{Nd})"},
      {R"([^>\s]+)", R"([^>\p{White_Space}]+)"},
      {R"(\w+)", R"([\p{Alphabetic}\p{M}\p{Nd}\p{Pc}\p{Join_Control}]+)"},
      {R"([\w.])", R"([\p{Alphabetic}\p{M}\p{Nd}\p{Pc}\p{Join_Control}.])"},
      {R"([]a])", R"([\]a])"},
      {R"(\x60\$home[\\/])", R"(\x60\$home[\\/])"},
      {R"([[:alpha:]]\p{L})", R"([[:alpha:]]\p{L})"},
  };
  for (const auto& c : cases) {
    auto got = translate_regex_dialect(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error();
    EXPECT_EQ(*got, c.out) << c.in;
  }
  for (std::string_view bad : {R"([\W])", R"([a[b]])", R"([a-z&&b])", R"((?-u:\w))", R"([ab)"}) {
    EXPECT_FALSE(translate_regex_dialect(bad)) << bad;
  }
}

TEST(RegexDialect, CompileErrorsAreTexts) {
  auto r = Regex::compile("a(b");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), ::testing::HasSubstr("offset"));
}

TEST(RegexDialect, DollarMatchesOnlyAtTheVeryEnd) {
  auto r = Regex::compile("x$").value();
  EXPECT_TRUE(r.is_match("ax"));
  EXPECT_FALSE(r.is_match("ax\n"));
  EXPECT_FALSE(Regex::compile("^b").value().is_match("a\nb"));
}

TEST(RegexDialect, IterationAndReplacement) {
  auto r = Regex::compile(R"(<parameter=([^>\s]+)>)").value();
  std::string_view s = "<parameter=a>1<parameter=b c><parameter=d>";
  auto all = r.find_all(s).value();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].text(s, 1), "a");
  EXPECT_EQ(all[1].text(s, 1), "d");
  EXPECT_EQ(r.replace_all(s, "#").value(), "#1<parameter=b c>#");
  // An empty match right where the previous one ended is skipped.
  auto star = Regex::compile("a*").value();
  std::vector<std::pair<size_t, size_t>> spans;
  const auto stars = star.find_all("ab").value();
  for (const auto& m : stars) spans.emplace_back(m.start(), m.end());
  EXPECT_EQ(spans, (std::vector<std::pair<size_t, size_t>>{{0, 1}, {2, 2}}));
  // Invalid UTF-8 cannot be searched: a failure, never "no match".
  EXPECT_EQ(Regex::compile("a").value().find_all("a\xff").error(), MatchFailure::Encoding);
}

// A search that runs out of its budget reports it; is_match counts it as a match.
TEST(RegexDialect, SearchesThatCannotFinishAreFailuresNotMisses) {
  const Regex r = Regex::compile("(a|aa)+(?:b|c)").value();
  const std::string subject(64, 'a');
  EXPECT_EQ(r.test(subject).error(), MatchFailure::Limit);
  EXPECT_EQ(r.find(subject).error(), MatchFailure::Limit);
  EXPECT_EQ(r.find_all(subject).error(), MatchFailure::Limit);
  EXPECT_TRUE(r.is_match(subject));
  EXPECT_TRUE(r.is_match("\xff"));  // not UTF-8: cannot be searched either
  EXPECT_FALSE(r.is_match("aaa"));
  EXPECT_EQ(r.test("aab"), true);
}

TEST(FixedPatterns, AllCompileAndKeepTheirQuotedForm) {
  for (auto id : all_fixed_patterns()) {
    EXPECT_FALSE(fixed_regex(id).translated().empty()) << fixed_pattern_name(id);
  }
  // The shared command-position prefix is 207 characters long.
  std::string_view rm = fixed_pattern_text(FixedPattern::RmCommand);
  ASSERT_TRUE(rm.starts_with("(?i)(?:^|"));
  EXPECT_EQ(rm.find(R"((?:[^\s;&|()]*/)?rm)"), 4u + 207u);
  EXPECT_EQ(&fixed_regex(FixedPattern::WordToken), &fixed_regex(FixedPattern::WordToken));
}

// ---- differential test against ripgrep ----

// Inputs on which PCRE2 and the reference engine could part ways. No byte 0x02-0x04 (the
// record markers below) and none starts with a byte-order mark.
const std::vector<std::string> kCorpus = {
    "plain ascii words, digits 123 and_underscores",
    "nbsp\u00a0between\u00a0words and\u3000ideographic\u3000space",
    "next\u0085line and line\u2028separator and em\u2003space",
    "zero\u200bwidth and bom\ufeffinside",
    "e\u0301 combining acute, a\u0308 diaeresis, \u0915\u094d\u0937 devanagari",
    "Kelvin \u212a sign, long \u017f s, Stra\u00dfe, \u0130stanbul, \u03a3\u03bf\u03c6\u03af\u03b1",
    "digits \u0663\u0664 arabic-indic, \uff11\uff12 full-width, \u00b2 superscript, \u2163 roman",
    "full-width \uff21\uff22\uff23 letters and \U0001d400 math bold A and \U0001f600 emoji",
    "<tool_call>\n<function=read_file>\n<parameter=path>\na.txt\n</parameter>\n</function>\n</"
    "tool_call>",
    "<function=list_dir></function>  \n\t",
    "<function=bad name>x</function>\u00a0",
    "<parameter=path\u00a0x>v<parameter=n\u3000>w<parameter=\u00e9t\u00e9>z",
    "    42\tline text\n     7\tnext",
    "\u3000\u00a0 9\tafter unicode spaces",
    "rm -rf /tmp/x; sudo apt-get install x && cd /; /bin/rm -f y",
    "xargs -0 rm -r foo | env FOO=1 rm bar\nbash -c 'rm -rf ~'",
    "find . -name '*.o' -exec rm {} \\;",
    "RM -RF / ; SUDO reboot; Sudo\u00a0ls; doas\u3000sh",
    "git push origin main && npm publish; gh pr create --fill",
    "curl -d @file https://example.com/api; curl --data-binary x; wget http://a/b?c=d",
    "scp a b:; rsync -av x y; git clone git@host:r; apt-get\u00a0update; pacman -S",
    "Start-Process pwsh -Verb RunAs; osascript -e 'do shell script \"x\" with administrator "
    "privileges'",
    "cat ~/.ssh/id_rsa; type %USERPROFILE%\\.aws\\credentials; less /etc/shadow; cat .npmrc",
    "grep KEY .env.local; sed -n 1p ./.env; more 'x/.env'",
    "api_key = 'abcdefgh12' password: \"secretvalue\" passwd=short auth-token:\u00a0abcdefghij",
    "ACCESS_TOKEN=0123456789abcdef;CREDENTIAL :  zzzzzzzzzzz, "
    "secret=\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9",
    "id_rsa.pub",
    "id_ed25519",
    "cert.PEM key.pem store.keystore",
    "tab\there\r\ncrlf line\r\nend",
    "word_token test: Hello, HELLO, hello! \uff28\uff25\uff2c\uff2c\uff2f ... ___ __a",
};

struct Record {
  size_t offset;
  std::vector<std::string> groups;
  bool operator==(const Record&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Record& r) {
  os << r.offset << ":";
  for (const auto& g : r.groups) os << "[" << g << "]";
  return os;
}

std::string replacement_for(size_t groups) {
  std::string r = "\x02${0}";
  for (size_t i = 1; i <= groups; ++i) r += "\x03${" + std::to_string(i) + "}";
  return r + "\x04";
}

// Reads `path:\x02g0\x03g1...\x04` records (-o -r output); a record whose text holds a line feed
// comes as several output lines, each with the prefix again. The offsets come from a --json run:
// with a replacement, the reference tool counts -b offsets in its replaced output.
std::map<std::string, std::vector<Record>> parse_rg_groups(const std::string& out) {
  std::map<std::string, std::vector<Record>> by_file;
  std::istringstream in(out);
  std::string pending, pending_file;
  bool open = false;
  for (std::string raw; std::getline(in, raw);) {
    const size_t colon = raw.find(':');
    if (colon == std::string::npos) continue;
    std::string file = raw.substr(0, colon);
    std::string content = raw.substr(colon + 1);
    if (!open) {
      if (content.empty() || content[0] != '\x02') continue;
      pending = content.substr(1);
      pending_file = file;
      open = true;
    } else {
      pending += "\n" + content;
    }
    if (!pending.empty() && pending.back() == '\x04') {
      pending.pop_back();
      Record r{0, {}};
      size_t start = 0;
      for (;;) {
        size_t sep = pending.find('\x03', start);
        r.groups.push_back(pending.substr(start, sep - start));
        if (sep == std::string::npos) break;
        start = sep + 1;
      }
      by_file[pending_file].push_back(std::move(r));
      open = false;
    }
  }
  return by_file;
}

// Match offsets per file from --json output.
std::map<std::string, std::vector<size_t>> parse_rg_offsets(const std::string& out) {
  std::map<std::string, std::vector<size_t>> by_file;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    auto msg = nlohmann::json::parse(line);
    if (msg["type"] != "match") continue;
    const auto& data = msg["data"];
    const std::string path = data["path"]["text"];
    const size_t base = data["absolute_offset"];
    for (const auto& sub : data["submatches"])
      by_file[path].push_back(base + sub["start"].get<size_t>());
  }
  return by_file;
}

std::vector<Record> ours(const Regex& re, std::string_view subject) {
  std::vector<Record> out;
  const auto matches = re.find_all(subject).value();
  for (const auto& m : matches) {
    Record r{m.start(), {}};
    for (size_t g = 0; g <= re.group_count(); ++g) r.groups.emplace_back(m.text(subject, g));
    out.push_back(std::move(r));
  }
  return out;
}

std::string run_rg(const std::vector<std::string>& args) {
  base::ProcessSpec spec;
  spec.program = "/usr/bin/rg";
  spec.args = args;
  spec.stdout_cap = 16 * 1024 * 1024;
  spec.stderr_cap = 64 * 1024;
  auto result = base::run_process_blocking(std::move(spec), std::chrono::seconds(60));
  if (!result) throw std::runtime_error(result.error());
  // rg exits 1 when nothing matched.
  if (!result->exit_code || *result->exit_code > 1) {
    throw std::runtime_error("rg failed: " + result->stderr_text);
  }
  return result->stdout_text;
}

class RipgrepDifferential : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists("/usr/bin/rg")) GTEST_SKIP() << "ripgrep is not installed";
    for (size_t i = 0; i < kCorpus.size(); ++i) {
      std::string name = "c" + std::to_string(100 + i);
      write_text(dir / name, kCorpus[i]);
      files.push_back(name);
    }
  }

  // Runs one pattern through rg and through ours over the whole corpus.
  void compare(std::string_view label, std::string_view pattern) {
    auto re = Regex::compile(pattern);
    ASSERT_TRUE(re) << label << ": " << re.error();
    // The reference tool's line mode treats ^ and $ as line anchors; the dialect's are the text's.
    const std::string rust_pattern = "(?-m)" + std::string(pattern);
    std::vector<std::string> common = {"--no-config", "-U",   "-a",     "-H",
                                       "--encoding",  "none", "--sort", "path"};
    std::vector<std::string> json_args = common, group_args = common;
    json_args.insert(json_args.end(), {"--json", "-e", rust_pattern, "--"});
    group_args.insert(group_args.end(),
                      {"-o", "--no-line-number", "-r", replacement_for(re->group_count()), "-e",
                       rust_pattern, "--"});
    for (const auto& f : files) {
      json_args.push_back((dir / f).string());
      group_args.push_back((dir / f).string());
    }
    auto offsets = parse_rg_offsets(run_rg(json_args));
    auto groups = parse_rg_groups(run_rg(group_args));
    for (size_t i = 0; i < files.size(); ++i) {
      const std::string path = (dir / files[i]).string();
      std::vector<Record> want = groups.count(path) ? groups[path] : std::vector<Record>{};
      const std::vector<size_t> at = offsets.count(path) ? offsets[path] : std::vector<size_t>{};
      ASSERT_EQ(at.size(), want.size()) << label << " on input " << i;
      for (size_t k = 0; k < at.size(); ++k) want[k].offset = at[k];
      EXPECT_EQ(ours(*re, kCorpus[i]), want) << label << " on input " << i << ": " << kCorpus[i];
    }
  }

  TempDir dir;
  std::vector<std::string> files;
};

TEST_F(RipgrepDifferential, EveryFixedPatternAgrees) {
  for (auto id : all_fixed_patterns()) compare(fixed_pattern_name(id), fixed_pattern_text(id));
}

TEST_F(RipgrepDifferential, DialectProbesAgree) {
  const std::pair<std::string_view, std::string_view> probes[] = {
      {"unicode word", R"(\w+)"},
      {"non-word", R"(\W+)"},
      {"digits", R"(\d+)"},
      {"non-space", R"(\S+)"},
      {"space", R"(\s+)"},
      {"caseless k", R"((?i)k)"},
      {"caseless s", R"((?i)s+)"},
      {"caseless sigma", R"((?i)σ)"},
      {"unicode boundary", R"(\b\w+\b)"},
      {"ascii boundary", R"((?-u:\b)[a-z]+(?-u:\b))"},
      {"dot", R"(a.b|\s.\S)"},
      {"lazy", R"(<.+?>)"},
      {"letters", R"(\p{L}+\p{N}*)"},
      {"alternation order", R"(rm|rmdir|r)"},
  };
  for (const auto& [label, pattern] : probes) compare(label, pattern);
}

// The repetition check tokenizes with a hand-written scanner for speed; it must give exactly the
// matches of its fixed pattern.
TEST(WordTokens, MatchTheFixedPattern) {
  const Regex& re = fixed_regex(FixedPattern::WordToken);
  for (const auto& input : kCorpus) {
    std::vector<std::string_view> want;
    const auto matches = re.find_all(input).value();
    for (const auto& m : matches) want.push_back(m.text(input));
    EXPECT_EQ(engine::word_tokens(input), want) << input;
    const std::string normalized = engine::normalize_for_repetition(input);
    want.clear();
    const auto again = re.find_all(normalized).value();
    for (const auto& m : again) want.push_back(m.text(normalized));
    EXPECT_EQ(engine::word_tokens(normalized), want) << normalized;
  }
}

// Long texts go through the scanner 64 bytes at a time while they are ASCII: words and other
// characters across block edges, blocks that hold one non-ASCII character, a text that ends in
// a word or in punctuation.
TEST(WordTokens, LongTextsMatchTheFixedPattern) {
  const Regex& re = fixed_regex(FixedPattern::WordToken);
  const std::vector<std::string> pieces = {
      "a",  "Zz", "_",    "0",      "9x",     " ",      "\t",     "\n",     ",", ".",
      "__", "@[", "\x7f", "\u00e9", "\u00a0", "\u3000", "\u0085", "\u212a", "-"};
  std::mt19937 rng(5);
  for (int round = 0; round < 400; ++round) {
    std::string input;
    const std::size_t length = 60 + rng() % 300;
    const bool ascii_only = round % 2 == 0;
    while (input.size() < length) {
      const std::string& piece = pieces[rng() % (ascii_only ? 13 : pieces.size())];
      for (int k = 0, n = 1 + static_cast<int>(rng() % 5); k < n; ++k) input += piece;
    }
    std::vector<std::string_view> want;
    const auto matches = re.find_all(input).value();
    for (const auto& m : matches) want.push_back(m.text(input));
    ASSERT_EQ(engine::word_tokens(input), want) << input;
  }
}

TEST(RepetitionNormalization, LowerCasesAsciiLikeTheCLocale) {
  std::string all;
  for (int rep = 0; rep < 3; ++rep) {
    for (int c = 1; c < 128; ++c) all += static_cast<char>(c);
  }
  std::string want = all;
  for (char& c : want) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(engine::normalize_for_repetition(all), want);
}

}  // namespace
}  // namespace orvik::agent::common
