// The asset store over the fixture dist packed at build time, and the application protocol that
// serves it: lookup, decoding, entries, hash sources, request resolution with its fallbacks, and
// the content-security policy of HTML responses.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../support/source_paths.hpp"
#include "asset_pack.hpp"
#include "config/asset_store.hpp"
#include "config/security.hpp"
#include "config/tables/csp_sources.hpp"
#include "fixture.hpp"
#include "framework/headless/test_client.hpp"

namespace orvik::config {
namespace {

namespace fs = std::filesystem;
using framework::CspHashSource;
using framework::ProtocolResponse;
using framework::headless::Harness;
using tables::sha256_hash_source;

const fs::path DIST = fs::path(orvik::test::source_dir()) / "tests" / "fixtures" / "dist";

// Binary mode keeps line endings unchanged, so sizes and hashes match the packed bytes. A file
// that can't be opened reads as an empty string, just like an empty file.
std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Every file of the fixture by asset key.
std::map<std::string, std::string> fixture_files() {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(DIST)) {
    // Directories are visited too but are not assets, so they get no key.
    if (!entry.is_regular_file()) continue;
    // generic_string() gives forward slashes on every platform: help/index.html below DIST becomes
    // the key "/help/index.html".
    files["/" + fs::relative(entry.path(), DIST).generic_string()] = file_bytes(entry.path());
  }
  return files;
}

AssetStore fixture_store() { return AssetStore(packed::fixture()); }

// The window size of a Brotli stream header (RFC 7932, section 9.1).
int window_bits(std::string_view stream) {
  // The unsigned cast keeps a byte of 0x80 or more from turning negative before the shifts; at(0)
  // throws on an empty stream.
  auto first = static_cast<unsigned char>(stream.at(0));
  // A clear lowest bit is the whole code and means 16.
  if ((first & 1) == 0) return 16;
  unsigned n = (first >> 1) & 7;
  // The next three bits, when not zero, give 18 to 24. The 22 expected by the store test is n = 5,
  // so the low four bits are 1011.
  if (n != 0) return 17 + static_cast<int>(n);
  unsigned m = (first >> 4) & 7;
  // With those bits zero, three more bits decide: 0 means 17, and 2 to 7 mean 10 to 15.
  return m == 0 ? 17 : 8 + static_cast<int>(m);
}

// The inline scripts of the fixture's pages, as written.
const std::string INDEX_INLINE_1 = "window.basePath = \"/\";";
// The line breaks and indentation belong to the script text. The hash covers every byte between
// the tags, so an edit to the page must be repeated here exactly.
const std::string INDEX_INLINE_2 =
    "\n  document.documentElement.classList.toggle(\"widget-mode\", location.pathname === "
    "\"/widget\");\n";
const std::string HELP_INLINE = "console.log(\"help\");";

// Rebuilds the expected script sources from the files on disk, independently of the packed tables,
// with one hash for each .js file.
std::vector<std::string> global_sources() {
  std::vector<std::string> sources;
  for (const auto& [key, bytes] : fixture_files()) {
    // The length test comes first so that the subtraction can't wrap round on a short key.
    if (key.size() > 3 && key.substr(key.size() - 3) == ".js") {
      sources.push_back(sha256_hash_source(bytes));
    }
  }
  // The files come in key order but the store lists its sources sorted by text. Sorting keeps
  // duplicates, which the store also keeps.
  std::sort(sources.begin(), sources.end());
  return sources;
}

std::vector<std::string> texts(const std::vector<CspHashSource>& sources) {
  std::vector<std::string> out;
  for (const CspHashSource& s : sources) {
    // Checks the kind on the way, because the returned texts no longer show whether a source was
    // for scripts or styles.
    EXPECT_EQ(s.kind, CspHashSource::Kind::Script);
    out.push_back(s.text);
  }
  return out;
}

// ---- The store ----

TEST(AssetStoreTest, EveryFileDecodesToItsBytesFromA22BitStream) {
  AssetStore store = fixture_store();
  std::map<std::string, std::string> files = fixture_files();
  // Equal counts, together with every fixture file being found below, rule out extra keys in the
  // store.
  ASSERT_EQ(store.size(), files.size());
  for (const auto& [key, bytes] : files) {
    std::optional<std::string> got = store.get(key);
    ASSERT_TRUE(got) << key;
    EXPECT_EQ(*got, bytes) << key;
    auto stored = store.stored(key);
    ASSERT_TRUE(stored);
    // Checks the stream header itself, since a stream packed with another window size would still
    // decode to the right bytes.
    EXPECT_EQ(window_bits(*stored), 22) << key;
  }
  // An empty file is present with empty content; a missing key would give nullopt and fail this
  // comparison.
  EXPECT_EQ(store.get("/data/empty.txt"), std::string());
}

// The store does no path clean-up or fallback: "/" and "/index.html/" are plain misses here.
// Falling back to a page is the protocol's work, tested further down.
TEST(AssetStoreTest, KeysMatchWholeAndWithTheirLetterCase) {
  AssetStore store = fixture_store();
  for (const char* absent : {"/Index.html", "/INDEX.HTML", "index.html", "/index.htm",
                             "/index.html/", "/assets", "", "/"}) {
    EXPECT_FALSE(store.get(absent)) << absent;
  }
  EXPECT_TRUE(store.get("/font/Inter/Inter-VariableFont_opsz,wght.ttf"));
}

TEST(AssetStoreTest, EntriesAreTheStoredStreamsInSlotOrder) {
  AssetStore store = fixture_store();
  auto entries = store.entries();
  ASSERT_EQ(entries.size(), fixture_files().size());
  const AssetTables& t = packed::fixture();
  // The position of an entry must be the slot its own key hashes to. A table packed with a
  // different seed or displacements would send lookups to the wrong entry.
  for (std::size_t slot = 0; slot < entries.size(); ++slot) {
    const auto& [key, stored] = entries[slot];
    EXPECT_EQ(tables::perfect_hash_slot(t.assets.seed, t.assets.displacements, entries.size(), key),
              slot);
    // Looking a key up and walking the entries must lead to the same compressed bytes.
    EXPECT_EQ(store.stored(key), stored);
    EXPECT_EQ(decode_brotli_stream(stored), fixture_files().at(std::string(key)));
  }
}

TEST(AssetStoreTest, HashSourcesAreTheGlobalListThenThePagesOwn) {
  AssetStore store = fixture_store();
  std::vector<std::string> global = global_sources();
  ASSERT_EQ(global.size(), 4u);
  // The two script chunks with equal bytes give the same source twice, side by side.
  EXPECT_NE(std::adjacent_find(global.begin(), global.end()), global.end());
  // Four script files but three distinct sources, so exactly one pair of chunks has equal content.
  EXPECT_EQ(std::set<std::string>(global.begin(), global.end()).size(), 3u);

  // The page's own hashes follow the global ones in the order its scripts appear, so the lists are
  // compared as sequences, not as sets.
  std::vector<std::string> index = global;
  index.push_back(sha256_hash_source(INDEX_INLINE_1));
  index.push_back(sha256_hash_source(INDEX_INLINE_2));
  EXPECT_EQ(texts(store.csp_sources("/index.html")), index);

  // A page whose only script element loads a file has no sources of its own.
  EXPECT_EQ(texts(store.csp_sources("/embed-launch.html")), global);
  std::vector<std::string> help = global;
  help.push_back(sha256_hash_source(HELP_INLINE));
  EXPECT_EQ(texts(store.csp_sources("/help/index.html")), help);
  // Not a page: the global list alone.
  EXPECT_EQ(texts(store.csp_sources("/widget")), global);
}

TEST(AssetStoreTest, AStreamThatDoesNotDecodeIsLikeAnAbsentKey) {
  std::string good = desktop::tools::brotli_compress("hello, assets", 5);
  EXPECT_EQ(decode_brotli_stream(good), "hello, assets");
  // Success requires the stream to be complete and to use up all the input: one byte missing and
  // one byte too many both fail.
  const std::vector<std::pair<const char*, std::string>> bad = {
      {"cut short", good.substr(0, good.size() - 1)},
      {"bytes after the end", good + "x"},
      {"not brotli", std::string("\xff\xff\xff\xff", 4)},
      {"nothing", std::string()},
  };
  for (const auto& [name, stream] : bad) EXPECT_FALSE(decode_brotli_stream(stream)) << name;

  // A store whose one stream is corrupt answers nothing for its key.
  std::string blob = "/a" + bad[0].second;
  // A map with one entry, built by hand, so the key needs no search for a seed: with a single slot
  // it can only land in slot 0.
  const tables::Displacement pairs[] = {{0, 0}};
  // Two offset and length pairs into the blob: the key "/a" takes bytes 0 and 1, and the damaged
  // stream follows from offset 2.
  const tables::AssetMap::Entry entries[] = {
      {{0, 2}, {2, static_cast<std::uint32_t>(bad[0].second.size())}}};
  AssetTables t;
  t.blob = blob;
  t.assets = tables::AssetMap{1, pairs, entries};
  AssetStore store(t);
  // stored() hands out the compressed bytes without decoding them, so the damage shows only in
  // get().
  EXPECT_TRUE(store.stored("/a"));
  EXPECT_FALSE(store.get("/a"));
}

TEST(AssetStoreTest, LargeFilesDecodeAcrossManyWindows) {
  std::string big;
  // The largest product, 199999 * 7919, is about 1.58 billion and still fits a 32-bit int. The
  // numbers start repeating after 100003 steps, which gives the compressor long matches far back
  // in about 1.2 MB of text.
  for (int i = 0; i < 200000; ++i) big += std::to_string(i * 7919 % 100003) + ",";
  std::string stream = desktop::tools::brotli_compress(big, 5);
  // Makes sure the output is more than twice the input, so the decoder can't manage with a buffer
  // the size of the stream.
  ASSERT_LT(stream.size() * 2, big.size());
  EXPECT_EQ(decode_brotli_stream(stream), big);
}

// ---- Serving through the application protocol ----

// Counts the policy requests per page, to show that the policy is built once per page.
class CountingStore final : public framework::AssetProvider {
 public:
  // The extra sources let a test add kinds that the fixture itself doesn't have, such as a style
  // hash.
  explicit CountingStore(std::vector<CspHashSource> extra = {}) : extra_(std::move(extra)) {}
  std::optional<std::string> get(std::string_view key) const override { return store_.get(key); }
  std::vector<std::pair<std::string_view, std::string_view>> entries() const override {
    return store_.entries();
  }
  std::vector<CspHashSource> csp_sources(std::string_view page) const override {
    // The counter can change in a const method because it is static and not part of the object.
    ++calls;
    auto sources = store_.csp_sources(page);
    sources.insert(sources.end(), extra_.begin(), extra_.end());
    return sources;
  }
  // Static, so a test can read it after the store has been moved into the harness. It is never
  // reset and is shared by all stores of this class, so readers must compare a before and an after
  // value.
  static inline std::atomic<int> calls{0};

