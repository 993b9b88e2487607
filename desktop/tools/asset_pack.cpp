#include "asset_pack.hpp"

#include <brotli/encode.h>
#include <fmt/format.h>
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "config/tables/csp_sources.hpp"
#include "config/tables/perfect_hash_build.hpp"

namespace orvik::desktop::tools {

namespace fs = std::filesystem;
using namespace config::tables;

namespace {

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

tl::expected<std::string, std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return tl::unexpected(fmt::format("cannot read {}", path.string()));
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return tl::unexpected(fmt::format("cannot read {}", path.string()));
  return std::move(bytes).str();
}

struct Source {
  std::string key;
  fs::path path;
  std::string bytes;
  std::string stored;
};

// Runs fn(i) for i in [0, count) on `jobs` threads.
template <class F>
void parallel_for(std::size_t count, unsigned jobs, F fn) {
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next++; i < count; i = next++) fn(i);
  };
  std::vector<std::thread> threads;
  for (unsigned t = 1; t < jobs && t < count; ++t) threads.emplace_back(work);
  work();
  for (std::thread& thread : threads) thread.join();
}

class BlobWriter {
 public:
  BlobSpan add(std::string_view bytes) {
    BlobSpan span{static_cast<std::uint32_t>(blob_.size()),
                  static_cast<std::uint32_t>(bytes.size())};
    blob_.append(bytes);
    return span;
  }
  std::size_t size() const { return blob_.size(); }
  std::string take() { return std::move(blob_); }

 private:
  std::string blob_;
};

std::string hex(const unsigned char* bytes, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", bytes[i]);
  return out;
}

// A C++ identifier part from the table name.
bool valid_name(std::string_view name) {
  if (name.empty() || !(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_')) {
    return false;
  }
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
  });
}

