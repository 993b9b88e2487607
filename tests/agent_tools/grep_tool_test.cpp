/*
 * Checks the grep tool largely by running the real ripgrep on the same temporary files and
 * demanding the same answer. The fixture writes files into a workspace, then calls either
 * grep_files directly or the whole tool with JSON arguments; a helper runs rg with matching limits
 * and filters and turns its output into the tool's form. Where rg refuses a pattern, the tool has
 * to refuse it too. Other tests state the expected text by hand, for byte order marks, unreadable
 * files, size limits, cancellation, cut output and searches on several threads. The tests that
 * compare with rg need it on the PATH.
 */
#include "agent/tools/grep_tool.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "agent/common/shown_names.hpp"
#include "agent/tools/workspace.hpp"
#include "base/text.hpp"
#include "tools_test_support.hpp"

namespace orvik::agent::tools {
namespace {

using nlohmann::json;
using testing::TempTree;
namespace fs = std::filesystem;

std::string repeat_lines(int n, std::string_view text) {
  std::string out;
  for (int i = 0; i < n; ++i) out += std::string(text) + "\n";
  return out;
}

// Fixture with an empty workspace for each test, which also takes XDG_CONFIG_HOME out of the
// environment while the test runs.
class Grep : public ::testing::Test {
 protected:
  void SetUp() override {
    // With this variable set, git's global ignore file is looked up below it instead of below
    // .config in the home folder, and the ignore rules of the machine running the tests could leak
    // into the results. The value is copied because the pointer from getenv may not outlive the
    // change.
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg != nullptr) saved_xdg = xdg;
    ::unsetenv("XDG_CONFIG_HOME");
    ws = tree.root() / "ws";
    fs::create_directories(ws);
  }
  void TearDown() override {
    // Puts the variable back only if it was set before; otherwise it stays unset, as it was found.
    if (saved_xdg) ::setenv("XDG_CONFIG_HOME", saved_xdg->c_str(), 1);
  }
  void put(const fs::path& rel, std::string_view text) { testing::write_text(ws / rel, text); }
  // Searches the workspace, or rel inside it, without the tool's argument handling. An empty rel
  // is tested for because joining an empty path would add a trailing slash to the folder and so to
  // the paths compared.
  std::string grep(std::string_view pattern, std::optional<std::string> glob = std::nullopt,
                   bool ignore_case = false, const fs::path& rel = {}) {
    return grep_files((rel.empty() ? ws : ws / rel).string(), pattern, glob, ignore_case, {});
  }
  // Builds one expected output line: absolute path, line number and text, split by colons.
  std::string line(const fs::path& rel, int n, std::string_view text) {
    return (ws / rel).string() + ":" + std::to_string(n) + ":" + std::string(text);
  }
  // Runs the tool itself, so its conversion of arguments and its path checks come into play,
  // unlike in grep above.
  tl::expected<std::string, std::string> call(const json& args,
                                              base::async::CancellationToken cancel = {}) {
    engine::ToolContext ctx(ws.string(), ws.string(), cancel);
    return testing::run(make_grep_tool()->execute(args, ctx));
  }

