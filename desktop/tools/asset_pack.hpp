#pragma once
// Packing a frontend dist folder into asset tables: every file as one Brotli stream with a
// 22-bit window, the script hash sources of every `.js` file and of the inline scripts of every
// `.html` page, and the perfect-hash layout of both maps under one seed. The packer writes the
// result as C++ tables plus one blob; the asset benchmark uses it in memory.
#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "config/tables/asset_tables.hpp"

namespace orvik::desktop::tools {

inline constexpr int BROTLI_WINDOW_BITS = 22;

struct PackOptions {
  int quality = 11;   // Brotli quality, 0 to 11
  unsigned jobs = 0;  // compression threads; 0: one per core, at most 8
};

struct PackedAssets {
  std::string blob;
  std::uint64_t seed = 0;
  std::vector<config::tables::Displacement> asset_displacements;
  std::vector<config::tables::AssetMap::Entry> asset_entries;  // in slot order
  std::vector<config::tables::HashSourceRef> global_sources;
  std::vector<config::tables::Displacement> page_displacements;
  std::vector<config::tables::PageMap::Entry> page_entries;  // in slot order
  std::vector<config::tables::HashSourceRef> page_sources;
  std::uint64_t file_bytes = 0;  // of all files, before compression

  // Views into this object (which must outlive them).
  config::tables::AssetTables tables() const;
};

// One complete Brotli stream of `bytes` with a 22-bit window.
std::string brotli_compress(std::string_view bytes, int quality);

// Asset key of a file: "/" and its path below the dist folder, "/" between the parts.
std::string asset_key(const std::filesystem::path& relative);

tl::expected<PackedAssets, std::string> pack_dist(const std::filesystem::path& dist,
                                                  const PackOptions& options = {});

// The generated source that defines `orvik::config::packed::<name>()` with the tables and
// embeds the blob file with `.incbin`; the blob's digest is part of the text, so a changed blob
// always changes the source (and no compiler cache hands back the old object).
std::string render_tables_source(const PackedAssets& packed, std::string_view name,
                                 const std::filesystem::path& blob_path);
// The header that declares it.
std::string render_tables_header(std::string_view name);

}  // namespace orvik::desktop::tools