std::string escape_asm_path(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

config::tables::AssetTables PackedAssets::tables() const {
  AssetTables t;
  t.blob = blob;
  t.assets = AssetMap{seed, asset_displacements, asset_entries};
  t.global_sources = global_sources;
  t.pages = PageMap{seed, page_displacements, page_entries};
  t.page_sources = page_sources;
  return t;
}

std::string brotli_compress(std::string_view bytes, int quality) {
  // The streaming encoder, because the one-shot call writes an empty input as a stream with a
  // 16-bit window header.
  std::unique_ptr<BrotliEncoderState, void (*)(BrotliEncoderState*)> encoder(
      BrotliEncoderCreateInstance(nullptr, nullptr, nullptr), &BrotliEncoderDestroyInstance);
  if (!encoder ||
      !BrotliEncoderSetParameter(encoder.get(), BROTLI_PARAM_QUALITY,
                                 static_cast<std::uint32_t>(quality)) ||
      !BrotliEncoderSetParameter(encoder.get(), BROTLI_PARAM_LGWIN, BROTLI_WINDOW_BITS) ||
      !BrotliEncoderSetParameter(encoder.get(), BROTLI_PARAM_SIZE_HINT,
                                 static_cast<std::uint32_t>(std::min<std::size_t>(
                                     bytes.size(), std::numeric_limits<std::uint32_t>::max())))) {
    throw std::runtime_error("brotli encoder set-up failed");
  }
  std::string out;
  std::size_t available_in = bytes.size();
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(bytes.data());
  std::uint8_t buffer[1 << 16];
  while (!BrotliEncoderIsFinished(encoder.get())) {
    std::size_t available_out = sizeof buffer;
    std::uint8_t* next_out = buffer;
    if (!BrotliEncoderCompressStream(encoder.get(), BROTLI_OPERATION_FINISH, &available_in,
                                     &next_in, &available_out, &next_out, nullptr)) {
      throw std::runtime_error("brotli compression failed");
    }
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
  }
  return out;
}

std::string asset_key(const fs::path& relative) { return "/" + relative.generic_string(); }

tl::expected<PackedAssets, std::string> pack_dist(const fs::path& dist,
                                                  const PackOptions& options) {
  std::error_code ec;
  if (!fs::is_directory(dist, ec)) {
    return tl::unexpected(fmt::format("{} is not a folder", dist.string()));
  }
  std::vector<Source> files;
  for (auto it = fs::recursive_directory_iterator(dist, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    files.push_back(Source{asset_key(fs::relative(it->path(), dist)), it->path(), {}, {}});
  }
  if (ec) return tl::unexpected(fmt::format("cannot walk {}: {}", dist.string(), ec.message()));
  std::sort(files.begin(), files.end(),
            [](const Source& a, const Source& b) { return a.key < b.key; });
  for (Source& file : files) {
    auto bytes = read_file(file.path);
    if (!bytes) return tl::unexpected(bytes.error());
    file.bytes = std::move(*bytes);
  }

  unsigned jobs =
      options.jobs ? options.jobs : std::min(8u, std::max(1u, std::thread::hardware_concurrency()));
  std::mutex failure_mu;
  std::optional<std::string> failure;
  parallel_for(files.size(), jobs, [&](std::size_t i) {
    try {
      files[i].stored = brotli_compress(files[i].bytes, options.quality);
    } catch (const std::exception& e) {
      std::lock_guard lock(failure_mu);
      failure = fmt::format("{}: {}", files[i].key, e.what());
    }
  });
  if (failure) return tl::unexpected(*failure);

  // Script hash sources: every script file, sorted by text (equal files stay twice); then per
  // page its inline scripts in document order.
  std::vector<std::string> global_texts;
  std::vector<std::string_view> page_keys;
  std::vector<std::vector<std::string>> page_texts;
  PackedAssets packed;
  for (const Source& file : files) {
    packed.file_bytes += file.bytes.size();
    if (ends_with(file.key, ".js")) global_texts.push_back(sha256_hash_source(file.bytes));
    if (ends_with(file.key, ".html")) {
      page_keys.push_back(file.key);
      std::vector<std::string> texts;
      for (std::string_view script : inline_scripts(file.bytes)) {
        texts.push_back(sha256_hash_source(script));
      }
      page_texts.push_back(std::move(texts));
    }
  }
  std::sort(global_texts.begin(), global_texts.end());

  // One seed for both maps.
  std::vector<std::string_view> asset_keys;
  for (const Source& file : files) asset_keys.push_back(file.key);
  std::optional<PerfectHashLayout> assets;
  std::optional<PerfectHashLayout> pages;
  std::uint64_t seed = FIRST_PERFECT_HASH_SEED;
  for (int attempt = 0; attempt < 1000; ++attempt, seed = next_perfect_hash_seed(seed)) {
    assets = build_perfect_hash(asset_keys, seed);
    if (assets) pages = build_perfect_hash(page_keys, seed);
    if (assets && pages) break;
  }
  if (!assets || !pages) return tl::unexpected(std::string("no perfect-hash seed found"));
  packed.seed = seed;

  BlobWriter blob;
  packed.asset_displacements = assets->displacements;
  std::vector<BlobSpan> key_spans(files.size());
  for (std::size_t key : assets->slot_keys) key_spans[key] = blob.add(files[key].key);
  for (const std::string& text : global_texts) {
    packed.global_sources.push_back(HashSourceRef{SourceKind::Script, blob.add(text)});
  }
  packed.page_displacements = pages->displacements;
  for (std::size_t page : pages->slot_keys) {
    SourceRange range{static_cast<std::uint32_t>(packed.page_sources.size()),
                      static_cast<std::uint32_t>(page_texts[page].size())};
    for (const std::string& text : page_texts[page]) {
      packed.page_sources.push_back(HashSourceRef{SourceKind::Script, blob.add(text)});
    }
    // A page's key is also an asset key: share its bytes.
    auto index = static_cast<std::size_t>(
        std::find(asset_keys.begin(), asset_keys.end(), page_keys[page]) - asset_keys.begin());
    packed.page_entries.push_back(PageMap::Entry{key_spans[index], range});
  }
  for (std::size_t key : assets->slot_keys) {
    packed.asset_entries.push_back(AssetMap::Entry{key_spans[key], blob.add(files[key].stored)});
  }
  if (blob.size() > std::numeric_limits<std::uint32_t>::max()) {
    return tl::unexpected(std::string("the packed frontend exceeds 4 GiB"));
  }
  packed.blob = blob.take();
  return packed;
}

std::string render_tables_header(std::string_view name) {
  return fmt::format(
      "#pragma once\n"
      "// Generated by orvik_asset_packer; do not edit.\n"
      "#include \"config/tables/asset_tables.hpp\"\n"
      "\n"
      "namespace orvik::config::packed {{\n"
      "\n"
      "const tables::AssetTables& {}();\n"
      "\n"
      "}}  // namespace orvik::config::packed\n",
      name);
}

std::string render_tables_source(const PackedAssets& packed, std::string_view name,
                                 const fs::path& blob_path) {
  if (!valid_name(name)) throw std::invalid_argument(fmt::format("bad table name `{}`", name));
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(packed.blob.data()), packed.blob.size(), digest);
  std::string symbol = fmt::format("orvik_packed_{}_blob", name);

  std::string out;
  out += "// Generated by orvik_asset_packer; do not edit.\n";
  out += fmt::format("// {} files, {} bytes of files, {} stored bytes.\n",
                     packed.asset_entries.size(), packed.file_bytes, packed.blob.size());
  out += fmt::format("// blob sha256 {}\n", hex(digest, sizeof digest));
  out += fmt::format("#include \"{}.hpp\"\n\n", name);
  out += "#include <span>\n\n";
  // The blob is linked in whole, read-only, aligned; only this file refers to its symbols.
  out += fmt::format(
      "__asm__(\n"
      "    \".section .rodata.{0},\\\"a\\\",@progbits\\n\"\n"
      "    \".balign 16\\n\"\n"
      "    \".globl {0}\\n\"\n"
      "    \".hidden {0}\\n\"\n"
      "    \"{0}:\\n\"\n"
      "    \".incbin \\\"{1}\\\"\\n\"\n"
      "    \".byte 0\\n\"\n"
      "    \".previous\\n\");\n\n",
      symbol, escape_asm_path(escape_asm_path(fs::absolute(blob_path).string())));
  out += fmt::format("extern \"C\" const char {}[];\n\n", symbol);
  out += "namespace orvik::config::packed {\n\nnamespace {\n\nusing namespace tables;\n\n";

  auto displacements = [&](std::string_view var, const std::vector<Displacement>& list) {
    if (list.empty()) return;
    out += fmt::format("constexpr Displacement {}[] = {{\n", var);
    for (const Displacement& d : list) out += fmt::format("    {{{}u, {}u}},\n", d.d1, d.d2);
    out += "};\n\n";
  };
  auto span_of = [](std::string_view var, bool empty, std::string_view type) {
    return empty ? fmt::format("std::span<const {}>()", type)
                 : fmt::format("std::span<const {}>({})", type, var);
  };
  displacements("ASSET_DISPLACEMENTS", packed.asset_displacements);
  displacements("PAGE_DISPLACEMENTS", packed.page_displacements);
  if (!packed.asset_entries.empty()) {
    out += "constexpr AssetMap::Entry ASSET_ENTRIES[] = {\n";
    for (const auto& e : packed.asset_entries) {
      out += fmt::format("    {{{{{}u, {}u}}, {{{}u, {}u}}}},\n", e.key.offset, e.key.length,
                         e.value.offset, e.value.length);
    }
    out += "};\n\n";
  }
  if (!packed.page_entries.empty()) {
    out += "constexpr PageMap::Entry PAGE_ENTRIES[] = {\n";
    for (const auto& e : packed.page_entries) {
      out += fmt::format("    {{{{{}u, {}u}}, {{{}u, {}u}}}},\n", e.key.offset, e.key.length,
                         e.value.first, e.value.count);
    }
    out += "};\n\n";
  }
  auto sources = [&](std::string_view var, const std::vector<HashSourceRef>& list) {
    if (list.empty()) return;
    out += fmt::format("constexpr HashSourceRef {}[] = {{\n", var);
    for (const HashSourceRef& s : list) {
      out += fmt::format("    {{SourceKind::{}, {{{}u, {}u}}}},\n",
                         s.kind == SourceKind::Style ? "Style" : "Script", s.text.offset,
                         s.text.length);
    }
    out += "};\n\n";
  };
  sources("GLOBAL_SOURCES", packed.global_sources);
  sources("PAGE_SOURCES", packed.page_sources);
  out += "}  // namespace\n\n";

  out += fmt::format("const AssetTables& {}() {{\n", name);
  out += "  static const AssetTables tables{\n";
  out += fmt::format("      std::string_view({}, {}u),\n", symbol, packed.blob.size());
  out += fmt::format(
      "      AssetMap{{0x{:016x}ULL, {}, {}}},\n", packed.seed,
      span_of("ASSET_DISPLACEMENTS", packed.asset_displacements.empty(), "Displacement"),
      span_of("ASSET_ENTRIES", packed.asset_entries.empty(), "AssetMap::Entry"));
  out += fmt::format("      {},\n",
                     span_of("GLOBAL_SOURCES", packed.global_sources.empty(), "HashSourceRef"));
  out +=
      fmt::format("      PageMap{{0x{:016x}ULL, {}, {}}},\n", packed.seed,
                  span_of("PAGE_DISPLACEMENTS", packed.page_displacements.empty(), "Displacement"),
                  span_of("PAGE_ENTRIES", packed.page_entries.empty(), "PageMap::Entry"));
  out += fmt::format("      {}}};\n",
                     span_of("PAGE_SOURCES", packed.page_sources.empty(), "HashSourceRef"));
  out += "  return tables;\n}\n\n}  // namespace orvik::config::packed\n";
  return out;
}

}  // namespace orvik::desktop::tools
