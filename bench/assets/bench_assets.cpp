// Serving every asset of a packed dist through the asset store: lookup and decoding of each
// stored stream, as the application protocol does per request. run.sh sets this next to
// `brotli -d` of the same streams.
//
//   bench_assets --dist DIR --streams OUT [--quality Q] [--rounds N]
//
// packs DIR in memory, writes every stored stream to OUT/<slot>.br and prints the best time of
// N rounds over all assets as "store_seconds <s>".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "asset_pack.hpp"
#include "config/asset_store.hpp"

namespace {

namespace fs = std::filesystem;

[[noreturn]] void usage() {
  std::fprintf(stderr, "usage: bench_assets --dist DIR --streams OUT [--quality Q] [--rounds N]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dist;
  fs::path streams;
  orvik::desktop::tools::PackOptions options;
  options.quality = 5;
  int rounds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view arg = argv[i];
    if (arg == "--dist") {
      dist = argv[i + 1];
    } else if (arg == "--streams") {
      streams = argv[i + 1];
    } else if (arg == "--quality") {
      options.quality = std::atoi(argv[i + 1]);
    } else if (arg == "--rounds") {
      rounds = std::atoi(argv[i + 1]);
    } else {
      usage();
    }
  }
  if (dist.empty() || streams.empty() || rounds < 1) usage();

  options.jobs = 3;
  auto packed = orvik::desktop::tools::pack_dist(dist, options);
  if (!packed) {
    std::fprintf(stderr, "bench_assets: %s\n", packed.error().c_str());
    return 1;
  }
  orvik::config::AssetStore store(packed->tables());
  auto entries = store.entries();
  fs::create_directories(streams);
  for (std::size_t slot = 0; slot < entries.size(); ++slot) {
    std::ofstream out(streams / (std::to_string(slot) + ".br"), std::ios::binary);
    out.write(entries[slot].second.data(),
              static_cast<std::streamsize>(entries[slot].second.size()));
  }
  std::printf("packed: %zu files, %.1f MB into %.1f MB\n", entries.size(),
              static_cast<double>(packed->file_bytes) / 1e6,
              static_cast<double>(packed->blob.size()) / 1e6);

  double best = 1e30;
  for (int round = 0; round < rounds; ++round) {
    std::uint64_t served = 0;
    auto start = std::chrono::steady_clock::now();
    for (const auto& [key, stored] : entries) {
      std::optional<std::string> bytes = store.get(key);
      if (!bytes) {
        std::fprintf(stderr, "bench_assets: %.*s does not decode\n", static_cast<int>(key.size()),
                     key.data());
        return 1;
      }
      served += bytes->size();
    }
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (served != packed->file_bytes) {
      std::fprintf(stderr, "bench_assets: served %llu of %llu bytes\n",
                   static_cast<unsigned long long>(served),
                   static_cast<unsigned long long>(packed->file_bytes));
      return 1;
    }
    if (seconds < best) best = seconds;
  }
  std::printf("store_seconds %.6f\n", best);
  return 0;
}
