// Appending recordings as the page does it: chunks arrive as JSON byte arrays, are read into
// bytes and appended durably, one flush per chunk.
//
//   bench_vault_append make-source FILE BYTES        deterministic bytes for both sides
//   bench_vault_append append SOURCE TARGET CHUNK    seconds for the command path, on stdout
//   bench_vault_append [benchmark flags]             the byte-array reader alone
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "recordings/recording_vault_bytes.hpp"
#include "recordings/recording_vault_commands.hpp"
#include "recordings/recording_vault_scope.hpp"

namespace {

namespace fs = std::filesystem;
using orvik::recordings::read_byte_array;

std::string json_byte_array(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size() * 4 + 2);
  text += '[';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) text += ',';
    text += std::to_string(static_cast<unsigned char>(bytes[i]));
  }
  text += ']';
  return text;
}

int make_source(const char* file, std::size_t size) {
  std::mt19937_64 gen(2024);
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    const std::uint64_t v = gen();
    std::memcpy(&bytes[i], &v, 8);
  }
  std::ofstream(file, std::ios::binary) << bytes;
  return 0;
}

int append(const char* source, const char* target, std::size_t chunk) {
  std::ifstream in(source, std::ios::binary);
  const std::string bytes(std::istreambuf_iterator<char>(in), {});
  // The page's texts exist before the command runs: build them outside the timing.
  std::vector<std::string> texts;
  for (std::size_t at = 0; at < bytes.size(); at += chunk) {
    texts.push_back(json_byte_array(std::string_view(bytes).substr(at, chunk)));
  }
  orvik::recordings::VaultRoots roots;
  const fs::path file(target);
  auto prepared = orvik::recordings::recording_vault_prepare(roots, file.parent_path().string());
  if (!prepared) {
    std::fprintf(stderr, "prepare: %s\n", prepared.error().c_str());
    return 1;
  }
  using Clock = std::chrono::steady_clock;
  Clock::duration reading{}, appending{};
  for (const auto& text : texts) {
    const auto t0 = Clock::now();
    auto content = read_byte_array(text);
    const auto t1 = Clock::now();
    if (!content) {
      std::fprintf(stderr, "content: %s\n", content.error().c_str());
      return 1;
    }
    auto size = orvik::recordings::recording_vault_append(roots, file.string(), *content);
    reading += t1 - t0;
    appending += Clock::now() - t1;
    if (!size) {
      std::fprintf(stderr, "append: %s\n", size.error().c_str());
      return 1;
    }
  }
  using Seconds = std::chrono::duration<double>;
  // Whole path first; the two parts after it for the report.
  std::printf("%.3f %.3f %.3f\n", Seconds(reading + appending).count(), Seconds(reading).count(),
              Seconds(appending).count());
  return 0;
}

void BM_ReadByteArray64K(benchmark::State& state) {
  std::mt19937 gen(1);
  std::string bytes(65536, '\0');
  for (auto& b : bytes) b = static_cast<char>(gen() & 0xFF);
  const std::string text = json_byte_array(bytes);
  for (auto _ : state) {
    auto got = read_byte_array(text);
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadByteArray64K);

// The containment check that every append makes before it touches the file.
void BM_VaultRootsContains(benchmark::State& state) {
  orvik::recordings::VaultRoots roots;
  const fs::path dir = fs::temp_directory_path() / "orvik-vault-bench-roots";
  fs::create_directories(dir);
  roots.add(dir);
  const std::string file = (dir / "recording.webm").string();
  for (auto _ : state) benchmark::DoNotOptimize(roots.contains(file));
  fs::remove_all(dir);
}
BENCHMARK(BM_VaultRootsContains);

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "make-source" && argc == 4) return make_source(argv[2], std::stoull(argv[3]));
  if (mode == "append" && argc == 5) return append(argv[2], argv[3], std::stoull(argv[4]));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
