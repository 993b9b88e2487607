/*
 * Looks up frontend files in compiled tables and decodes them on request. A key goes through the
 * perfect hash to one slot, whose entry gives a span of the blob; get decodes that span into a new
 * string, while stored and entries hand out views of the undecoded bytes. The policy sources of a
 * page are found by the same lookup in a second table.
 */
#include "config/asset_store.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

namespace orvik::config {

namespace {

// Must stay above zero: the buffer grows by doubling, and doubling an empty one would give no
// room.
constexpr std::size_t kFirstRoom = 4096;

struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

}  // namespace

std::optional<std::string> decode_brotli_stream(std::string_view stored) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return std::nullopt;
  // The decoder is handed the whole stream and all the room the buffer has, which grows as it
  // fills: a few calls per asset, each decoding straight into the buffer.
  std::string out;
  // A stored stream of 1,000 bytes starts with 4,096 bytes of room, one of 10,000 with 20,000.
  out.resize(std::max(kFirstRoom, 2 * stored.size()));
  std::size_t written = 0;
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(stored.data());
  std::size_t available_in = stored.size();
  while (true) {
    if (written == out.size()) out.resize(2 * out.size());
    std::size_t available_out = out.size() - written;
    // Computed afresh in each round, since the resize above may have moved the buffer; next_in
    // keeps its place between rounds because the decoder itself advances it.
    auto* next_out = reinterpret_cast<std::uint8_t*>(out.data() + written);
    const std::size_t room = available_out;
    BrotliDecoderResult result = BrotliDecoderDecompressStream(
        decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    written += room - available_out;
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // One stream per file and nothing after it.
        if (available_in != 0) return std::nullopt;
        out.resize(written);
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        return std::nullopt;  // the stream is cut short: all of it was given
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        break;
      case BROTLI_DECODER_RESULT_ERROR:
        return std::nullopt;
    }
  }
}

template <class Value>
const typename tables::PerfectHashMap<Value>::Entry* AssetStore::find(
    const tables::PerfectHashMap<Value>& map, std::string_view key) const {
  auto slot = tables::perfect_hash_slot(map.seed, map.displacements, map.entries.size(), key);
  if (!slot) return nullptr;
  const auto& entry = map.entries[*slot];
  // The hash can give a slot for a key outside the table too, so only the comparison tells whether
  // the entry is the one asked for.
  return bytes(entry.key) == key ? &entry : nullptr;
}

std::optional<std::string_view> AssetStore::stored(std::string_view key) const {
  const auto* entry = find(tables_.assets, key);
  if (!entry) return std::nullopt;
  return bytes(entry->value);
}

// An unknown key and a stream that does not decode both come back as nothing.
std::optional<std::string> AssetStore::get(std::string_view key) const {
  auto stream = stored(key);
  if (!stream) return std::nullopt;
  return decode_brotli_stream(*stream);
}

std::vector<std::pair<std::string_view, std::string_view>> AssetStore::entries() const {
  std::vector<std::pair<std::string_view, std::string_view>> list;
  list.reserve(tables_.assets.entries.size());
  for (const auto& entry : tables_.assets.entries) {
    list.emplace_back(bytes(entry.key), bytes(entry.value));
  }
  return list;
}

std::vector<framework::CspHashSource> AssetStore::csp_sources(std::string_view page_key) const {
  std::vector<framework::CspHashSource> sources;
  auto add = [&](const tables::HashSourceRef& ref) {
    auto kind = ref.kind == tables::SourceKind::Style ? framework::CspHashSource::Kind::Style
                                                      : framework::CspHashSource::Kind::Script;
    sources.push_back(framework::CspHashSource{kind, std::string(bytes(ref.text))});
  };
  // These go to every page, and come alone when the page key has no entry of its own.
  for (const auto& ref : tables_.global_sources) add(ref);
  if (const auto* page = find(tables_.pages, page_key)) {
    // The two numbers pick a run of the shared list: first 4 and count 2 give elements 4 and 5.
    for (const auto& ref : tables_.page_sources.subspan(page->value.first, page->value.count)) {
      add(ref);
    }
  }
  return sources;
}

}  // namespace orvik::config
