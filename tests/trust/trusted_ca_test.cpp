// Where the trusted CA bundle lives, what start-up does with the candidate bundles, the client
// root loader (shown against TLS peers), the installed bundle's status and its atomic writes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "../base/http_test_support.hpp"
#include "base/http.hpp"
#include "trust/trusted_ca.hpp"
#include "trust_test_support.hpp"

namespace orvik::trust {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::env;
using testing::fixture;
using ::testing::IsEmpty;
using testing::IsolatedUser;
using testing::LogCapture;
using testing::ScopedEnv;
using ::testing::StartsWith;

// This identifier names the settings folder under XDG_CONFIG_HOME, and so decides where the legacy
// bundle and the metadata file are looked for.
constexpr std::string_view kCaApp = "org.orvik.test";

// The candidates a test controls: the machine's own system bundles are left out.
std::vector<fs::path> own_candidates() {
  // What remains is the shared bundle, the legacy bundle and whatever the two environment
  // variables name outside the removed folders. With the system bundles left in, a usable one on
  // the machine would be selected and the tests that expect platform defaults would fail.
  auto all = list_ca_bundle_candidates(kCaApp);
  std::erase_if(all, [](const fs::path& p) {
    return p.string().starts_with("/etc/") || p.string().starts_with("/run/host/");
  });
  return all;
}

// Comparing fs::path values goes by components and ignores doubled slashes. Comparing strings also
// checks which spelling of a path was kept.
std::vector<std::string> strings(const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.string());
  return out;
}