  TempTree tree;
  fs::path ws;
  std::optional<std::string> saved_xdg;
};

// ripgrep with the settings the tool asks of its walker and searcher. Its globs are rooted at
// its current folder, so it runs in the searched one.
std::optional<std::string> ripgrep(const fs::path& root, const std::string& pattern,
                                   const std::optional<std::string>& glob, bool ignore_case) {
  using testing::shell_quote;
  const fs::path dir = fs::is_directory(root) ? root : root.parent_path();
  // Sorting by path gives rg a fixed order to compare with. The 30 lines a file and the 2097152
  // bytes mirror the limits that later tests check on the tool itself.
  std::string cmd =
      "cd " + shell_quote(dir.string()) +
      " && rg --no-config -j1 --sort path --no-heading --with-filename --line-number --color never "
      "--max-count 30 --max-filesize 2097152 --no-messages";
  if (ignore_case) cmd += " -i";
  if (glob) cmd += " -g " + shell_quote(*glob);
  // These exclusions follow the caller's glob because rg lets the last matching glob win. With
  // "*.ts" given first, tree/.env.ts is still dropped by "!.env.*".
  for (const char* g :
       {"!.env", "!.env.*", "!*.{pem,key,p12,pfx,keystore,jks}", "!{.ssh,.aws,.azure,.gnupg}/**"}) {
    cmd += " -g " + shell_quote(g);
  }
  // The -e keeps a pattern that starts with a dash from being read as an option, and the quoting
  // keeps the shell away from its special characters.
  cmd += " -e " + shell_quote(pattern) + " " + shell_quote(root.string()) + " 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int status = ::pclose(p);
  // Exit status 1 means that rg ran and found nothing, which is an answer. Other failures, such as
  // status 2 for a refused pattern, become nullopt, and callers read that as a refusal or stop the
  // test.
  if (status != 0 && WEXITSTATUS(status) != 1) return std::nullopt;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  // Empty output is turned into the tool's own sentence so that the two can be compared as plain
  // strings.
  return out.empty() ? "No matches found." : out;
}

// ripgrep's lines with each path shown as the tools show names (the paths here hold no ":").
std::string with_shown_paths(const std::string& raw) {
  std::string out;
  std::size_t start = 0;
  // The bound is inclusive, and a last line without a newline sets start to one past the size,
  // which ends the loop.
  while (start <= raw.size()) {
    std::size_t end = raw.find('\n', start);
    if (end == std::string::npos) end = raw.size();
    const std::string_view line = std::string_view(raw).substr(start, end - start);
    // The first colon ends the path. A line without one, such as "No matches found.", is only
    // cleaned as text.
    const std::size_t colon = line.find(':');
    if (!out.empty()) out += '\n';
    out += colon == std::string_view::npos ? base::sanitize_utf8(line)
                                           : common::shown_path(line.substr(0, colon)) +
                                                 base::sanitize_utf8(line.substr(colon));
    start = end + 1;
  }
  return out;
}

// ripgrep on one file for each pattern, eight at a time.
std::vector<std::optional<std::string>> ripgrep_each(const fs::path& file,
                                                     const std::vector<std::string>& patterns) {
  std::vector<std::optional<std::string>> out(patterns.size());
  // Each batch is collected in full before the next begins, so at most eight rg processes run at
  // once.
  for (std::size_t start = 0; start < patterns.size(); start += 8) {
    std::vector<std::future<std::optional<std::string>>> running;
    for (std::size_t i = start; i < std::min(patterns.size(), start + 8); ++i) {
      // The lambda binds p to the pattern itself and does not read i, which the loop goes on
      // changing. The references stay valid because all futures are collected before the function
      // returns.
      running.push_back(std::async(std::launch::async, [&file, &p = patterns[i]] {
        return ripgrep(file, p, std::nullopt, false);
      }));
    }
    // Results are read in starting order, so out[k] belongs to patterns[k] whichever process ends
    // first.
    for (std::size_t i = 0; i < running.size(); ++i) out[start + i] = running[i].get();
  }
  return out;
}

TEST_F(Grep, AgreesWithRipgrepOnIgnoreRulesAndOrder) {
  // A .git folder marks the workspace as a repository; rg by default applies .gitignore and
  // .git/info/exclude only inside one.
  fs::create_directories(ws / ".git");
  put(".git/info/exclude", "excluded_by_info.txt\n");
  // The last matching rule wins, so tree/keep.log comes back after *.log while tree/b.log stays
  // out. The leading slash ties only_top.txt to the root, gen/ fits folders and not the file
  // tree/gen, and ** may stand for no folder at all, so sub/deep.txt is ignored too.
  put(".gitignore", "# build output\n*.log\n/only_top.txt\ngen/\n!keep.log\nsub/**/deep.txt\n");
  put(".ignore", "ignored_by_dot_ignore.txt\n");
  put("tree/a.txt", "needle one\nno\nNEEDLE two\n");
  put("tree/b.log", "needle in log\n");
  put("tree/keep.log", "needle kept\n");
  put("only_top.txt", "needle top\n");
  put("tree/only_top.txt", "needle not top\n");
  put("gen/x.txt", "needle gen\n");
  put("tree/gen", "needle a file named gen\n");
  put("sub/a/b/deep.txt", "needle deep\n");
  put("sub/deep.txt", "needle shallow\n");
  put("excluded_by_info.txt", "needle info\n");
  put("ignored_by_dot_ignore.txt", "needle dot ignore\n");
  put(".hidden.txt", "needle hidden\n");
  put(".hiddendir/x.txt", "needle in hidden dir\n");
  put("tree/nested/.gitignore", "*.md\n!readme.md\n");
  put("tree/nested/notes.md", "needle notes\n");
  put("tree/nested/readme.md", "needle readme\n");
  // The second line holds the accented word in capitals, so it is found only if ignoring case
  // works beyond ASCII.
  put("unicode.txt", "Gr\u00fc\u00dfe NEEDLE \u00e9t\u00e9\n\u00c9T\u00c9 needle\n");
  put("Zed.txt", "needle upper\n");
  put("_under.txt", "needle under\n");
  put("tree/.env.ts", "needle env\n");
  put("tree/x.ts", "needle ts\n");
  put("tree/.hidden.ts", "needle hidden ts\n");
  put("tree/y.tsx", "needle tsx\n");
  put("home_ignored.txt", "needle global\n");
  testing::write_text(tree.root() / "home" / ".config" / "git" / "ignore", "home_ignored.txt\n");
  fs::create_directories(tree.root() / "outside");
  // A link to a file that is searched anyway: if links were followed, the lines of a.txt would
  // show up twice.
  fs::create_symlink(ws / "tree" / "a.txt", ws / "link.txt");

  struct Case {
    std::string pattern;
    std::optional<std::string> glob;
    bool ignore_case;
  };
  const std::vector<Case> cases = {
      {"needle", std::nullopt, false},
      {"needle", std::nullopt, true},
      {"needle", "*.ts", false},
      {"needle", "*.{ts,tsx}", false},
      {"needle", "tree/**", false},
      {"needle", "!tree/**", false},
      {"\u00e9t\u00e9", std::nullopt, true},
      {"^needle (one|top)$", std::nullopt, false},
      {"\\bNEEDLE\\s\\w+", std::nullopt, false},
      {"[^a-z ]{3}", std::nullopt, false},
      {"e$", std::nullopt, false},
      {"nothing matches this", std::nullopt, false},
  };
  for (const Case& c : cases) {
    auto oracle = ripgrep(ws, c.pattern, c.glob, c.ignore_case);
    // Stops here because without an rg answer there is nothing to compare with, and reading the
    // empty optional would be undefined.
    ASSERT_TRUE(oracle) << c.pattern;
    EXPECT_EQ(grep(c.pattern, c.glob, c.ignore_case), *oracle)
        << c.pattern << " glob " << c.glob.value_or("-") << " i=" << c.ignore_case;
  }
}

TEST_F(Grep, LinesAndFiles) {
  put("empty_pattern.txt", repeat_lines(40, "x"));
  put("many.txt", repeat_lines(31, "hit"));
  put("crlf.txt", "hit one\r\nhit two");
  // The length is given because a plain C string would end at the first zero byte. The 20 bytes
  // are two lines of 10 each, counting their newlines.
  put("nul_first.txt", std::string("zero\0byte\nhit after\n", 20));
  put("spans.txt", "a\nb\nab\n");
  put("utf16.txt", std::string("\xFF\xFEh\0i\0t\0\n\0", 10));
  put("bom8.txt", "\xEF\xBB\xBFhit bom\n");
  put("bad_utf8.txt", "hit \xFF here\n");

  // The output has no final newline, so the line count is the number of newlines plus one, or zero
  // for empty text.
  auto lines_of = [&](const std::string& out) {
    return std::count(out.begin(), out.end(), '\n') + (out.empty() ? 0 : 1);
  };
  EXPECT_EQ(lines_of(grep("", std::nullopt, false, "empty_pattern.txt")), 30);
  EXPECT_EQ(lines_of(grep("hit", std::nullopt, false, "many.txt")), 30);
  // The carriage return is not part of the shown line, and a last line without a newline still
  // counts.
  EXPECT_EQ(grep("hit", std::nullopt, false, "crlf.txt"),
            line("crlf.txt", 1, "hit one") + "\n" + line("crlf.txt", 2, "hit two"));
  // A zero byte near the start marks the file as binary, so even the match on the next line is not
  // reported.
  EXPECT_EQ(grep("hit", std::nullopt, false, "nul_first.txt"), "No matches found.");
  EXPECT_EQ(grep("a\\s*b", std::nullopt, false, "spans.txt"), line("spans.txt", 3, "ab"));
  EXPECT_EQ(grep("a[^x]b", std::nullopt, false, "spans.txt"), "No matches found.");
  // The byte order mark selects UTF-16 decoding. In the UTF-8 file below, the mark is dropped so
  // that ^ meets "hit" directly.
  EXPECT_EQ(grep("hit", std::nullopt, false, "utf16.txt"), line("utf16.txt", 1, "hit"));
  EXPECT_EQ(grep("^hit", std::nullopt, false, "bom8.txt"), line("bom8.txt", 1, "hit bom"));
  EXPECT_EQ(grep("here", std::nullopt, false, "bad_utf8.txt"),
            line("bad_utf8.txt", 1, "hit \uFFFD here"));
  // Look-arounds and back-references are refused, as ripgrep refuses them.
  put("look.txt", "foo\nbar\n");
  for (const char* p : {"foo(?!\\s*bar)", "(?<=a)b", "(a)\\1"}) {
    EXPECT_TRUE(grep(p, std::nullopt, false, "look.txt")
                    .starts_with("[error] invalid regular expression: "))
        << p;
  }
}

// The first and last characters of a long text, for failure messages.
std::string brief(const std::string& text) {
  // Texts up to 300 bytes are returned whole, so the two pieces of 150 below never overlap.
  if (text.size() <= 300) return text;
  return text.substr(0, 150) + " ... " + text.substr(text.size() - 150) + " (" +
         std::to_string(text.size()) + " bytes)";
}

// Patterns that make a backtracking matcher run for hours or give up silently: every case
// answers, and the answer is ripgrep's (the same lines, cut as the tool cuts its answer, or both
// refuse the pattern).
TEST_F(Grep, HostilePatternsAgreeWithRipgrep) {
  // The first line has no b, so a backtracking matcher would try a huge number of ways to split
  // the run for (a+)+b before giving up. The second line does end in b and has to match.
  const std::string as(20000, 'a');
  put("nested.txt", as + "\n" + as + "b\nab\n");
  std::string ab;
  while (ab.size() < 200000) ab += "ab";
  put("minified.js", ab + "\n" + ab + "c\nxyz\n");
  std::string words;
  std::string text;
  for (int i = 0; i < 12000; ++i) {
    // 7919 shares no factor with 100000, so the 12000 numbers are all different: 0, 7919, 15838
    // and so on. The closing x keeps one word from being the start of another, as word79 would be
    // of word7919.
    const std::string w = "word" + std::to_string(i * 7919 % 100000) + "x";
    words += (i > 0 ? "|" : "") + w;
    // Puts 8 of the 12000 words into the file, those for i = 0, 1500 and so on up to 10500.
    if (i % 1500 == 0) text += "line with " + w + " in it\n";
  }
  text += "no such words here\n";
  put("words.txt", text);
  put("unicode.txt",
      "caf\u00e9 foo\n\u00e9foo\n\u2014foo\u2014\nfoo\u00e9\nstra\u00dfe\nSTRASSE\n"
      "\u1e9e\n\u03b1\u03b2\u03b3\nK\u212a\n\u0663\u0664\n  tab\there\nx\u0301foo\n");
  put("xs.txt", std::string(5000, 'x') + "\n" + std::string(3000, 'x') + "y\n");
  std::string deep_ok, deep_too_much;
  // Each pass wraps the text in one more group with a letter beside it: (a), then ((a)a), then
  // (((a)a)a). What is accepted at either depth is left to rg.
  for (int i = 0; i < 200; ++i) deep_ok = "(" + deep_ok + "a)";
  for (int i = 0; i < 300; ++i) deep_too_much = "(" + deep_too_much + "a)";

  struct Case {
    std::string pattern;
    const char* file;
  };
  const std::vector<Case> cases = {
      {"(?=a)(a+)+b", "nested.txt"},
      {"(a+)+b", "nested.txt"},
      {"(a|aa)+$", "nested.txt"},
      {"(a*)*b", "nested.txt"},
      {"(a?){25}a{25}", "nested.txt"},
      {"(.*a){20}", "nested.txt"},
      {"\\w{50}", "nested.txt"},
      {"a{1500}b", "nested.txt"},
      {"(?:aa){2}{600}", "nested.txt"},
      {"(a|b)*c", "minified.js"},
      {"^(ab)*c$", "minified.js"},
      {"^(\\w+\\s?)*$", "minified.js"},
      {"(x+x+)+y", "xs.txt"},
      {"\\b(" + words + ")\\b", "words.txt"},
      {words, "words.txt"},
      {"\\bfoo\\b", "unicode.txt"},
      {"\\Bfoo", "unicode.txt"},
      {"(?-u:\\b)foo(?-u:\\b)", "unicode.txt"},
      {"\\p{Greek}+", "unicode.txt"},
      {"(?i)stra\u00dfe", "unicode.txt"},
      {"(?i)k+", "unicode.txt"},
      {"\\d+", "unicode.txt"},
      {"\\s\\w+", "unicode.txt"},
      {"[\\w&&[^a]]{3}", "unicode.txt"},
      {"\\x{e9}", "unicode.txt"},
      {"a\\x0ab", "unicode.txt"},
      {"[\\n]", "unicode.txt"},
      {"[\\na]$", "unicode.txt"},
      {deep_ok, "nested.txt"},
      {deep_too_much, "nested.txt"},
  };
  for (const Case& c : cases) {
    // The word list alone makes a pattern of more than 100,000 characters, so the trace shows a
    // shortened form.
    SCOPED_TRACE(brief(c.pattern) + " on " + c.file);
    const auto oracle = ripgrep(ws / c.file, c.pattern, std::nullopt, false);
    const std::string ours = grep(c.pattern, std::nullopt, false, c.file);
    if (!oracle) {
      EXPECT_TRUE(ours.starts_with("[error] invalid regular expression: ")) << brief(ours);
    } else {
      // rg prints raw bytes without a limit on the total, so its text is cleaned and then cut to
      // 20000 in the same way as the tool's answer.
      const std::string want = *oracle == "No matches found."
                                   ? *oracle
                                   : base::truncate_middle(base::sanitize_utf8(*oracle), 20000);
      // Compared as a bool because EXPECT_EQ would print both long texts in full on failure.
      EXPECT_TRUE(ours == want) << "ours: " << brief(ours) << "\nrg:   " << brief(want);
    }
  }
}

// The dialect as ripgrep reads it: escapes, classes and their operations, flags, Unicode
// properties and case folding, the errors it reports, and the nesting limit on each side of it.
TEST_F(Grep, PatternDialectAgreesWithRipgrep) {
  // The lines supply targets for the patterns below: punctuation, a tab and a bell, literal braces
  // and stars, letters with unusual case pairs, and digits outside ASCII.
  put("d.txt",
      "abc ABC 123\na/b c:d \"e\" =!@%,;_<> ~&-#\nTab\there\nbell\a!\nx{3} a{,3} a**\n"
      "caf\u00e9 CAF\u00c9 na\u00efve \u00df \u1e9e \u03a3\u03c3\u03c2 \u212a\n"
      "\u0661\u0662 \u00b2 \u2167 \u1100\n[]^-\\\n");
  std::vector<std::string> patterns = {
      "\\/",
      "\\:",
      "\\~",
      "\\&",
      "\\-",
      "\\#",
      "\\a",
      "\\v",
      "\\e",
      "\\cA",
      "\\0",
      "\\123",
      "\\x7",
      "\\xg",
      "\\x41",
      "\\x{43}",
      "\\u0041",
      "\\U00000041",
      "\\x{110000}",
      "\\x{D800}",
      "\\<",
      "\\Q",
      "[\\b]",
      "[\\A]",
      "[a-\\d]",
      "[z-a]",
      "[a&&b]",
      "[\\p{L}--a]{3}",
      "[a-z&&[^c]]+",
      "[[:alpha:]]+",
      "[[:^alpha:]]",
      "[:alpha:]",
      "[[:foo:]]",
      "[]a]",
      "[^]a]",
      "[a-]",
      "[\\d-z]",
      "[a-c--b]",
      "[a-c~~b-d]",
      "\\p{Foo}",
      "\\pX",
      "\\pL+",
      "\\PL",
      "\\p{^L}",
      "\\p{Greek}",
      "\\p{sc=Greek}",
      "\\p{gc=Lu}",
      "\\p{Lu}",
      "\\p{Uppercase_Letter}",
      "\\p{Alphabetic}{4}",
      "\\p{White_Space}",
      "\\p{N}",
      "\\p{Nl}",
      "\\d",
      "\\D",
      "\\w+",
      "\\W",
      "\\s",
      "\\S+",
      "(?-u)\\w+",
      "(?-u:\\d)",
      "(?z)a",
      "(?i-i)a",
      "(?)",
      "(?:)",
      "(?i)abc",
      "(?i:A)BC",
      "(?i)caf\u00c9",
      "(?i)\u00df",
      "(?i)\u03c3",
      "(?i)k",
      "(?i)[a-c]{3}",
      "(?i)\\p{Lu}",
      "(?x) a b c # comment",
      "(?x)a\\ b",
      "(?U)a+",
      "(?m)^abc$",
      "(?s)a.c",
      "a{1,2}?",
      "a+?",
      "(?P<n>a)",
      "(?P<1>a)",
      "(?<n>a)",
      "(?P<a>x)(?P<a>y)",
      "x{3,2}",
      "x{2}",
      "x\\{3\\}",
      "a{,3}",
      "(a",
      "a)",
      "[a",
      "a]",
      "{",
      "a{",
      "a{1",
      "{1}",
      "*",
      "+a",
      "?",
      "a**",
      "^*",
      "()",
      "|",
      "(|a)",
      "(?i)(?-i:a)B",
      "\\Aabc",
      "abc\\z",
      "\\A\\z",
      "^$",
      "\\bc\\b",
      "\\Bb",
      "na\u00efve\\b",
      ".",
      "\\.",
      "(?i)\u212a",
      "\\x{1F600}",
  };
  // Repeats open and close n times around inner: nested(2, "(a", "b", ")") gives "(a(ab))".
  auto nested = [](int n, std::string_view open, std::string_view inner, std::string_view close) {
    std::string p;
    for (int i = 0; i < n; ++i) p += open;
    p += inner;
    for (int i = 0; i < n; ++i) p += close;
    return p;
  };
  // Tries both sides of the nesting limit with groups, repetitions and bracket classes, where a
  // level adds one step of depth.
  for (const int n : {250, 251}) {
    patterns.push_back(nested(n, "(", "a", ")"));
    patterns.push_back("a" + std::string(static_cast<std::size_t>(n), '*'));
    patterns.push_back(nested(n, "[", "a", "]"));
  }
  // Here a level also holds a letter or a branch beside the nested part, which adds a second step
  // of depth, so half as many levels reach the same limit.
  for (const int n : {125, 126}) {
    patterns.push_back(nested(n, "(a", "b", ")"));
    patterns.push_back(nested(n, "(?:a|", "b", ")"));
    patterns.push_back(nested(n, "[a", "b", "]"));
  }
  // Runs after the list is complete, since the results are matched to the patterns by index.
  const auto oracles = ripgrep_each(ws / "d.txt", patterns);
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    const std::string& p = patterns[i];
    SCOPED_TRACE(brief(p));
    const auto& oracle = oracles[i];
    const std::string ours = grep(p, std::nullopt, false, "d.txt");
    if (!oracle) {
      EXPECT_TRUE(ours.starts_with("[error] invalid regular expression: ")) << brief(ours);
    } else {
      // No cleaning or cutting of rg's text is needed here, because the file is short and valid
      // UTF-8.
      EXPECT_EQ(ours, *oracle);
    }
  }
}