 private:
  AssetStore store_ = fixture_store();
  std::vector<CspHashSource> extra_;
};

// Starts a headless application around the given store. A failed start is recorded as a test
// failure and gives null, so callers must check the pointer before using it.
std::unique_ptr<Harness> serve(std::unique_ptr<framework::AssetProvider> assets,
                               framework::SecuritySettings security = security_settings()) {
  framework::AppContext context = framework::headless::test_context();
  context.config.security = std::move(security);
  context.assets = std::move(assets);
  auto harness = Harness::start(std::move(context));
  EXPECT_TRUE(harness) << (harness ? "" : harness.error());
  return harness ? std::move(*harness) : nullptr;
}

// Gives null when the header is absent. Otherwise the pointer refers into the response, which must
// stay alive while it is used.
const std::string* header(const ProtocolResponse& response, std::string_view name) {
  return framework::find_header(response.headers, name);
}

using Policy = std::map<std::string, std::vector<std::string>>;

// Splits at ";" and then at white space: the first word names the directive and the rest are its
// sources. Comparing two results ignores the order of directives but not the order of sources.
Policy parse_policy(std::string_view text) {
  Policy policy;
  std::istringstream parts{std::string(text)};
  for (std::string directive; std::getline(parts, directive, ';');) {
    std::istringstream words(directive);
    std::string name;
    // Skips blank pieces, such as the one between a last ";" and trailing space.
    if (!(words >> name)) continue;
    // Without this check a repeated directive would be merged into one list and go unnoticed.
    EXPECT_FALSE(policy.count(name)) << "directive twice: " << name;
    auto& sources = policy[name];
    for (std::string source; words >> source;) sources.push_back(source);
  }
  return policy;
}

Policy configured_policy() { return parse_policy(CONTENT_SECURITY_POLICY); }

// Expected policies put the hashes after the configured script sources, in the order given.
Policy with_scripts(const std::vector<std::string>& extra) {
  Policy policy = configured_policy();
  auto& script = policy["script-src"];
  script.insert(script.end(), extra.begin(), extra.end());
  return policy;
}

struct Resolution {
  const char* url;
  const char* key;     // the file that answers
  const char* type;    // its content type
  const char* policy;  // the page whose policy comes with it, or "" for none
};

// Query and fragment are dropped and "%2C" is decoded before the lookup. A path may then be
// answered by its ".html" file or by the index.html below it; anything else gets the root page,
// even "/Index.html", whose letter case matches no key.
TEST(AssetProtocolTest, RequestsResolveWithTheirFallbacks) {
  auto harness = serve(std::make_unique<AssetStore>(fixture_store()));
  ASSERT_TRUE(harness);
  std::map<std::string, Policy> policies = {
      {"index", with_scripts([] {
         auto s = global_sources();
         s.push_back(sha256_hash_source(INDEX_INLINE_1));
         s.push_back(sha256_hash_source(INDEX_INLINE_2));
         return s;
       }())},
      {"embed", with_scripts(global_sources())},
      {"help", with_scripts([] {
         auto s = global_sources();
         s.push_back(sha256_hash_source(HELP_INLINE));
         return s;
       }())},
  };
  const Resolution cases[] = {
      {"app://localhost/", "/index.html", "text/html", "index"},
      {"app://localhost", "/index.html", "text/html", "index"},
      {"app://localhost/index.html", "/index.html", "text/html", "index"},
      {"app://localhost/widget", "/index.html", "text/html", "index"},
      {"app://localhost/huddle?x=1#top", "/index.html", "text/html", "index"},
      {"app://localhost/Index.html", "/index.html", "text/html", "index"},
      {"app://localhost/font/Inter/", "/index.html", "text/html", "index"},
      {"app://localhost/embed-launch", "/embed-launch.html", "text/html", "embed"},
      {"app://localhost/help", "/help/index.html", "text/html", "help"},
      {"app://localhost/help/", "/help/index.html", "text/html", "help"},
      {"app://localhost/assets/index-AbC123_-.js?v=2", "/assets/index-AbC123_-.js",
       "text/javascript", ""},
      {"app://localhost/assets/index-Css00001.css", "/assets/index-Css00001.css", "text/css", ""},
      {"app://localhost/font/Inter/Inter-VariableFont_opsz%2Cwght.ttf",
       "/font/Inter/Inter-VariableFont_opsz,wght.ttf", "font/ttf", ""},
      {"app://localhost/images/logo.png", "/images/logo.png", "image/png", ""},
      {"app://localhost/data/manifest.json", "/data/manifest.json", "application/json", ""},
  };
  std::map<std::string, std::string> files = fixture_files();
  for (const Resolution& c : cases) {
    // One harness serves all rows, so later requests for a page also show that a policy used
    // before comes out the same.
    ProtocolResponse response = harness->backend().fetch("main", c.url);
    EXPECT_EQ(response.status, 200) << c.url;
    EXPECT_EQ(response.body, files.at(c.key)) << c.url;
    const std::string* type = header(response, "Content-Type");
    ASSERT_NE(type, nullptr) << c.url;
    EXPECT_EQ(*type, c.type) << c.url;
    const std::string* csp = header(response, "Content-Security-Policy");
    // Only pages carry a policy; on scripts, styles, fonts and images the header must be absent.
    if (*c.policy == '\0') {
      EXPECT_EQ(csp, nullptr) << c.url;
      continue;
    }
    ASSERT_NE(csp, nullptr) << c.url;
    EXPECT_EQ(parse_policy(*csp), policies.at(c.policy)) << c.url;
  }
}

TEST(AssetProtocolTest, InlineScriptsOfThePageAreHashedAndStylesStayAsConfigured) {
  auto harness = serve(std::make_unique<AssetStore>(fixture_store()));
  ASSERT_TRUE(harness);
  // The response is a temporary that lives until the end of this statement, long enough because
  // parse_policy copies the words into its own strings.
  Policy policy = parse_policy(
      *header(harness->backend().fetch("main", "app://localhost/"), "Content-Security-Policy"));
  const auto& script = policy.at("script-src");
  auto allows = [&](const std::string& inline_text) {
    return std::find(script.begin(), script.end(), sha256_hash_source(inline_text)) != script.end();
  };
  EXPECT_TRUE(allows(INDEX_INLINE_1));
  EXPECT_TRUE(allows(INDEX_INLINE_2));
  // Another page's script, and the script that sits in a comment, are not allowed here.
  EXPECT_FALSE(allows(HELP_INLINE));
  EXPECT_FALSE(allows("not an element, only a comment"));
  // Inline scripts are allowed by hash alone; this keyword would admit every inline script in
  // browsers that don't know hashes.
  EXPECT_EQ(std::count(script.begin(), script.end(), "'unsafe-inline'"), 0);
  // Two configured sources, four global hashes with the duplicate counted, and two inline hashes.
  EXPECT_EQ(script.size(), 2u + 4u + 2u);
  EXPECT_EQ(policy.at("style-src"), (std::vector<std::string>{"'self'", "'unsafe-inline'"}));
}

// In browsers a hash in a directive makes 'unsafe-inline' be ignored, so one added style hash
// would block the inline styles the configuration allows. The exemption has to keep it out.
TEST(AssetProtocolTest, StyleSourcesNeverReachAnExemptDirective) {
  const CspHashSource style{CspHashSource::Kind::Style, "'sha256-style'"};
  auto exempt = serve(std::make_unique<CountingStore>(std::vector<CspHashSource>{style}));
  ASSERT_TRUE(exempt);
  Policy policy = parse_policy(
      *header(exempt->backend().fetch("main", "app://localhost/"), "Content-Security-Policy"));
  EXPECT_EQ(policy.at("style-src"), configured_policy().at("style-src"));
  // Shuts the first application down before the second starts, so the two never run side by side.
  exempt.reset();

  // The same store without the exemption: the source is appended after the configured ones.
  framework::SecuritySettings open = security_settings();
  open.csp_exempt_directives.clear();
  auto extended =
      serve(std::make_unique<CountingStore>(std::vector<CspHashSource>{style}), std::move(open));
  ASSERT_TRUE(extended);
  policy = parse_policy(
      *header(extended->backend().fetch("main", "app://localhost/"), "Content-Security-Policy"));
  EXPECT_EQ(policy.at("style-src"),
            (std::vector<std::string>{"'self'", "'unsafe-inline'", "'sha256-style'"}));
  // Even without exemptions the hash goes to style-src alone; style-src-elem keeps its configured
  // list.
  EXPECT_EQ(policy.at("style-src-elem"), configured_policy().at("style-src-elem"));
}

TEST(AssetProtocolTest, ThePolicyOfAPageIsBuiltOnce) {
  auto harness = serve(std::make_unique<CountingStore>());
  ASSERT_TRUE(harness);
  // Earlier tests have already raised the shared counter, so only the difference counts.
  int before = CountingStore::calls;
  for (const char* url : {"app://localhost/", "app://localhost/widget", "app://localhost/",
                          "app://localhost/embed-launch", "app://localhost/embed-launch.html"}) {
    EXPECT_EQ(harness->backend().fetch("main", url).status, 200);
  }
  // Five requests end at two pages: three at /index.html, "/widget" among them, and two at
  // /embed-launch.html. The policy must be kept by resolved page, since keeping it by URL would
  // give four.
  EXPECT_EQ(CountingStore::calls - before, 2);
}

TEST(AssetProtocolTest, NoCandidateFoundIsAnErrorThatNamesThePath) {
  // With empty tables even the last fallback, /index.html, is missing, so no request can be
  // answered.
  auto harness = serve(std::make_unique<AssetStore>(AssetTables{}));
  ASSERT_TRUE(harness);
  ProtocolResponse response = harness->backend().fetch("main", "app://localhost/widget/");
  // The miss is reported as a 500 with a plain-text body that contains the requested path, and
  // without a policy, since no page was served.
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(*header(response, "Content-Type"), "text/plain");
  EXPECT_NE(response.body.find("widget"), std::string::npos) << response.body;
  EXPECT_EQ(header(response, "Content-Security-Policy"), nullptr);
}

}  // namespace
}  // namespace orvik::config