// Counts direct entries only, which is enough to notice a temporary file left beside its target.
std::size_t entries_in(const fs::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

TEST(CaBundleCandidates, ComeInOrderWithoutDuplicates) {
  IsolatedUser user;
  const std::string shared = user.shared_bundle().string();
  const std::string legacy = (user.settings(kCaApp) / "trusted-ca-bundle.pem").string();
  EXPECT_EQ(shared_trusted_ca_path().value(), user.shared_bundle());
  EXPECT_THAT(
      strings(list_ca_bundle_candidates(kCaApp)),
      ElementsAre(shared, legacy, "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
                  "/etc/pki/tls/certs/ca-bundle.crt", "/etc/ssl/certs/ca-certificates.crt"));
  {
    // With FLATPAK_ID set, the host's system bundles under /run/host come in after
    // ZANDREL_CA_BUNDLE and before SSL_CERT_FILE. The inner block limits the three variables to
    // this one check.
    ScopedEnv z("ZANDREL_CA_BUNDLE", "/opt/z.pem"), s("SSL_CERT_FILE", "/opt/s.pem"),
        f("FLATPAK_ID", "");
    EXPECT_THAT(
        strings(list_ca_bundle_candidates(kCaApp)),
        ElementsAre(shared, legacy, "/opt/z.pem",
                    "/run/host/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
                    "/run/host/etc/pki/tls/certs/ca-bundle.crt",
                    "/run/host/etc/ssl/certs/ca-certificates.crt", "/opt/s.pem",
                    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
                    "/etc/pki/tls/certs/ca-bundle.crt", "/etc/ssl/certs/ca-certificates.crt"));
  }
  // The same paths written differently are listed once, at their first place.
  std::string spelled = user.home().string() + "//.zandrel/./agent/trusted-ca-bundle.pem/";
  // The first value is the shared path with a doubled slash, a dot and a trailing slash, so it
  // adds no entry. The second is met before the built-in /etc/ssl entry, so its spelling with the
  // doubled slash stays and the built-in one is dropped.
  ScopedEnv z("ZANDREL_CA_BUNDLE", spelled),
      s("SSL_CERT_FILE", "/etc/ssl//certs/ca-certificates.crt");
  EXPECT_THAT(strings(list_ca_bundle_candidates(kCaApp)),
              ElementsAre(shared, legacy, "/etc/ssl//certs/ca-certificates.crt",
                          "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
                          "/etc/pki/tls/certs/ca-bundle.crt"));
  // SSL_CERT_FILE is still set from above. The five entries are the shared and legacy bundles and
  // the three system bundles, one of them in the spelling of SSL_CERT_FILE.
  ScopedEnv empty("ZANDREL_CA_BUNDLE", "");
  EXPECT_EQ(list_ca_bundle_candidates(kCaApp).size(), 5u);
}

class StartupCaTest : public ::testing::Test {
 protected:
  fs::path legacy() const { return user.settings(kCaApp) / "trusted-ca-bundle.pem"; }
  fs::path shared() const { return user.shared_bundle(); }

  // Migration and selection over the candidates the test controls; the lines written.
  std::vector<std::string> start(bool ssl_cert_file_was_set = false) {
    // The capture has to exist before the migration, which writes a line of its own when it copies
    // a bundle. The returned copy is made before the capture is destroyed and the sink reset.
    LogCapture log;
    // One list goes through both steps, so a migration failure can still appear in the summary
    // line that the selection writes.
    std::vector<std::string> errors;
    migrate_legacy_trusted_ca(kCaApp, errors);
    select_startup_ca_bundle(own_candidates(), errors, ssl_cert_file_was_set);
    return log.lines();
  }

  IsolatedUser user;
};

TEST_F(StartupCaTest, MigratesAValidLegacyBundleUnchanged) {
  std::string root = fixture("root.pem");
  // Without its final newline the file shows that migration copies bytes: writing the certificate
  // out again as PEM would put the newline back.
  std::string unterminated = root.substr(0, root.size() - 1);
  testing::write_text(legacy(), unterminated);
  auto lines = start();
  EXPECT_EQ(testing::read_text(shared()), unterminated);
  EXPECT_EQ(testing::read_text(legacy()), unterminated);
  // The migration runs first, so the selection already finds the new shared copy. That copy comes
  // before the legacy file in the candidate list and is the one reported.
  EXPECT_THAT(lines, ElementsAre(fmt::format("trusted_ca migrated legacy_path={} shared_path={}",
                                             legacy().string(), shared().string()),
                                 fmt::format("native_http tls configured ca_bundle={} "
                                             "ca_certificates=1",
                                             shared().string())));
  // The selection publishes its choice through SSL_CERT_FILE, which the status tests below also
  // use to decide whether a bundle is active.
  EXPECT_EQ(env("SSL_CERT_FILE"), shared().string());
  EXPECT_EQ(entries_in(shared().parent_path()), 1u) << "no temporary file left";
}

// The two files hold different certificates, so a copy in either direction would show. The single
// expected line also proves that no migration was reported.
TEST_F(StartupCaTest, NeverOverwritesTheSharedBundle) {
  testing::write_text(legacy(), fixture("inter.pem"));
  testing::write_text(shared(), fixture("root.pem"));
  auto lines = start();
  EXPECT_EQ(testing::read_text(shared()), fixture("root.pem"));
  EXPECT_EQ(testing::read_text(legacy()), fixture("inter.pem"));
  EXPECT_THAT(lines,
              ElementsAre(StartsWith("native_http tls configured ca_bundle=" + shared().string())));
}

TEST_F(StartupCaTest, RefusesLegacyBundlesThatAnImportWouldRefuse) {
  const std::string prefix = "migrazione CA dell’assistente: ";
  // The file starts with a valid certificate and is padded past the limit by its own length, so
  // size is the only ground for refusing it.
  std::string big = fixture("root.pem") + std::string(kMaxCaBundleBytes, '#') + "\n";
  struct Case {
    const char* name;
    std::string bytes;
    std::string migration_error;
    std::string selection_error;
  } cases[] = {
      {"no certificates", "hello\n", "Il file non contiene certificati X.509",
       "Il file non contiene certificati X.509"},
      {"a private key beside the certificate", fixture("root.pem") + fixture("enc.key"),
       "Il file contiene una chiave privata. Seleziona solo certificati CA pubblici.", ""},
      {"over the size limit", big, "Il bundle CA supera il limite di 2 MB", ""},
      {"a DER certificate", fixture("root.der"), "Il file non contiene certificati X.509",
       "Il file non contiene certificati X.509"},
  };
  // Each round overwrites the legacy file and starts with an empty error list. As no case may
  // create the shared bundle, one case cannot influence the next.
  for (const auto& c : cases) {
    testing::write_text(legacy(), c.bytes);
    std::vector<std::string> errors;
    migrate_legacy_trusted_ca(kCaApp, errors);
    EXPECT_FALSE(fs::exists(shared())) << c.name;
    EXPECT_THAT(errors, ElementsAre(prefix + c.migration_error)) << c.name;
  }
  // Both failures reach the summary when nothing is usable.
  testing::write_text(legacy(), "hello\n");
  // After the failed migration the legacy file is still a candidate, so it is refused a second
  // time. The migration text carries its own prefix, the selection text carries the path, and " |
  // " joins them.
  EXPECT_THAT(start(), ElementsAre(fmt::format(
                           "native_http tls using platform defaults ca_bundle=none "
                           "ca_bundle_errors={}Il file non contiene certificati X.509 | {}: "
                           "Il file non contiene certificati X.509",
                           prefix, legacy().string())));
}

TEST_F(StartupCaTest, RemovesAnInheritedSslCertFileWhenNothingIsUsable) {
  // A candidate that does not exist is skipped as silently as the directory below, which is why
  // the summary ends with ca_bundle_errors=none.
  ScopedEnv inherited("SSL_CERT_FILE", (user.dir() / "missing.pem").string());
  fs::create_directories(shared());  // a directory is skipped without a word
  EXPECT_THAT(start(true), ElementsAre("native_http tls using platform defaults ca_bundle=none "
                                       "ca_bundle_errors=none"));
  EXPECT_EQ(env("SSL_CERT_FILE"), std::nullopt);
  EXPECT_EQ(startup_ca_bundle().has_value(), false);

  // This file has the PEM frame but a body that is not base64. Unlike a missing file it is
  // reported, yet the outcome is the same: platform defaults and no SSL_CERT_FILE.
  auto broken = user.dir() / "broken.pem";
  testing::write_text(broken, "-----BEGIN CERTIFICATE-----\n!!\n-----END CERTIFICATE-----\n");
  // The variable must be set again because the first start removed it from the environment.
  ScopedEnv named("SSL_CERT_FILE", broken.string());
  EXPECT_THAT(start(true),
              ElementsAre(fmt::format("native_http tls using platform defaults ca_bundle=none "
                                      "ca_bundle_errors={}: Bundle PEM non valido: builder "
                                      "error: invalid certificate encoding",
                                      broken.string())));
  EXPECT_EQ(env("SSL_CERT_FILE"), std::nullopt);
}

TEST_F(StartupCaTest, DerIsForTheLoaderOnlyAndTheFirstUsableCandidateWins) {
  auto der = user.dir() / "root.der";
  testing::write_text(der, fixture("root.der"));
  ScopedEnv z("ZANDREL_CA_BUNDLE", der.string());
  // The start-up selection accepts PEM only, since it hands the file itself on through
  // SSL_CERT_FILE. It refuses the DER file that the client loader accepts just below.
  EXPECT_THAT(start(), ElementsAre(fmt::format("native_http tls using platform defaults "
                                               "ca_bundle=none ca_bundle_errors={}: Il file non "
                                               "contiene certificati X.509",
                                               der.string())));
  auto load = load_ca_bundle_for_client({}, own_candidates());
  EXPECT_EQ(load.ca_bundle_path, der.string());
  EXPECT_EQ(load.ca_certificates_loaded, 1u);
  EXPECT_THAT(load.ca_bundle_errors, IsEmpty());
  // The loader turns DER into PEM, and the result equals the PEM fixture byte for byte.
  EXPECT_THAT(load.builder.extra_root_pems, ElementsAre(fixture("root.pem")));

  // Two usable candidates: the legacy one (first) is used by both; earlier texts go unprinted.
  testing::write_text(legacy(), fixture("root.pem") + fixture("inter.pem"));
  fs::create_directories(shared());  // in the way of the migration, which fails
  auto lines = start();
  EXPECT_THAT(lines, ElementsAre(fmt::format("native_http tls configured ca_bundle={} "
                                             "ca_certificates=2",
                                             legacy().string())));
  EXPECT_EQ(env("SSL_CERT_FILE"), legacy().string());
  ASSERT_TRUE(startup_ca_bundle());
  // The start-up bundle keeps the text of the whole file, both certificates in file order, and not
  // just its path.
  EXPECT_EQ(startup_ca_bundle()->pem, fixture("root.pem") + fixture("inter.pem"));
  // The DER file is still named by ZANDREL_CA_BUNDLE and still loadable, but the legacy bundle
  // comes earlier in the list and ends the search.
  load = load_ca_bundle_for_client({}, own_candidates());
  EXPECT_EQ(load.ca_bundle_path, legacy().string());
  EXPECT_EQ(load.ca_certificates_loaded, 2u);
}

TEST_F(StartupCaTest, ReportsUnreadableCandidatesInEachForm) {
  // Reading /proc/self/mem from its start fails, also for root.
  ScopedEnv z("ZANDREL_CA_BUNDLE", "/proc/self/mem");
  auto lines = start();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], StartsWith("native_http tls using platform defaults ca_bundle=none "
                                   "ca_bundle_errors=/proc/self/mem: Input/output error"));
  // A read failure does not make the loader fail as a whole. It returns no path, a count of zero
  // and the reason, in a wording that differs from that of the selection above.
  auto load = load_ca_bundle_for_client({}, own_candidates());
  EXPECT_EQ(load.ca_bundle_path, std::nullopt);
  EXPECT_EQ(load.ca_certificates_loaded, 0u);
  EXPECT_THAT(
      load.ca_bundle_errors,
      ElementsAre("/proc/self/mem: lettura non riuscita (Input/output error (os error 5))"));
}

