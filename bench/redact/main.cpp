// Redaction throughput over a large mixed tool output.
//   bench_redact gen FILE MB   writes the input (log lines, code, JSON, a few secrets)
//   bench_redact run FILE      redacts it; prints "<markers> <seconds>"
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>

#include "agent/engine/secrets.hpp"

namespace {

int generate(const char* path, long megabytes) {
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
  const long target = megabytes * 1000 * 1000;
  long written = 0;
  while (written < target) {
    std::string line = (rng() % 2000 == 0) ? secrets[rng() % 5] : lines[rng() % 7];
    out << line;
    written += static_cast<long>(line.size());
  }
  return 0;
}

int run(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  const auto t0 = std::chrono::steady_clock::now();
  std::string out = orvik::agent::engine::redact_secrets(std::move(text));
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::size_t markers = 0;
  const std::string marker(orvik::agent::engine::REDACTION_MARKER);
  for (auto at = out.find(marker); at != std::string::npos; at = out.find(marker, at + 1)) {
    ++markers;
  }
  std::printf("%zu %.4f\n", markers, secs);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::string(argv[1]) == "gen") return generate(argv[2], std::atol(argv[3]));
  if (argc >= 3 && std::string(argv[1]) == "run") return run(argv[2]);
  std::cerr << "usage: bench_redact gen FILE MB | run FILE\n";
  return 2;
}
