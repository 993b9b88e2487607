#pragma once
// The frontend's files, compiled into the program: one Brotli stream per file in a read-only
// blob, found through perfect-hash tables, with the script hash sources of every page's
// content-security policy. The asset packer (desktop/tools) writes the tables and the blob when
// the program is built; nothing of the frontend is read from disk at run time.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/tables/asset_tables.hpp"
#include "framework/context.hpp"

namespace orvik::config {

using tables::AssetTables;

// One Brotli stream decoded in 4,096-byte input and output windows into a buffer first reserved
// at the stored length; nothing when the stream does not decode (or has bytes after its end).
std::optional<std::string> decode_brotli_stream(std::string_view stored);

// A small record of references into the tables; copies share them. Immutable, so any number of
// threads may look up and decode at once, each into its own buffer. Nothing is cached: every
// get decodes its stream again.
class AssetStore final : public framework::AssetProvider {
 public:
  explicit AssetStore(const AssetTables& tables) : tables_(tables) {}

  std::optional<std::string> get(std::string_view key) const override;
  std::vector<std::pair<std::string_view, std::string_view>> entries() const override;
  std::vector<framework::CspHashSource> csp_sources(std::string_view page_key) const override;

  // The stored stream of a key, not decoded.
  std::optional<std::string_view> stored(std::string_view key) const;
  std::size_t size() const { return tables_.assets.entries.size(); }

 private:
  std::string_view bytes(tables::BlobSpan span) const {
    return tables_.blob.substr(span.offset, span.length);
  }
  template <class Value>
  const typename tables::PerfectHashMap<Value>::Entry* find(
      const tables::PerfectHashMap<Value>& map, std::string_view key) const;

  AssetTables tables_;
};

}  // namespace orvik::config