// ---- trust for the program's own clients ----

base::HttpRequest get(std::string url) {
  base::HttpRequest r;
  r.url = std::move(url);
  // The limit turns a peer that does not answer into a failed request instead of a test that
  // hangs.
  r.total_timeout = std::chrono::seconds(20);
  return r;
}

class ClientTrustTest : public ::testing::Test {
 protected:
  // "sys" stands for the system's roots, "corp" for the CA of a TLS-inspecting proxy.
  static void SetUpTestSuite() {
    // The folder holds the CA files that the peers are started with, so it is created before them.
    // The folder and both peers are shared by the tests of the suite, so treat them as read-only.
    dir = new base::testing::TempDir();
    base::testing::make_test_ca(*dir, "sys");
    base::testing::make_test_ca(*dir, "corp");
    const nlohmann::json script = {{"default", {{"body", "trusted"}}}};
    sys_peer =
        new base::testing::HttpPeer(*dir, script, base::testing::tls_args(*dir, "sys"), "sys");
    corp_peer =
        new base::testing::HttpPeer(*dir, script, base::testing::tls_args(*dir, "corp"), "corp");
  }
  static void TearDownTestSuite() {
    // The peers go before the folder whose files they were started with.
    delete sys_peer;
    delete corp_peer;
    delete dir;
  }

