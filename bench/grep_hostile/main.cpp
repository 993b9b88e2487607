// Patterns that make a backtracking matcher run for hours, each over a file made for it, timed
// for run.sh's side-by-side comparison with ripgrep.
//   bench_grep_hostile gen DIR      writes DIR/<case>.txt (the input) and DIR/<case>.pat
//   bench_grep_hostile run FILE PAT prints "<answer lines> <seconds>"
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/tools/grep_tool.hpp"
#include "base/fs.hpp"

namespace fs = std::filesystem;

namespace {

void write(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

int gen(const fs::path& dir) {
  fs::create_directories(dir);
  // Lines of 'a' that almost match, then one that does.
  std::string nested;
  for (int i = 0; i < 50; ++i) nested += std::string(20000, 'a') + "\n";
  nested += "ab\n";
  // A minified bundle: one long line of two letters, then the same with the wanted end.
  std::string ab;
  while (ab.size() < 1000000) ab += "ab";
  const std::string minified = ab + "\n" + ab + "c\n";
  // 12,000 words in one alternation (about 108 KB), over text that holds a few of them.
  std::string words, text;
  for (int i = 0; i < 12000; ++i) {
    const std::string w = "word" + std::to_string(i * 7919 % 100000) + "x";
    words += (i > 0 ? "|" : "") + w;
  }
  for (int i = 0; i < 20000; ++i) {
    text += "line " + std::to_string(i) + " of ordinary text with no listed word in it\n";
  }
  text += "and one with word7919x\n";
  // Text that is not ASCII, where a Unicode word boundary needs the characters themselves.
  std::string unicode;
  for (int i = 0; i < 20000; ++i) unicode += "caf\u00e9 na\u00efve \u00e9t\u00e9 \u2014 fooz\n";
  unicode += "\u2014foo\u2014\n";
  std::string xs;
  for (int i = 0; i < 20; ++i) xs += std::string(5000, 'x') + "\n";
  xs += "xxy\n";

  struct Case {
    const char* name;
    std::string pattern;
    const std::string* input;
  };
  const std::vector<Case> cases = {
      {"nested_plus", "(a+)+b", &nested},
      {"nested_star", "(a*)*b", &nested},
      {"optional_run", "(a?){25}a{25}", &nested},
      {"alternation_loop", "(a|b)*c", &minified},
      {"anchored_loop", "^(ab)*c$", &minified},
      {"double_plus", "(x+x+)+y", &xs},
      {"counted_word", "\\w{300}y", &xs},
      {"word_run", "^(\\w+\\s?)*$", &minified},
      {"many_words", words, &text},
      {"many_words_bounded", "\\b(" + words + ")\\b", &text},
      {"unicode_boundary", "\\bfoo\\b", &unicode},
  };
  for (const Case& c : cases) {
    write(dir / (std::string(c.name) + ".txt"), *c.input);
    write(dir / (std::string(c.name) + ".pat"), c.pattern);
  }
  return 0;
}

int run(const std::string& file, const std::string& pattern_file) {
  const std::string pattern = orvik::base::read_file(pattern_file).value_or("");
  const auto start = std::chrono::steady_clock::now();
  const std::string out = orvik::agent::tools::grep_files(file, pattern, std::nullopt, false, {});
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  long lines = out == "No matches found." ? 0 : 1;
  for (char c : out) lines += c == '\n';
  std::printf("%ld %.4f\n", lines, secs);
  return out.starts_with("[error]") ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "gen") return gen(argv[2]);
  if (argc == 4 && std::string(argv[1]) == "run") return run(argv[2], argv[3]);
  std::fprintf(stderr, "usage: %s gen DIR | run FILE PATTERN_FILE\n", argv[0]);
  return 2;
}
