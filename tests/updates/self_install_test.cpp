// The program updating itself against the scripted update server (tests/peers/update_server.py):
// the new version installed beside the running one and started by the restart, the rollback to
// the kept version, failed installs that leave the running version whole, the download's stall
// and size limits, the https rule, and the update check through an imported CA.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "platform/installer.hpp"
#include "trust/trusted_ca.hpp"
#include "update_test_support.hpp"

namespace orvik::updates {
namespace {

using namespace testing;
using std::chrono::steady_clock;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::string_view kIdentifier = "com.example.orvik-test";

// Version 4.3.61 of the program installed by the installer, running from its folder.
fs::path install_running_version(const TempDir& dir, const fs::path& apps_root) {
  const fs::path file = dir / "running.tar.gz";
  spit(file, make_package(dir, "Orvik", "4.3.61"));
  base::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  auto installed = platform::install_package(
      apps_root, fd.get(), {std::string(kIdentifier), "Orvik", "example", "", "orvik"}, "4.3.61",
      {});
  // The helper returns a value, so it cannot use ASSERT; the exception fails the test with the
  // installer's text.
  if (!installed) throw std::runtime_error(installed.error().text);
  return installed->folder / "orvik";
}

// Empty when the path is not a link or cannot be read, so callers can compare without handling
// errors.
std::string link_of(const fs::path& link) {
  std::error_code ec;
  return fs::read_symlink(link, ec).string();
}

class SelfInstall : public ::testing::Test {
 protected:
  SelfInstall() : key(dir), tree(dir, key) {}

  // A program running the installed 4.3.61, updated from `endpoint`.
  std::unique_ptr<UpdateProgram> running_program(const std::string& endpoint,
                                                 Json download = nullptr) {
    // Set before the program is built, because the path goes into its InstallPlace and the tests
    // later run this same executable. Each call performs a fresh install under dir/apps.
    running = install_running_version(dir, dir / "apps");
    return std::make_unique<UpdateProgram>(
        loopback_updater({endpoint}, key.public_key(), std::move(download)),
        std::string(kIdentifier), "4.3.61", InstallPlace{dir / "apps", running});
  }