  // Which of the two peers a client built from `config` accepts.
  static std::pair<bool, bool> trusted(base::HttpClientConfig config) {
    // One client asks both peers. Any failed request counts as not trusted, not just a refused
    // certificate, so a false result means something only beside a true one for the same peer in
    // another check.
    auto client = base::HttpClient::build(std::move(config)).value();
    auto ok = [&](base::testing::HttpPeer* peer) {
      auto r = base::testing::run(client.send(get(peer->url("/", "https"))));
      if (r) {
        EXPECT_EQ(r->body, "trusted");
      }
      return r.has_value();
    };
    return {ok(sys_peer), ok(corp_peer)};
  }

  static base::HttpClientConfig system_roots() {
    base::HttpClientConfig config;
    // Naming a roots file replaces the machine's own roots, so the results do not depend on what
    // is installed there.
    config.default_roots_file = *dir / "sys-ca.pem";
    return config;
  }

  IsolatedUser user;
  static base::testing::TempDir* dir;
  static base::testing::HttpPeer* sys_peer;
  static base::testing::HttpPeer* corp_peer;
};

base::testing::TempDir* ClientTrustTest::dir = nullptr;
base::testing::HttpPeer* ClientTrustTest::sys_peer = nullptr;
base::testing::HttpPeer* ClientTrustTest::corp_peer = nullptr;

