// grep and glob over a generated source tree, for run.sh's side-by-side comparison with ripgrep
// and fd. Each run is one whole process, as the peer's is.
//   bench_grep_tool gen DIR FILES        writes the tree
//   bench_grep_tool grep DIR PATTERN     every match, as "path:line:content" lines on standard
//                                        output (the answer's size cap lifted); "<files> <bytes>"
//                                        searched on standard error
//   bench_grep_tool answer DIR PATTERN   the answer as the model sees it (capped), on stdout
//   bench_grep_tool glob DIR PATTERN     every matching path below DIR, one a line
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "agent/tools/glob_tool.hpp"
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

int grep(const std::string& dir, const std::string& pattern) {
  orvik::agent::tools::GrepRun run;
  run.whole_output = true;
  const std::string out =
      orvik::agent::tools::grep_files(dir, pattern, std::nullopt, false, {}, run);
  if (out != "No matches found.") {
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fputc('\n', stdout);  // the answer's text ends without one
  }
  std::fprintf(stderr, "%llu %llu\n", static_cast<unsigned long long>(run.files),
               static_cast<unsigned long long>(run.bytes));
  return 0;
}

int answer(const std::string& dir, const std::string& pattern) {
  const std::string out = orvik::agent::tools::grep_files(dir, pattern, std::nullopt, false, {});
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fputc('\n', stdout);
  return 0;
}

int glob(const std::string& dir, const std::string& pattern) {
  std::string out;
  for (const auto& m : orvik::agent::tools::glob_files(dir, pattern)) {
    out += dir;
    out += '/';
    out += m.path;
    out += '\n';
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc == 4 ? argv[1] : "";
  if (mode == "gen") return gen(argv[2], std::atoi(argv[3]));
  if (mode == "grep") return grep(argv[2], argv[3]);
  if (mode == "answer") return answer(argv[2], argv[3]);
  if (mode == "glob") return glob(argv[2], argv[3]);
  std::fprintf(stderr, "usage: %s gen DIR FILES | grep|answer|glob DIR PATTERN\n", argv[0]);
  return 2;
}
