// Redaction throughput over a large mixed tool output, and over inputs built to make a pattern
// search superlinear.
//   bench_redact gen FILE SIZE         writes the input (log lines, code, JSON, a few secrets)
//   bench_redact gen-begins FILE SIZE  private-key begin lines without an end line
//   bench_redact gen-jwt-run FILE SIZE one run of "eyJ-eyJ-..." without a dot
//   bench_redact run FILE              reads and redacts it; prints "<markers> <seconds of the
//                                      redaction alone> <peak resident KiB of the process>"
// SIZE is in MB, or in MiB with the suffix "MiB".
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <string>

#include "agent/engine/long_text.hpp"
#include "agent/engine/secrets.hpp"

namespace {

long parse_size(const std::string& size) {
  if (size.ends_with("MiB")) return std::atol(size.c_str()) * 1024 * 1024;
  return std::atol(size.c_str()) * 1000 * 1000;
}

int repeat(const char* path, const std::string& unit, long target) {
  std::ofstream out(path, std::ios::binary);
  for (long written = 0; written < target; written += static_cast<long>(unit.size())) out << unit;
  return 0;
}

int generate(const char* path, long target) {
  std::mt19937_64 rng(42);
  const char* lines[] = {
      "2024-05-01T10:00:00Z INFO  request served path=/api/v1/items status=200 took=12ms\n",
      "    for (std::size_t i = 0; i < items.size(); ++i) { total += items[i].price; }\n",
      "{\"id\": 1234, \"name\": \"widget\", \"tags\": [\"a\", \"b\"], \"ok\": true}\n",
      "src/agent/engine/agent.cpp:120:  events.send(common::TurnEndEvent{});\n",
      "drwxr-xr-x  5 user user 4096 May  1 10:00 node_modules\n",
      "WARNING: deprecated option --foo, use --bar instead (see docs)\n",
      "+ const password = getPassword(); // read from the vault\n",
  };
  const char* secrets[] = {
      "export GITHUB_TOKEN=ghp_0123456789abcdefghijABCDEFGHIJ0123\n",
      "DB_PASSWORD=correct-horse-battery\n",
      "Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.abcdefghijklmnop\n",
      "api_key: \"sk-abcdefghijklmnopqrstuvwxyz123456\"\n",
      "-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEA\n-----END RSA PRIVATE KEY-----\n",
  };
  std::ofstream out(path, std::ios::binary);
  long written = 0;
  while (written < target) {
    std::string line = (rng() % 2000 == 0) ? secrets[rng() % 5] : lines[rng() % 7];
    out << line;
    written += static_cast<long>(line.size());
  }
  return 0;
}

// The whole file in a string, its pages made present in one call: no stream buffers, no second
// copy. The string has room at the end (an eighth of the size; pages that stay unwritten are
// never resident), as the buffers that collect a command's output have after their growth.
std::string read_whole(const char* path) {
  std::string text;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  struct stat st {};
  if (::fstat(fd, &st) == 0) {
    const auto size = static_cast<std::size_t>(st.st_size);
    text.reserve(size + size / 8);
    orvik::agent::engine::make_present(text.data(), size);
    text.resize(size);
  }
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  ::close(fd);
  return text;
}

int run(const char* path) {
  std::string text = read_whole(path);
  const auto t0 = std::chrono::steady_clock::now();
  std::string out = orvik::agent::engine::redact_secrets(std::move(text));
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::size_t markers = 0;
  const std::string marker(orvik::agent::engine::REDACTION_MARKER);
  for (auto at = out.find(marker); at != std::string::npos; at = out.find(marker, at + 1)) {
    ++markers;
  }
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("%zu %.4f %ld\n", markers, secs, usage.ru_maxrss);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc >= 2 ? argv[1] : "";
  if (argc >= 4 && mode == "gen") return generate(argv[2], parse_size(argv[3]));
  if (argc >= 4 && mode == "gen-begins") {
    return repeat(argv[2], "-----BEGIN RSA PRIVATE KEY-----\n", parse_size(argv[3]));
  }
  if (argc >= 4 && mode == "gen-jwt-run") return repeat(argv[2], "eyJ-", parse_size(argv[3]));
  if (argc >= 3 && mode == "run") return run(argv[2]);
  std::cerr << "usage: bench_redact gen|gen-begins|gen-jwt-run FILE SIZE | run FILE\n";
  return 2;
}