TEST_F(ClientTrustTest, ImportedTrustGoesOnTopOfTheSystemRoots) {
  // This is the baseline: before any import only the peer signed by "sys" is accepted. The later
  // checks repeat it with one change at a time.
  EXPECT_EQ(trusted(system_roots()), std::make_pair(true, false));
  testing::write_text(user.shared_bundle(), base::testing::read_text(*dir / "corp-ca.pem"));

  // The loader adds the roots to the configuration it returns and selects nothing for the process,
  // so at this point only clients built from load.builder accept both peers.
  auto load = load_ca_bundle_for_client(system_roots(), own_candidates());
  EXPECT_EQ(load.ca_bundle_path, user.shared_bundle().string());
  EXPECT_EQ(trusted(load.builder), std::make_pair(true, true));

  LogCapture quiet;
  std::vector<std::string> errors;
  // Unlike the loader, this changes the whole process: a configuration that names only the "sys"
  // roots now accepts "corp" too. The destructor of IsolatedUser clears the selection again, so
  // that it does not reach later tests.
  select_startup_ca_bundle(own_candidates(), errors, false);
  EXPECT_EQ(env("SSL_CERT_FILE"), user.shared_bundle().string());
  // Every client made from now on trusts it, however it is made.
  EXPECT_EQ(trusted(system_roots()), std::make_pair(true, true));
  base::HttpClientConfig pinned = system_roots();
  // A client limited to its extra roots does not take up the start-up bundle. It accepts "sys"
  // through its pinned certificate and still refuses "corp", although the process now trusts it.
  pinned.only_extra_roots = true;
  pinned.extra_root_pems = {base::testing::read_text(*dir / "sys-ca.pem")};
  EXPECT_EQ(trusted(pinned), std::make_pair(true, false));
  auto config = system_roots();
  add_startup_ca_roots(config);
  EXPECT_EQ(config.extra_root_pems.size(), 1u);

  // A client that trusts the start-up bundle's file as its default roots gets nothing twice.
  base::HttpClientConfig same;
  // The comparison is with the file that the start-up bundle came from. The configuration above
  // names another file as its default roots, so there the bundle was added.
  same.default_roots_file = user.shared_bundle();
  add_startup_ca_roots(same);
  EXPECT_THAT(same.extra_root_pems, IsEmpty());
}

// ---- the installed bundle ----

