// grep over a generated source tree, timed for run.sh's side-by-side comparison with ripgrep.
//   bench_grep_tool gen DIR FILES    writes the tree
//   bench_grep_tool run DIR PATTERN  prints "<matching lines> <seconds>"
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "agent/tools/grep_tool.hpp"

namespace fs = std::filesystem;

namespace {

int gen(const fs::path& dir, int files) {
  std::mt19937 rng(42);
  const char* words[] = {"let",    "value",  "return", "struct", "impl",   "match",
                         "config", "buffer", "index",  "state",  "result", "error",
                         "folder", "stream", "token",  "answer", "window", "limit"};
  std::uniform_int_distribution<int> word(0, 17), len(3, 14), rare(0, 4000);
  for (int i = 0; i < files; ++i) {
    const fs::path sub = dir / ("pkg" + std::to_string(i % 40)) / ("mod" + std::to_string(i % 7));
    fs::create_directories(sub);
    std::ofstream out(sub / ("file" + std::to_string(i) + (i % 5 == 0 ? ".log" : ".rs")));
    for (int line = 0; line < 400; ++line) {
      std::string text = "    ";
      for (int w = len(rng); w > 0; --w) text += std::string(words[word(rng)]) + " ";
      if (rare(rng) == 0) text += "needle_marker(" + std::to_string(line) + ")";
      out << text << '\n';
    }
  }
  std::ofstream(dir / ".gitignore") << "*.log\npkg3/\n";
  fs::create_directories(dir / ".git");
  return 0;
}

int run(const std::string& dir, const std::string& pattern) {
  const auto start = std::chrono::steady_clock::now();
  const std::string out = orvik::agent::tools::grep_files(dir, pattern, std::nullopt, false, {});
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  long lines = out == "No matches found." ? 0 : 1;
  for (char c : out) lines += c == '\n';
  std::printf("%ld %.4f\n", lines, secs);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "gen") return gen(argv[2], std::atoi(argv[3]));
  if (argc == 4 && std::string(argv[1]) == "run") return run(argv[2], argv[3]);
  std::fprintf(stderr, "usage: %s gen DIR FILES | run DIR PATTERN\n", argv[0]);
  return 2;
}
