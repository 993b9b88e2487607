#pragma once
// The tables the asset packer generates for one frontend dist folder: a blob holding every key,
// every hash source text and one Brotli stream per file, and the perfect-hash maps and lists
// that point into it. Plain data, so that generated code can define them as constants.
#include <cstdint>
#include <span>
#include <string_view>

#include "config/tables/perfect_hash.hpp"

namespace orvik::config::tables {

// A range of bytes of the blob.
struct BlobSpan {
  std::uint32_t offset = 0;
  std::uint32_t length = 0;
};

// A range of the list of page hash sources.
struct SourceRange {
  std::uint32_t first = 0;
  std::uint32_t count = 0;
};

// A perfect-hash map from keys (stored in the blob) to values; entry i is slot i.
template <class Value>
struct PerfectHashMap {
  struct Entry {
    BlobSpan key;
    Value value;
  };
  std::uint64_t seed = 0;
  std::span<const Displacement> displacements;
  std::span<const Entry> entries;
};

using AssetMap = PerfectHashMap<BlobSpan>;    // asset key -> its stored stream
using PageMap = PerfectHashMap<SourceRange>;  // page key -> its range of page_sources

enum class SourceKind : std::uint8_t { Script, Style };

struct HashSourceRef {
  SourceKind kind = SourceKind::Script;
  BlobSpan text;
};

struct AssetTables {
  std::string_view blob;
  AssetMap assets;
  std::span<const HashSourceRef> global_sources;  // for every HTML page, in list order
  PageMap pages;
  std::span<const HashSourceRef> page_sources;
};

}  // namespace orvik::config::tables