TEST(TrustedCaMetadata, IsWrittenAndReadInItsFixedForm) {
  using namespace std::chrono;
  ValidatedCaBundle bundle{"pem", 3, "AB:CD", std::nullopt};
  auto at = sys_days{year{2026} / 3 / 1} + hours{9} + minutes{30};
  // The name is the last part of the path, also after a trailing slash. The root folder has none
  // and \xff is not valid UTF-8, so both get the fallback name. The fraction has no digits for
  // whole seconds, three for 120 ms (.120) and six for 1 µs (.000001).
  struct Case {
    fs::path source;
    system_clock::time_point when;
    const char* name;
    const char* imported_at;
  } cases[] = {
      {"/home/u/corp-ca.pem", at, "corp-ca.pem", "2026-03-01T09:30:00+00:00"},
      {"/home/u/dir/", at + milliseconds{120}, "dir", "2026-03-01T09:30:00.120+00:00"},
      {"/", at + microseconds{1}, "certificato-ca", "2026-03-01T09:30:00.000001+00:00"},
      {"/home/u/\xff.pem", at, "certificato-ca", "2026-03-01T09:30:00+00:00"},
  };
  for (const auto& c : cases) {
    auto m = make_trusted_ca_metadata(c.source, bundle, c.when);
    EXPECT_EQ(m.source_file_name, c.name);
    EXPECT_EQ(m.imported_at, c.imported_at);
  }
  auto m = make_trusted_ca_metadata("/a/ca.pem", bundle, at);
  std::string text = to_json_text(m);
  // The whole text is pinned: key order, two-space indentation and no newline at the end.
  EXPECT_EQ(text,
            "{\n  \"sourceFileName\": \"ca.pem\",\n  \"certificateCount\": 3,\n  \"sha256\": "
            "\"AB:CD\",\n  \"importedAt\": \"2026-03-01T09:30:00+00:00\"\n}");
  EXPECT_EQ(parse_trusted_ca_metadata(text), m);
  // Reading is more lenient than writing: the keys may come in any order, and the unknown key "x"
  // is ignored.
  EXPECT_EQ(parse_trusted_ca_metadata(R"({"importedAt":"t","sha256":"s","x":1,)"
                                      R"("certificateCount":1,"sourceFileName":"n"})"),
            (TrustedCaMetadata{"n", 1, "s", "t"}));
  // In turn: a missing importedAt, a negative count, a repeated key and text that is not JSON.
  // Each is rejected as a whole, with no partly filled result.
  for (const char* bad :
       {R"({"sourceFileName":"n","certificateCount":1,"sha256":"s"})",
        R"({"sourceFileName":"n","certificateCount":-1,"sha256":"s","importedAt":"t"})",
        R"({"sourceFileName":"n","sourceFileName":"m","certificateCount":1,)"
        R"("sha256":"s","importedAt":"t"})",
        "not json"}) {
    EXPECT_EQ(parse_trusted_ca_metadata(bad), std::nullopt) << bad;
  }
}

class InstalledCaTest : public ::testing::Test {
 protected:
  fs::path settings() const { return user.settings(kCaApp); }
  fs::path shared() const { return user.shared_bundle(); }
  // The metadata lies in the settings folder, apart from the bundle, so either file can be present
  // without the other.
  void write_metadata(std::string_view text) const {
    testing::write_text(settings() / "trusted-ca.json", text);
  }
  // value() throws when reading fails, so the test of an unreadable bundle calls the function
  // directly.
  TrustedCaStatus status() const { return read_installed_trusted_ca(settings(), shared()).value(); }

  IsolatedUser user;
};

TEST_F(InstalledCaTest, NothingInstalledIsValidAndEmpty) {
  // Metadata left behind without a bundle must not show: every field below stays null or zero in
  // spite of it.
  write_metadata(to_json_text(TrustedCaMetadata{"ca.pem", 1, "AB", "t"}));
  EXPECT_EQ(to_json_text(status()),
            R"({"installed":false,"valid":true,"active":false,"restartRequired":false,)"
            R"("path":null,"sourceFileName":null,"certificateCount":0,"sha256":null,)"
            R"("importedAt":null,"validationError":null,"chainWarning":null})");
}

