// The proxy-settings and trusted-CA command bodies: what they store and apply, what they answer,
// their refusals, and imports that run at the same time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <thread>

#include "base/proxy_env.hpp"
#include "platform/fake_secret_store.hpp"
#include "platform/fake_system_proxy_settings.hpp"
#include "trust/trust_commands.hpp"
#include "trust_test_support.hpp"

namespace orvik::trust {
namespace {

using testing::fixture;
using ::testing::HasSubstr;
using testing::IsolatedUser;
using testing::LogCapture;
using ::testing::Not;
using testing::ProxyStateGuard;
using testing::read_text;
using ::testing::StartsWith;
using testing::write_text;

constexpr std::string_view kCommandsApp = "com.zandrel.orvik";

class ProxyCommandsTest : public ::testing::Test {
 protected:
  IsolatedUser user;
  ProxyStateGuard guard;
  platform::FakeSystemProxySettings system{std::nullopt};
  platform::FakeSecretStore secrets;

  tl::expected<ProxySettingsStatus, std::string> set(std::string mode,
                                                     std::optional<std::string> url,
                                                     std::optional<std::string> no_proxy = {}) {
    return set_proxy_settings(kCommandsApp, mode, url, no_proxy, system, secrets);
  }
};

TEST_F(ProxyCommandsTest, RefusedChoicesChangeNothing) {
  struct Case {
    const char* mode;
    std::optional<std::string> url;
    const char* error;
  } cases[] = {
      {"Manual", "proxy.local:8080", "Modalità proxy sconosciuta: Manual"},
      {"manual", std::nullopt, "Inserisci l'indirizzo del proxy"},
      {"manual", "   ", "Inserisci l'indirizzo del proxy"},
      {"manual", "socks5://proxy.local:1080", "Il proxy deve usare http:// o https://"},
      {"manual", "http://", "Indirizzo del proxy non valido"},
  };
  const base::ProxyEnv before = base::proxy_env();
  for (const auto& c : cases) {
    EXPECT_EQ(set(c.mode, c.url).error(), c.error) << c.mode;
    EXPECT_FALSE(std::filesystem::exists(user.settings(kCommandsApp) / "proxy.json"));
    EXPECT_EQ(base::proxy_env(), before);
  }
}

TEST_F(ProxyCommandsTest, ManualDirectAndBackToSystem) {
  LogCapture log;
  auto manual = set("manual", "  proxy.local:3128/ ", "intranet.local");
  ASSERT_TRUE(manual) << manual.error();
  EXPECT_EQ(manual->url, "http://proxy.local:3128");
  EXPECT_EQ(manual->effective_http, "http://proxy.local:3128");
  EXPECT_EQ(manual->effective_https, "http://proxy.local:3128");
  EXPECT_EQ(manual->no_proxy, "intranet.local");
  EXPECT_EQ(manual->effective_no_proxy, "intranet.local,localhost,127.0.0.1,::1");
  EXPECT_THAT(read_text(user.settings(kCommandsApp) / "proxy.json"), HasSubstr("\"manual\""));

  auto direct = set("direct", "ignored:1", "ignored");
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->url, "");
  EXPECT_EQ(direct->no_proxy, "");
  EXPECT_EQ(direct->effective_http, std::nullopt);
  EXPECT_EQ(direct->effective_https, std::nullopt);
  EXPECT_EQ(direct->effective_no_proxy, "*");

  auto back = set("system", std::nullopt);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->mode, "system");
  EXPECT_EQ(back->effective_http, snapshot_inherited_proxy_env().http);
  EXPECT_TRUE(back->system_detection);

  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "native_http proxy updated mode=manual http=http://proxy.local:3128 "
            "no_proxy=intranet.local,localhost,127.0.0.1,::1");
  EXPECT_EQ(lines[1], "native_http proxy updated mode=direct http=none no_proxy=*");

  // A login is masked in the log line and its password kept out of the file.
  LogCapture masked;
  ASSERT_TRUE(set("manual", "http://jdoe:s3cret@proxy.local:8080"));
  EXPECT_THAT(masked.lines().at(0), HasSubstr("http=http://***@proxy.local:8080 "));
  EXPECT_THAT(read_text(user.settings(kCommandsApp) / "proxy.json"), Not(HasSubstr("s3cret")));
}

TEST_F(ProxyCommandsTest, GetAnswersTheStoredChoiceAndLeavesADamagedFileAlone) {
  write_text(user.settings(kCommandsApp) / "proxy.json", "{ not json");
  const ProxySettingsStatus status = get_proxy_settings(kCommandsApp, system, secrets);
  EXPECT_EQ(status.mode, "system");
  EXPECT_EQ(status.url, "");
  EXPECT_EQ(status.no_proxy, "");
  EXPECT_EQ(read_text(user.settings(kCommandsApp) / "proxy.json"), "{ not json");
}

class TrustedCaCommandsTest : public ::testing::Test {
 protected:
  std::filesystem::path settings() const { return user.settings(kCommandsApp); }
  IsolatedUser user;
};

