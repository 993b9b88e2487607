// A command whose output floods the runner, timed for run.sh's comparison with `cat`.
//   bench_runner_flood gen FILE BYTES   writes BYTES of text lines to FILE
//   bench_runner_flood run FILE         runs `cat FILE` through the runner and prints
//                                       "<stdout units> <seconds> <peak resident KiB>"
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "agent/tools/command_runner.hpp"
#include "base/async/runtime.hpp"
#include "base/text.hpp"

namespace {

using namespace orvik;

int gen(const std::string& path, long long bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string block;
  for (int i = 0; block.size() < (1 << 20); ++i) {
    block += "line " + std::to_string(i) + ": the quick brown fox jumps over the lazy dog\n";
  }
  for (long long left = bytes; left > 0;) {
    const auto n = static_cast<std::streamsize>(std::min<long long>(left, block.size()));
    out.write(block.data(), n);
    left -= n;
  }
  return out ? 0 : 1;
}

int run(const std::string& path) {
  agent::tools::ChildEnvironment env;
  env.inherited.emplace_back("PATH", "/usr/bin:/bin");
  auto command = agent::tools::spawn_host_command("cat", {path}, "/", env);
  const auto start = std::chrono::steady_clock::now();
  auto outcome =
      boost::asio::co_spawn(base::async::Runtime::shared().make_strand(),
                            agent::tools::run_host_command(std::move(command), 600000, {}),
                            boost::asio::use_future)
          .get();
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("%zu %.4f %ld\n", base::utf16_len(outcome.stdout_text), secs, usage.ru_maxrss);
  return outcome.exit_code == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "gen") return gen(argv[2], std::atoll(argv[3]));
  if (argc == 3 && std::string(argv[1]) == "run") return run(argv[2]);
  std::fprintf(stderr, "usage: %s gen FILE BYTES | run FILE\n", argv[0]);
  return 2;
}