// Names that are not UTF-8 meet the ignore rules and the model's glob like any other; a nested
// repository keeps its own rules, not those of the repository around it.
TEST_F(Grep, IgnoreRulesForOddNamesAndNestedRepositories) {
  fs::create_directories(ws / ".git");
  put(".gitignore", "*.log\nout/\n");
  // The single byte E9 is é in Latin-1 but not valid UTF-8, so this name cannot be handled as text
  // without loss. The rule *.log must still catch it.
  put("caf\xE9.log", "needle latin-1 name\n");
  put("caf\xE9.txt", "needle latin-1 text\n");
  put("plain.log", "needle plain\n");
  // The inner .git makes vendor/lib a repository of its own: the outer rules *.log and out/ stop
  // there, and only its own *.tmp applies.
  fs::create_directories(ws / "vendor" / "lib" / ".git");
  put("vendor/lib/debug.log", "needle nested log\n");
  put("vendor/lib/out/x.txt", "needle nested out\n");
  put("vendor/lib/.gitignore", "*.tmp\n");
  put("vendor/lib/x.tmp", "needle nested tmp\n");
  for (const std::optional<std::string>& glob :
       {std::optional<std::string>(), std::optional<std::string>("*.log")}) {
    SCOPED_TRACE(glob.value_or("no glob"));
    const auto oracle = ripgrep(ws, "needle", glob, false);
    ASSERT_TRUE(oracle);
    // rg prints the odd name as raw bytes, so its paths first have to take the form the tool
    // shows.
    EXPECT_EQ(grep("needle", glob), with_shown_paths(*oracle));
  }
  // States the expected result directly as well, so the test does not rest on agreement with rg
  // alone.
  const std::string out = grep("needle");
  EXPECT_EQ(out.find("latin-1 name"), std::string::npos);
  EXPECT_NE(out.find("nested log"), std::string::npos);
  EXPECT_NE(out.find("nested out"), std::string::npos);
  EXPECT_EQ(out.find("nested tmp"), std::string::npos);
}