TEST_F(TrustedCaCommandsTest, ImportInstallsTheNormalisedBundleAndItsRecord) {
  const auto der = user.dir() / "root.der";
  write_text(der, fixture("root.der"));
  LogCapture log;
  auto status = import_trusted_ca(settings(), der.string());
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->installed);
  EXPECT_TRUE(status->valid);
  EXPECT_FALSE(status->active);
  EXPECT_TRUE(status->restart_required);
  EXPECT_EQ(status->source_file_name, "root.der");
  EXPECT_EQ(status->certificate_count, 1u);
  const std::string installed = read_text(user.shared_bundle());
  EXPECT_THAT(installed, StartsWith("-----BEGIN CERTIFICATE-----\n"));
  EXPECT_EQ(status->sha256, validate_ca_bundle_file(installed)->sha256);
  auto record = parse_trusted_ca_metadata(read_text(settings() / "trusted-ca.json"));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->sha256, status->sha256);
  EXPECT_EQ(log.lines().at(0), "trusted_ca imported source=root.der certificates=1 sha256=" +
                                   *status->sha256 + " chain_warning=none");

  EXPECT_EQ(get_trusted_ca_status(settings()), status);
  ASSERT_TRUE(remove_trusted_ca(settings()));
  EXPECT_FALSE(get_trusted_ca_status(settings())->installed);
  EXPECT_FALSE(std::filesystem::exists(settings() / "trusted-ca.json"));
  // Removing what is not there is no failure.
  EXPECT_TRUE(remove_trusted_ca(settings()));
}

TEST_F(TrustedCaCommandsTest, RefusedFilesLeaveNothingBehind) {
  const auto big = user.dir() / "big.pem";
  const std::string root = fixture("root.pem");
  write_text(big, root + std::string(kMaxCaBundleBytes - root.size() + 1, '\n'));
  const auto exact = user.dir() / "exact.pem";
  write_text(exact, root + std::string(kMaxCaBundleBytes - root.size(), '\n'));
  const auto key = user.dir() / "key.pem";
  write_text(key, root + fixture("enc.key"));
  ::mkfifo((user.dir() / "fifo").c_str(), 0600);
  struct Case {
    std::string path, error;
  } cases[] = {
      {user.dir().path().string(), "Seleziona un file di certificato, non una cartella"},
      {(user.dir() / "fifo").string(), "Seleziona un file di certificato, non una cartella"},
      {big.string(), "Il bundle CA supera il limite di 2 MB"},
      {(user.dir() / "missing.pem").string(),
       "Impossibile leggere il file selezionato: No such file or directory (os error 2)"},
      {std::string("/etc/hostname\0.pem", 18),
       "Impossibile leggere il file selezionato: a path cannot contain a NUL character"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(import_trusted_ca(settings(), c.path).error(), c.error) << c.path;
    EXPECT_FALSE(std::filesystem::exists(user.shared_bundle()));
  }
  LogCapture log;
  EXPECT_TRUE(import_trusted_ca(settings(), exact.string()));
}

std::filesystem::perms mode_of(const std::filesystem::path& path) {
  return std::filesystem::status(path).permissions() & std::filesystem::perms::mask;
}

// The bundle and its record are private files in private folders, and an import that cannot
// write one of them leaves both as they were.
TEST_F(TrustedCaCommandsTest, FilesArePrivateAndAFailedImportChangesNothing) {
  using std::filesystem::perms;
  LogCapture log;
  const auto first = user.dir() / "first.pem";
  write_text(first, fixture("root.pem"));
  const auto second = user.dir() / "second.pem";
  write_text(second, fixture("root.pem") + fixture("leaf1.pem"));
  ASSERT_TRUE(import_trusted_ca(settings(), first.string()));
  const auto record = settings() / "trusted-ca.json";
  for (const auto& file : {user.shared_bundle(), record}) {
    EXPECT_EQ(mode_of(file), perms::owner_read | perms::owner_write) << file;
    EXPECT_EQ(mode_of(file.parent_path()), perms::owner_all) << file;
  }
  const std::string old_bundle = read_text(user.shared_bundle());
  const std::string old_record = read_text(record);

  // The file-size limit lets the small record through and stops the larger bundle part-way.
  struct rlimit saved {};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  auto* previous_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = old_bundle.size();
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto failed = import_trusted_ca(settings(), second.string());
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, previous_handler);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error(), HasSubstr("File too large"));
  EXPECT_EQ(read_text(user.shared_bundle()), old_bundle);
  EXPECT_EQ(read_text(record), old_record);

  // A record that cannot be replaced (a folder stands in its place): the bundle written before it
  // is put back.
  std::filesystem::remove(record);
  write_text(record / "inside", "kept");
  ASSERT_FALSE(import_trusted_ca(settings(), second.string()));
  EXPECT_EQ(read_text(user.shared_bundle()), old_bundle);
  EXPECT_EQ(read_text(record / "inside"), "kept");
  // Nothing was there before: nothing is left.
  std::filesystem::remove(user.shared_bundle());
  ASSERT_FALSE(import_trusted_ca(settings(), second.string()));
  EXPECT_FALSE(std::filesystem::exists(user.shared_bundle()));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(user.shared_bundle().parent_path()),
                          std::filesystem::directory_iterator()),
            0);
}

TEST_F(TrustedCaCommandsTest, ConcurrentImportsNeverPairOneRecordWithAnothersBundle) {
  LogCapture log;
  std::vector<std::filesystem::path> sources;
  for (int i = 1; i <= 5; ++i) {
    sources.push_back(user.dir() / fmt::format("leaf{}.pem", i));
    write_text(sources.back(), fixture("root.pem") + fixture(fmt::format("leaf{}.pem", i)));
  }
  for (int round = 0; round < 4; ++round) {
    std::vector<std::thread> threads;
    for (const auto& source : sources) {
      threads.emplace_back([&, source] { ASSERT_TRUE(import_trusted_ca(settings(), source)); });
    }
    for (auto& t : threads) t.join();
    auto record = parse_trusted_ca_metadata(read_text(settings() / "trusted-ca.json"));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->sha256, validate_ca_bundle_file(read_text(user.shared_bundle()))->sha256);
  }
}

}  // namespace
}  // namespace orvik::trust
