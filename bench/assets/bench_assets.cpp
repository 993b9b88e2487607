// Serving every asset of a packed dist through the asset store (lookup and decoding of each
// stored stream, as the application protocol does per request) next to libbrotli's one-call
// decoder, BrotliDecoderDecompress, of the same streams into buffers of their known sizes, in the
// same process. Rounds alternate which goes first; every round of the store must give every
// asset's bytes.
//
//   bench_assets --dist DIR [--quality Q] [--rounds N]
//
// packs DIR in memory and prints one line a round: "round <store seconds> <decoder seconds>".
#include <brotli/decode.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "asset_pack.hpp"
#include "config/asset_store.hpp"

namespace {

namespace fs = std::filesystem;

[[noreturn]] void usage() {
  std::fprintf(stderr, "usage: bench_assets --dist DIR [--quality Q] [--rounds N]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dist;
  orvik::desktop::tools::PackOptions options;
  options.quality = 5;
  int rounds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view arg = argv[i];
    if (arg == "--dist") {
      dist = argv[i + 1];
    } else if (arg == "--quality") {
      options.quality = std::atoi(argv[i + 1]);
    } else if (arg == "--rounds") {
      rounds = std::atoi(argv[i + 1]);
    } else {
      usage();
    }
  }
  if (dist.empty() || rounds < 1) usage();

  options.jobs = 3;
  auto packed = orvik::desktop::tools::pack_dist(dist, options);
  if (!packed) {
    std::fprintf(stderr, "bench_assets: %s\n", packed.error().c_str());
    return 1;
  }
  orvik::config::AssetStore store(packed->tables());
  auto entries = store.entries();
  std::printf("packed: %zu files, %.1f MB into %.1f MB\n", entries.size(),
              static_cast<double>(packed->file_bytes) / 1e6,
              static_cast<double>(packed->blob.size()) / 1e6);
  // The decoder is told each asset's size, which a stream does not carry: its best case.
  std::vector<std::size_t> sizes;
  for (const auto& [key, stored] : entries) sizes.push_back(store.get(key).value_or("").size());
  std::vector<std::uint8_t> out;

  auto by_store = [&]() -> std::optional<double> {
    std::uint64_t served = 0;
    const auto start = std::chrono::steady_clock::now();
    for (const auto& [key, stored] : entries) {
      std::optional<std::string> bytes = store.get(key);
      if (!bytes) {
        std::fprintf(stderr, "bench_assets: %.*s does not decode\n", static_cast<int>(key.size()),
                     key.data());
        return std::nullopt;
      }
      served += bytes->size();
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (served != packed->file_bytes) {
      std::fprintf(stderr, "bench_assets: served %llu of %llu bytes\n",
                   static_cast<unsigned long long>(served),
                   static_cast<unsigned long long>(packed->file_bytes));
      return std::nullopt;
    }
    return seconds;
  };
  auto by_decoder = [&]() -> std::optional<double> {
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      // A buffer of its own for each asset, as a served asset has.
      std::vector<std::uint8_t> buffer(sizes[i]);
      std::size_t size = buffer.size();
      const auto& stored = entries[i].second;
      if (BrotliDecoderDecompress(stored.size(),
                                  reinterpret_cast<const std::uint8_t*>(stored.data()), &size,
                                  buffer.data()) != BROTLI_DECODER_RESULT_SUCCESS ||
          size != sizes[i]) {
        std::fprintf(stderr, "bench_assets: the decoder failed on asset %zu\n", i);
        return std::nullopt;
      }
      out.swap(buffer);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  for (int round = 0; round < rounds; ++round) {
    std::optional<double> a, b;
    if (round % 2 == 0) {
      a = by_store();
      b = by_decoder();
    } else {
      b = by_decoder();
      a = by_store();
    }
    if (!a || !b) return 1;
    std::printf("round %.6f %.6f\n", *a, *b);
    std::fflush(stdout);
  }
  return 0;
}