  TempDir dir;
  MinisignKey key;
  UpdateTree tree;
  fs::path running;
};

TEST_F(SelfInstall, NewVersionBesideTheRunningOneThenRollbackToTheKeptOne) {
  tree.publish("4.3.62", make_package(dir, "Orvik", "4.3.62"));
  // Published after the newer version and with --rollback, so rollback_to_version can ask for it
  // while install_update still offers 4.3.62.
  tree.publish("4.3.61", make_package(dir, "Orvik", "4.3.61"), {"--rollback"});
  auto program = running_program(tree.endpoint());
  const fs::path app = program->app_dir();
  const std::string running_folder = "versions/" + running.parent_path().filename().string();
  auto page = program->page();
  auto installed = page.invoke("install_update");
  ASSERT_TRUE(installed.ok) << installed.value;
  // The restart path goes through the current link, which the install has already switched to
  // 4.3.62, while running still names the file in the old version's folder.
  EXPECT_EQ(program->app().restart_program(), app / "current" / "orvik");
  EXPECT_EQ(run_output(app / "current" / "orvik"), "4.3.62\n");
  EXPECT_EQ(link_of(app / "previous"), running_folder);
  EXPECT_EQ(run_output(running), "4.3.61\n");
  EXPECT_EQ(platform::installed_apps(dir / "apps").at(0).version, "4.3.62");

  auto rolled_back = page.invoke("rollback_to_version", {{"version", "4.3.61"}});
  ASSERT_TRUE(rolled_back.ok) << rolled_back.value;
  EXPECT_EQ(run_output(app / "current" / "orvik"), "4.3.61\n");
  // The rollback is a full install of its own: current moves to a new 4.3.61 folder and previous
  // to the 4.3.62 it replaced, so the original 4.3.61 folder is kept because it is running.
  EXPECT_EQ(run_output(app / "previous" / "orvik"), "4.3.62\n");
  EXPECT_EQ(run_output(running), "4.3.61\n");
  EXPECT_EQ(version_folders(app).size(), 3u);  // the running one, 4.3.62 and 4.3.61 again
  EXPECT_EQ(platform::installed_apps(dir / "apps").at(0).version, "4.3.61");
}

TEST_F(SelfInstall, AFailedInstallLeavesTheRunningVersionWhole) {
  tree.publish("4.3.62", make_package(dir, "Other", "4.3.62"));
  std::string damaged = make_package(dir, "Orvik", "4.3.63");
  damaged.resize(damaged.size() / 2);
  tree.publish("4.3.63", damaged, {"--path", "damaged/update/linux/x86_64"});
  auto program = running_program(tree.endpoint());
  const fs::path app = program->app_dir();
  const std::string current = link_of(app / "current");
  const auto folders = version_folders(app);
  auto page = program->page();
  EXPECT_EQ(page.invoke("install_update").value,
            "Failed to install update: the package is not Orvik's: its folder is "
            "\"Other_4.3.62_x86_64\"");
  // A second program over the same install, differing in its endpoint, so both failures can be
  // checked against one set of folders.
  UpdateProgram damaged_program(loopback_updater({tree.endpoint("/damaged")}, key.public_key()),
                                std::string(kIdentifier), "4.3.61",
                                InstallPlace{dir / "apps", running});
  EXPECT_THAT(damaged_program.page().invoke("install_update").value.get<std::string>(),
              StartsWith("Failed to install update: the package is damaged: "));
  for (const UpdateProgram* p : {program.get(), &damaged_program}) {
    EXPECT_TRUE(p->app().restart_program().empty());
  }
  EXPECT_EQ(link_of(app / "current"), current);
  EXPECT_EQ(version_folders(app), folders);
  EXPECT_EQ(run_output(running), "4.3.61\n");
  EXPECT_EQ(platform::installed_apps(dir / "apps").at(0).version, "4.3.61");
}

// The process's resident peak since `reset_peak`, in bytes.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }
// VmHWM is the kernel's high-water mark of resident memory. The line reads like "VmHWM:  2048 kB":
// dropping six characters leaves the number, stoull skips the spaces before it and stops at the
// unit, and 2048 times 1024 gives 2097152 bytes. Returns 0 if the line is absent.
std::uint64_t resident_peak() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// Whether any descriptor of the process names a file under `folder` or a deleted file.
bool holds_a_file_under(const fs::path& folder) {
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd", ec)) {
    const std::string target = link_of(fd.path());
    // For an unlinked file that is still open, the kernel adds " (deleted)" to the link text.
    // Looking for it catches a download file that was removed but whose descriptor was left open,
    // wherever the file was.
    if (target.starts_with(folder.string()) || target.ends_with("(deleted)")) return true;
  }
  return false;
}

TEST_F(SelfInstall, StalledAndOversizedDownloadsEndWithTheirTexts) {
  const std::string package = make_package(dir, "Orvik", "4.3.62");
  // The same package is published under three prefixes and --url replaces its download address, so
  // the check succeeds in each case and the failure comes from the transfer.
  tree.publish("4.3.62", package,
               {"--path", "stalled/update/linux/x86_64", "--url",
                "{{base}}/stall/100/packages/Orvik_4.3.62_x86_64.tar.gz"});
  tree.publish("4.3.62", package,
               {"--path", "large/update/linux/x86_64", "--url", "{{base}}/zeros/5000000"});
  tree.publish("4.3.62", package,
               {"--path", "endless/update/linux/x86_64", "--url", "{{base}}/endless"});
  struct Case {
    std::string prefix;
    Json limits;
    std::string text;
  };
  // The large reply has 5000000 bytes against a limit of 1000000. The endless one never finishes
  // by itself, so the limit has to end it: 64 << 20 is 67108864, the number in the text.
  const Case cases[] = {
      {"/stalled", {{"stallTimeoutMs", 500}}, "the download stalled: nothing arrived for 500 ms"},
      {"/large", {{"maxBytes", 1000000}}, "the package is larger than the limit of 1000000 bytes"},
      {"/endless",
       {{"maxBytes", 64 << 20}},
       "the package is larger than the limit of 67108864 bytes"},
  };
  for (const Case& c : cases) {
    auto program = running_program(tree.endpoint(c.prefix), c.limits);
    // Taken after running_program, since that call installs 4.3.61 again and can change the
    // folders.
    const auto folders = version_folders(program->app_dir());
    // The peak never falls by itself, so it is reset for each case; otherwise an earlier, higher
    // peak would hide this download's memory use.
    reset_peak();
    // The baseline for the memory bound below. The endless case takes in 64 MiB before it stops,
    // so a download kept in memory would pass the 32 MiB allowed above this value.
    const std::uint64_t before = resident_peak();
    const auto started = steady_clock::now();
    EXPECT_EQ(program->page().invoke("install_update").value, "Failed to install update: " + c.text)
        << c.prefix;
    EXPECT_LT(steady_clock::now() - started, std::chrono::seconds(30)) << c.prefix;
    // Written to a file as it arrived, never held in memory.
    EXPECT_LT(resident_peak() - before, std::uint64_t{32} << 20) << c.prefix;
    std::error_code ec;
    EXPECT_TRUE(fs::is_empty(program->cache_dir(), ec) || !fs::exists(program->cache_dir()))
        << c.prefix;
    EXPECT_FALSE(holds_a_file_under(program->cache_dir())) << c.prefix;
    EXPECT_EQ(version_folders(program->app_dir()), folders) << c.prefix;
  }
}

TEST(HttpsUpdates, ImportedCaTrustedOtherCaRefusedPlainPackageRefused) {
  TempDir dir;
  MinisignKey key(dir);
  base::testing::make_test_ca(dir, "corp");
  base::testing::make_test_ca(dir, "other");
  UpdateTree corp(dir, key, base::testing::tls_args(dir, "corp"));
  UpdateTree other(dir, key, base::testing::tls_args(dir, "other"));
  const std::string package = make_package(dir, "Orvik", "4.3.62");
  corp.publish("4.3.62", package);
  other.publish("4.3.62", package);
  const std::string plain = "http://127.0.0.1:9/packages/Orvik_4.3.62_x86_64.tar.gz";
  corp.publish("4.3.62", package, {"--path", "plain/update/linux/x86_64", "--url", plain});
  auto updater = [&](const std::string& endpoint) {
    return Json{{"endpoints", {endpoint}}, {"pubkey", key.public_key()}};
  };
  UpdateProgram before(updater(corp.endpoint()));
  EXPECT_THAT(before.page().invoke("check_for_updates").value.get<std::string>(),
              StartsWith("Failed to check for updates: "));

  // The user imported the corporate CA; the start-up selects the bundle.
  test_support::ScopedEnv ssl("SSL_CERT_FILE", std::nullopt);
  // The chosen roots outlive this test's objects, so a guard clears them even when an ASSERT
  // leaves the test early; later tests would otherwise run with this CA selected.
  struct Forget {
    ~Forget() { (void)base::set_startup_roots(std::nullopt); }
  } forget;
  spit(dir / "imported.pem", slurp(dir / "corp-ca.pem"));
  std::vector<std::string> errors;
  // The same configuration failed above, so the selected bundle is what makes the next check
  // succeed.
  trust::select_startup_ca_bundle({dir / "imported.pem"}, errors, false);
  ASSERT_TRUE(errors.empty());
  UpdateProgram trusted(updater(corp.endpoint()));
  auto page = trusted.page();
  auto offer = page.invoke("check_for_updates");
  EXPECT_EQ(offer.value.at("version"), "4.3.62") << offer.value;
  auto installed = page.invoke("install_update");
  EXPECT_TRUE(installed.ok) << installed.value;
  EXPECT_EQ(run_output(trusted.app().restart_program()), "4.3.62\n");

  // Its updates are published with the same key and package; the difference is that the server's
  // certificate comes from a CA that was not imported.
  UpdateProgram untrusted(updater(other.endpoint()));
  auto refused = untrusted.page().invoke("check_for_updates").value.get<std::string>();
  EXPECT_THAT(refused, StartsWith("Failed to check for updates: "));
  EXPECT_THAT(refused, HasSubstr("certificate"));

  UpdateProgram downgraded(updater(corp.endpoint("/plain")));
  EXPECT_EQ(downgraded.page().invoke("check_for_updates").value,
            "Failed to check for updates: the update's package address is not https: " + plain);
  // install_update makes its own check first, so the refusal carries the check's wording and no
  // download begins.
  EXPECT_EQ(downgraded.page().invoke("install_update").value,
            "Failed to check for updates: the update's package address is not https: " + plain);
}

}  // namespace
}  // namespace orvik::updates