// A file or folder the search could not look into is named after the matches, never passed
// over as if it held nothing.
TEST_F(Grep, WhatCouldNotBeSearchedIsNamed) {
  put("a.txt", "hit\n");
  put("locked.txt", "hit\n");
  put("closed/b.txt", "hit\n");
  // Opening a pipe to read normally waits for a writer, and there is none, so a search that simply
  // opened it would hang.
  ASSERT_EQ(::mkfifo((ws / "pipe").c_str(), 0600), 0);
  fs::permissions(ws / "locked.txt", fs::perms::none);
  fs::permissions(ws / "closed", fs::perms::none);
  const bool root = ::geteuid() == 0;  // root reads them all the same
  const std::string out = grep("hit");
  EXPECT_TRUE(out.starts_with(line("a.txt", 1, "hit"))) << out;
  if (!root) {
    EXPECT_NE(out.find("\n[not searched: " + (ws / "closed").string() + ": "), std::string::npos);
    EXPECT_NE(out.find("\n[not searched: " + (ws / "locked.txt").string() + ": "),
              std::string::npos);
  }
  EXPECT_EQ(grep("hit", std::nullopt, false, "pipe"),
            "No matches found.\n[not searched: " + (ws / "pipe").string() +
                ": not a regular file (named pipe)]");
  // The rights are given back so that the closed folder can be listed and its contents deleted
  // again.
  fs::permissions(ws / "locked.txt", fs::perms::owner_all);
  fs::permissions(ws / "closed", fs::perms::owner_all);
}

