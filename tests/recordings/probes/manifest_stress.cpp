// Writers of one manifest in two processes and two threads of each for <seconds>, while a third
// thread reads the manifest and lists the vault: `manifest_stress <folder> <seconds>`. Prints
// "writes W failed F reads R torn T" and fails unless F and T are 0. The test runs it briefly;
// run by hand with 10 seconds it is the long stress.
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.hpp"
#include "recordings/recording_vault.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
namespace vault = orvik::recordings;

constexpr std::string_view kHead = "{\"size\":00000000,\"pad\":\"";

// A manifest that tells when it is not whole: its own size, then one byte repeated.
std::string manifest_text(std::size_t size, char fill) {
  std::string text = fmt::format("{{\"size\":{:08},\"pad\":\"", size);
  text.resize(size - 2, fill);
  return text + "\"}";
}

bool is_whole(std::string_view text) {
  return text.size() > kHead.size() + 2 &&
         text.substr(0, kHead.size()) == fmt::format("{{\"size\":{:08},\"pad\":\"", text.size()) &&
         text.find_first_not_of(text[kHead.size()], kHead.size()) == text.size() - 2 &&
         text.ends_with("\"}");
}

struct Counts {
  std::atomic<long> writes = 0, failed = 0;
};

void write_until(const fs::path& manifest, Clock::time_point end, unsigned seed, Counts& counts) {
  std::minstd_rand random(seed);
  while (Clock::now() < end) {
    const auto text =
        manifest_text(1000 + random() % 200000, static_cast<char>('a' + random() % 26));
    auto written = vault::write_manifest_atomically(manifest, text);
    ++counts.writes;
    if (!written) {
      ++counts.failed;
      std::fprintf(stderr, "%s\n", written.error().c_str());
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: manifest_stress <folder> <seconds>\n");
    return 2;
  }
  const fs::path folder = argv[1];
  const fs::path manifest = folder / "rec.json";
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(std::strtod(argv[2], nullptr)));
  if (!vault::write_manifest_atomically(manifest, manifest_text(1000, 'a'))) return 1;

  // The second process is forked before any thread exists.
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return 1;
  const pid_t child = ::fork();
  if (child < 0) return 1;
  const bool parent = child != 0;

  Counts counts;
  std::vector<std::thread> writers;
  for (unsigned t = 0; t < 2; ++t) {
    writers.emplace_back(write_until, manifest, end, (parent ? 10 : 20) + t, std::ref(counts));
  }
  if (!parent) {
    for (auto& t : writers) t.join();
    const std::string line = fmt::format("{} {}", counts.writes.load(), counts.failed.load());
    (void)!::write(pipe_fds[1], line.data(), line.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);

  long reads = 0, torn = 0;
  for (bool list = false; Clock::now() < end; list = !list) {
    if (list) {
      auto listed = vault::scan_vault_manifests(folder);
      if (!listed || listed->size() != 1 || !is_whole(listed->front().json)) ++torn;
    } else {
      auto text = orvik::base::read_file(manifest);
      if (!text || !is_whole(*text)) ++torn;
    }
    ++reads;
  }
  for (auto& t : writers) t.join();
  char buf[64] = {};
  const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf - 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  long child_writes = 0, child_failed = 1;
  if (n <= 0 || std::sscanf(buf, "%ld %ld", &child_writes, &child_failed) != 2) return 1;

  const long writes = counts.writes + child_writes;
  const long failed = counts.failed + child_failed;
  std::printf("writes %ld failed %ld reads %ld torn %ld\n", writes, failed, reads, torn);
  const bool left = fs::exists(folder / "rec.json.tmp");
  if (left) std::printf("a temporary was left\n");
  return failed == 0 && torn == 0 && !left ? 0 : 1;
}
