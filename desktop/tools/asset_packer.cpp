// The asset packer, a host tool the build runs whenever the frontend dist folder changes:
//
//   orvik_asset_packer --dist DIR --name NAME --out-dir DIR [--quality Q] [--jobs N]
//
// writes NAME.bin (the blob), NAME.cpp (the tables, embedding the blob) and NAME.hpp (which
// declares orvik::config::packed::NAME()).
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "asset_pack.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvik::desktop::tools;

// Exit status 2 stands for bad arguments; main returns 1 when packing or writing fails.
[[noreturn]] void usage(std::string_view error) {
  std::fprintf(stderr,
               "orvik_asset_packer: %.*s\n"
               "usage: orvik_asset_packer --dist DIR --name NAME --out-dir DIR [--quality Q] "
               "[--jobs N]\n",
               static_cast<int>(error.size()), error.data());
  std::exit(2);
}

// Writes a sibling file and renames it over the target, so a write that reports failure leaves the
// old file in place. NAME.bin goes by way of NAME.bin.tmp.
bool write_file(const fs::path& path, std::string_view bytes) {
  fs::path temporary = path;
  temporary += ".tmp";
  {
    // The inner scope closes the stream, flushing its buffer, before the rename.
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()))) return false;
  }
  std::error_code ec;
  fs::rename(temporary, path, ec);
  return !ec;
}

// `used` must equal the text's length because stoi stops quietly at the first non-digit: "8x"
// gives 8 with 1 of 2 characters used, and falls through to usage(). Empty text and values beyond
// int throw and end there too.
int number(std::string_view text, std::string_view option) {
  try {
    std::size_t used = 0;
    int value = std::stoi(std::string(text), &used);
    if (used == text.size()) return value;
  } catch (const std::exception&) {
  }
  usage(fmt::format("{} needs a number", option));
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<fs::path> dist;
  std::optional<fs::path> out_dir;
  std::string name;
  PackOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Each option takes a value, so an argument in last place is refused before its name is looked
    // at.
    if (i + 1 >= argc) usage(fmt::format("{} needs a value", arg));
    std::string_view value = argv[++i];
    if (arg == "--dist") {
      dist = fs::path(value);
    } else if (arg == "--out-dir") {
      out_dir = fs::path(value);
    } else if (arg == "--name") {
      name = value;
    } else if (arg == "--quality") {
      options.quality = number(value, arg);
      if (options.quality < 0 || options.quality > 11) usage("--quality is 0 to 11");
    } else if (arg == "--jobs") {
      // A negative count becomes 0, which pack_dist reads as one thread per core, at most 8.
      options.jobs = static_cast<unsigned>(std::max(0, number(value, arg)));
    } else {
      usage(fmt::format("unknown option {}", arg));
    }
  }
  if (!dist || !out_dir || name.empty()) usage("--dist, --name and --out-dir are required");

  auto packed = pack_dist(*dist, options);
  if (!packed) {
    std::fprintf(stderr, "orvik_asset_packer: %s\n", packed.error().c_str());
    return 1;
  }
  std::error_code ec;
  // The error code is not read: without the folder, write_file cannot open its temporary and main
  // returns 1.
  fs::create_directories(*out_dir, ec);
  fs::path blob = *out_dir / (name + ".bin");
  std::string source;
  try {
    // Works from the blob in memory and only names its path, so NAME.bin need not exist yet. A
    // name that is no C++ identifier throws, before an output file is written.
    source = render_tables_source(*packed, name, blob);
  } catch (const std::exception& e) {
    usage(e.what());
  }
  // The blob goes first because NAME.cpp embeds it; the first failure stops the rest.
  if (!write_file(blob, packed->blob) || !write_file(*out_dir / (name + ".cpp"), source) ||
      !write_file(*out_dir / (name + ".hpp"), render_tables_header(name))) {
    std::fprintf(stderr, "orvik_asset_packer: cannot write into %s\n", out_dir->c_str());
    return 1;
  }
  std::printf("orvik_asset_packer: %s: %zu files, %llu bytes packed into %zu\n", name.c_str(),
              packed->asset_entries.size(), static_cast<unsigned long long>(packed->file_bytes),
              packed->blob.size());
  return 0;
}