// Cancellation is seen inside a file: a search that would run for minutes ends soon after.
TEST_F(Grep, CancellationStopsWithinAFile) {
  std::string words;
  for (int i = 0; i < 3000; ++i) words += (i > 0 ? "|" : "") + ("w" + std::to_string(i) + "z");
  // One line of about 1.5 MB without a newline, so a cancel check made only between lines would
  // come too late.
  std::string big;
  while (big.size() < 1500000) big += "\u00e9t\u00e9 ";
  // The last line is a real match. A search that ran to its end would report it, so an empty
  // answer shows that the search was cut short.
  put("big.txt", big + "\nw2999z\n");
  base::async::CancellationToken cancel;
  // The thread cancels through its own copy of the token, so the test depends on copies sharing
  // one state.
  std::thread aborter([cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  const std::string out =
      grep_files((ws / "big.txt").string(), "\\b(" + words + ")\\b", std::nullopt, false, cancel);
  const auto took = std::chrono::steady_clock::now() - start;
  // Joined before the checks, because destroying a thread that is still joinable ends the program.
  aborter.join();
  EXPECT_LT(took, std::chrono::seconds(30));  // a loaded machine's while, far from minutes
  EXPECT_EQ(out, "No matches found.");
}

TEST_F(Grep, BinaryDetectionKeepsEarlierLines) {
  std::string text = repeat_lines(3, "hit");
  // The filler puts the zero byte about 300,000 bytes in, long after the first three matches were
  // read. Those lines are kept, while the matches on the line with the zero byte and after it are
  // dropped.
  text += std::string(300000, 'y') + "\n";
  text += std::string("hit\0", 4) + "\nhit\n";
  put("late_nul.bin", text);
  const std::string out = grep("hit", std::nullopt, false, "late_nul.bin");
  EXPECT_EQ(out, line("late_nul.bin", 1, "hit") + "\n" + line("late_nul.bin", 2, "hit") + "\n" +
                     line("late_nul.bin", 3, "hit"));
}

// Lines are found by a literal each match must hold, then checked by the whole pattern; line
// numbers are counted only up to each match, across the blocks of a file read in parts.
TEST_F(Grep, RequiredLiteralsAndLateLineNumbersAgreeWithRipgrep) {
  std::string text;
  for (int i = 1; i <= 12000; ++i) {
    text += i % 997 == 0  ? "needle(" + std::to_string(i) + ") at end needle\n"
            : i % 89 == 0 ? "a needle without digits needle()\n"
            : i % 31 == 0 ? "needle starts the line, \u00e9 needles\n"
                          : "plain filler text for the line count\n";
  }
  put("big/late.txt", text);  // about 450 KB: two blocks of reading and part of a third
  // The patterns vary what a literal search can rely on: a word followed by digits, anchors, word
  // boundaries, branches with different texts, and repeated groups.
  for (const std::string pattern : {"needle\\(\\d+\\)", "^needle", "needle$", "\\bneedle\\b\\(",
                                    "e\\(\\)|needles", "(?:needle)+ s", "n(e)+dle \\w+s"}) {
    auto expected = ripgrep(ws / "big", pattern, std::nullopt, false);
    ASSERT_TRUE(expected) << pattern;
    EXPECT_EQ(grep(pattern, std::nullopt, false, "big"), *expected) << pattern;
  }
}

TEST_F(Grep, SizeLimitAndTheStartingFile) {
  // "hit" and its newline take 4 bytes, so the file is exactly 2097152 bytes long and is still
  // searched. One byte more in over.txt makes the walk skip it.
  std::string exact = "hit\n" + std::string(2097152 - 4, 'z');
  put("dir/exact.txt", exact);
  put("dir/over.txt", exact + "z");
  put("dir/credentials.json", "hit\n");
  put("dir/.npmrc", "hit\n");
  put("dir/node_modules/x.txt", "hit\n");
  EXPECT_EQ(grep("^hit", std::nullopt, false, "dir"), line("dir/exact.txt", 1, "hit"));
  // The file the search starts from is searched whatever the filters say.
  EXPECT_EQ(grep("^hit", std::nullopt, false, "dir/over.txt"), line("dir/over.txt", 1, "hit"));
  EXPECT_EQ(grep("^hit", std::nullopt, false, "dir/.npmrc"), line("dir/.npmrc", 1, "hit"));
}

TEST_F(Grep, RefusedPatternsAndGlobs) {
  put("a.txt", "a\n");
  EXPECT_TRUE(grep("(").starts_with("[error] invalid regular expression: ")) << grep("(");
  // A real newline in the pattern and the escape \n on the next line are both refused, since a
  // match cannot span lines.
  EXPECT_TRUE(grep("a\nb").starts_with("[error] invalid regular expression: "));
  EXPECT_TRUE(grep("a\\nb").starts_with("[error] invalid regular expression: "));
  // Braces and brackets have a meaning in these globs, unlike in the glob tool, so an unclosed one
  // is an error.
  EXPECT_TRUE(grep("a", "*.{ts").starts_with("[error] invalid glob *.{ts: ")) << grep("a", "*.{ts");
  EXPECT_TRUE(grep("a", "[ab").starts_with("[error] invalid glob [ab: "));
}

TEST_F(Grep, OutputCapStopsTheWalkAndCutsTheMiddle) {
  // Two files of 30 such lines stay near 60,000 bytes and a third passes 90,000, so the stop falls
  // after f2.txt.
  const std::string long_line(1000, 'q');
  for (int i = 0; i < 10; ++i) put("f" + std::to_string(i) + ".txt", repeat_lines(30, long_line));
  const std::string out = grep("q");
  // Three files write more than 80,000 bytes: the fourth is never searched.
  const std::size_t written = 3 * 30 * (line("f0.txt", 1, long_line).size() + 1) + 3 * 21 - 1;
  const std::string marker =
      "\n... [" + std::to_string(written - 20000) + " characters truncated] ...\n";
  // The first and last 10,000 characters are kept, so the marker starts at offset 10000 and the
  // total is 20000 plus its length.
  EXPECT_EQ(out.size(), 20000u + marker.size());
  EXPECT_EQ(out.substr(10000, marker.size()), marker);
  EXPECT_TRUE(out.starts_with(line("f0.txt", 1, long_line)));
  EXPECT_TRUE(out.ends_with(line("f2.txt", 30, long_line)));
}

// Files searched on several threads give the answer of one thread: the same lines in the same
// order, the same stop at the answer's size, the same files named as not searched, the same
// counts. The tree holds hundreds of files of every kind the search treats apart.
TEST_F(Grep, SeveralThreadsAnswerAsOne) {
  const std::string long_line(100, 'q');
  for (int i = 0; i < 300; ++i) {
    // Spreads the files over 21 folders, since i % 7 and i % 3 together take 21 different pairs.
    const fs::path dir = "d" + std::to_string(i % 7) + "/e" + std::to_string(i % 3);
    // Between 0 and 10 plain lines come first, so matches start at different line numbers.
    std::string text = repeat_lines(i % 11, "plain text");
    if (i % 4 == 0) text += repeat_lines(40, "hit " + long_line);  // more than the 30 kept
    if (i % 5 == 0) text += "late hit\n";
    if (i % 13 == 0) text += std::string("bin\0ary hit\n", 12);
    put(dir / ("f" + std::to_string(i) + ".txt"), text);
  }
  put("d1/.gitignore", "*7.txt\n");
  put("utf16.txt", std::string("\xff\xfeh\0i\0t\0\n\0", 10));
  put("locked/x.txt", "hit\n");
  put("d2/locked.txt", "hit\n");
  fs::permissions(ws / "locked", fs::perms::none);
  fs::permissions(ws / "d2/locked.txt", fs::perms::none);
  for (const char* pattern : {"hit", "q{100}", "nothing here", "^late"}) {
    for (const bool whole : {false, true}) {
      // The run object carries settings in and counts out: threads and whole_output are set before
      // the call, files and bytes are read after it. New objects are made for each pass so that no
      // counts carry over.
      GrepRun one, many;
      one.threads = 1;
      many.threads = 4;
      one.whole_output = many.whole_output = whole;
      const std::string alone = grep_files(ws.string(), pattern, std::nullopt, false, {}, one);
      const std::string shared = grep_files(ws.string(), pattern, std::nullopt, false, {}, many);
      EXPECT_EQ(alone, shared) << pattern;
      EXPECT_EQ(one.files, many.files) << pattern;
      EXPECT_EQ(one.bytes, many.bytes) << pattern;
    }
  }
  fs::permissions(ws / "locked", fs::perms::owner_all);
  fs::permissions(ws / "d2/locked.txt", fs::perms::owner_all);
}

TEST_F(Grep, ToolArguments) {
  put("a.ts", "hit ts\n");
  // A file named "true" makes it visible when the JSON value true is turned into the text of a
  // glob.
  put("true", "hit true\n");
  put("b.md", "HIT md\n");
  auto tool = make_grep_tool();
  EXPECT_EQ(tool->name(), "grep");
  EXPECT_TRUE(tool->is_read_only());
  EXPECT_EQ(tool->label({{"pattern", 5}}).value(), "5");
  EXPECT_EQ(tool->description().size(), 160u);
  EXPECT_EQ(tool->parameters()->dump(),
            R"({"properties":{"glob":{"description":"Restrict to files matching this glob, e.g. )"
            R"(\"*.tsx\".","type":"string"},"ignore_case":{"description":"Case-insensitive )"
            R"(search (default false).","type":"boolean"},"path":{"description":"Directory or )"
            R"(file to search (default: current working directory).","type":"string"},)"
            R"("pattern":{"description":"Regular expression to search for.","type":"string"}},)"
            R"("required":["pattern"],"type":"object"})");

  const std::string all = line("a.ts", 1, "hit ts") + "\n" + line("true", 1, "hit true");
  struct Case {
    json args;
    std::string want;
  };
  // Arguments are read loosely: false, 0, null and "" count as no glob, while true becomes the
  // glob "true". For ignore_case, "yes" and 1 switch it on, and 0 and "" leave it off. The file
  // b.md holds "HIT", so it is found only when case is ignored.
  const std::vector<Case> cases = {
      {{{"pattern", "hit"}}, all},
      {{{"pattern", "hit"}, {"glob", false}}, all},
      {{{"pattern", "hit"}, {"glob", 0}}, all},
      {{{"pattern", "hit"}, {"glob", nullptr}}, all},
      {{{"pattern", "hit"}, {"glob", ""}}, all},
      {{{"pattern", "hit"}, {"glob", true}}, line("true", 1, "hit true")},
      {{{"pattern", "hit"}, {"glob", "*.ts"}}, line("a.ts", 1, "hit ts")},
      {{{"pattern", "hit"}, {"ignore_case", "yes"}, {"glob", "*.md"}}, line("b.md", 1, "HIT md")},
      {{{"pattern", "hit"}, {"ignore_case", 1}, {"glob", "*.md"}}, line("b.md", 1, "HIT md")},
      {{{"pattern", "hit"}, {"ignore_case", 0}, {"glob", "*.md"}}, "No matches found."},
      {{{"pattern", "hit"}, {"ignore_case", ""}, {"glob", "*.md"}}, "No matches found."},
  };
  for (const Case& c : cases) EXPECT_EQ(call(c.args).value(), c.want) << c.args.dump();

  EXPECT_EQ(call({{"pattern", "x"}, {"path", "../"}}).error(),
            std::string(kOutsideWorkspaceText) + "../");
  // The tool refuses a credential file named directly, and does so by name, as no .env was written
  // in this test.
  EXPECT_EQ(call({{"pattern", "x"}, {"path", ".env"}}).error(),
            std::string(kCredentialText) + ".env");
  base::async::CancellationToken cancelled;
  cancelled.cancel();
  // A cancelled token gives a normal value whose text says so, not the error side of the result.
  EXPECT_EQ(call({{"pattern", "hit"}}, cancelled).value(),
            "[error] Search aborted before it started.");
  // Cancelled once running: the walk stops before its next entry.
  EXPECT_EQ(grep_files(ws.string(), "hit", std::nullopt, false, cancelled), "No matches found.");
}

}  // namespace
}  // namespace orvik::agent::tools
