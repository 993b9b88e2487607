// Feeds files to a fuzz target once, without libFuzzer: `fuzz_replay <target> <file or folder>...`
// runs every regular file (folders: in name order) and fails at the first crash or failed check.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "fuzz_target.hpp"

namespace orvik::fuzz {
namespace {

// Built on first use, because Registration objects in other source files add to it during static
// initialisation, whose order across files is unspecified.
std::map<std::string, TargetFn>& targets() {
  static std::map<std::string, TargetFn> all;
  return all;
}

}  // namespace

// Runs before main() for targets registered as static objects; a repeated name replaces the
// earlier function.
Registration::Registration(const char* name, TargetFn fn) { targets()[name] = fn; }

}  // namespace orvik::fuzz

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  const auto& targets = orvik::fuzz::targets();
  // The count is tested first, since argv[1] is null without arguments. Passing this check also
  // means the at() below finds its entry.
  if (argc < 2 || !targets.contains(argv[1])) {
    std::fprintf(stderr, "usage: fuzz_replay <target> <file or folder>...\ntargets:");
    for (const auto& [name, fn] : targets) std::fprintf(stderr, " %s", name.c_str());
    std::fprintf(stderr, "\n");
    return 2;
  }
  const auto fn = targets.at(argv[1]);
  std::vector<fs::path> files;
  for (int i = 2; i < argc; ++i) {
    const fs::path arg = argv[i];
    if (fs::is_directory(arg)) {
      std::vector<fs::path> found;
      for (const auto& entry : fs::directory_iterator(arg)) {
        if (entry.is_regular_file()) found.push_back(entry.path());
      }
      // Directory iteration has no specified order, so sorting keeps runs repeatable. Only this
      // folder's files are sorted; the arguments keep their command-line order.
      std::sort(found.begin(), found.end());
      files.insert(files.end(), found.begin(), found.end());
    } else {
      files.push_back(arg);
    }
  }
  // Without this, an empty folder would count as a successful run.
  if (files.empty()) {
    std::fprintf(stderr, "fuzz_replay: no input files\n");
    return 2;
  }
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "fuzz_replay: cannot read %s\n", file.c_str());
      return 1;
    }
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // Printed before the call, so that when a target aborts, the last name shown is the input that
    // caused it.
    std::fprintf(stderr, "%s\n", file.c_str());
    fn(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  }
  std::printf("%zu inputs ran through %s\n", files.size(), argv[1]);
  return 0;
}