TEST_F(InstalledCaTest, ValidBundleIsActiveOnlyWhenSelectedByItsExactPath) {
  testing::write_text(shared(), fixture("inter.pem"));
  // The count 9 and fingerprint "OLD" are wrong on purpose. The status must take both from the
  // bundle itself, giving 1 and the real fingerprint, and only the file name and import time from
  // the metadata.
  write_metadata(
      to_json_text(TrustedCaMetadata{"corp.pem", 9, "OLD", "2026-03-01T09:30:00+00:00"}));
  auto s = status();
  // The fixtures are generated by a script, so the expected fingerprint comes from the validator
  // and is not written out here.
  auto validated = validate_ca_bundle_file(fixture("inter.pem")).value();
  EXPECT_EQ(s, (TrustedCaStatus{true, true, false, true, shared().string(), "corp.pem", 1,
                                validated.sha256, "2026-03-01T09:30:00+00:00", std::nullopt,
                                validated.chain_warning}));
  EXPECT_TRUE(s.chain_warning.has_value());
  {
    // Once SSL_CERT_FILE holds the bundle's path, active and restart_required swap: a valid bundle
    // that is not selected needs a restart.
    ScopedEnv selected("SSL_CERT_FILE", shared().string());
    EXPECT_TRUE(status().active);
    EXPECT_FALSE(status().restart_required);
  }
  // The path now ends in ".peM". A comparison that ignored case would wrongly call the bundle
  // active.
  std::string other_case = shared().string();
  other_case.back() = 'M';
  ScopedEnv other("SSL_CERT_FILE", other_case);
  EXPECT_FALSE(status().active);
  EXPECT_TRUE(status().restart_required);

  // Metadata without importedAt is no metadata; the bundle still speaks for itself.
  write_metadata(R"({"sourceFileName":"corp.pem","certificateCount":1,"sha256":"OLD"})");
  // The source file name is present in this metadata but is dropped as well, because the record
  // counts only when complete. The fingerprint and count come from the bundle and remain.
  s = status();
  EXPECT_EQ(s.source_file_name, std::nullopt);
  EXPECT_EQ(s.imported_at, std::nullopt);
  EXPECT_EQ(s.sha256, validated.sha256);
  EXPECT_EQ(s.certificate_count, 1u);
}

TEST_F(InstalledCaTest, InvalidBundleShowsTheReasonAndTheStoredFingerprint) {
  testing::write_text(shared(), fixture("root.pem") + fixture("enc.key"));
  write_metadata(to_json_text(TrustedCaMetadata{"corp.pem", 1, "OLD", "t"}));
  ScopedEnv selected("SSL_CERT_FILE", shared().string());
  // The bundle is refused, so no certificate is counted and the stored "OLD" stands in for a
  // computed fingerprint. Although SSL_CERT_FILE names this very path, an invalid bundle is
  // neither active nor waiting for a restart.
  EXPECT_EQ(status(), (TrustedCaStatus{true, false, false, false, shared().string(), "corp.pem", 0,
                                       "OLD", "t",
                                       "Il file contiene una chiave privata. Seleziona solo "
                                       "certificati CA pubblici.",
                                       std::nullopt}));
}

TEST_F(InstalledCaTest, UnreadableBundleFailsTheStatus) {
  // A directory in the bundle's place cannot be read as a file. That is an error of the whole
  // call, whereas readable but unacceptable content gives a status with valid set to false.
  fs::create_directories(shared());
  auto r = read_installed_trusted_ca(settings(), shared());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Impossibile leggere il bundle CA installato: Is a directory (os error 21)");
}

TEST(ReplaceTrustedCaFile, ReplacesWholeOrLeavesThePreviousFile) {
  testing::TempDir dir;
  auto target = dir / "trusted-ca-bundle.pem";
  ASSERT_TRUE(replace_trusted_ca_file(target, "first\n"));
  // The first call creates the file and this one replaces it. The checks below expect only the
  // second text, access for the owner alone, and a single entry in the folder, hence no temporary
  // file.
  ASSERT_TRUE(replace_trusted_ca_file(target, "second\n"));
  EXPECT_EQ(testing::read_text(target), "second\n");
  EXPECT_EQ(fs::status(target).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(entries_in(dir.path()), 1u);

  // A rename that cannot replace the target leaves it as it was, and no temporary file.
  auto held = dir / "held";
  // A file cannot be renamed over a directory, so the replacement fails at its last step.
  testing::write_text(held / "inside", "kept");
  auto r = replace_trusted_ca_file(held, "new");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), StartsWith("Installazione del bundle CA non riuscita: "));
  EXPECT_EQ(testing::read_text(held / "inside"), "kept");
  // The two entries are the bundle written earlier and "held"; a third would be a temporary file
  // left by the failed attempt.
  EXPECT_EQ(entries_in(dir.path()), 2u);

  // The parent folder is not created on demand: the caller must make it first or gets this error.
  r = replace_trusted_ca_file(dir / "missing" / "x.pem", "new");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "Installazione del bundle CA non riuscita: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace orvik::trust
