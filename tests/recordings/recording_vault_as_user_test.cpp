// Read-only folders can only be shown by a user whom the permission bits bind, and CI runs as
// root: the parent test lays out the folders and runs the child test as another user (setpriv)
// in a copy of this binary.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/json_reader.hpp"
#include "recordings/recording_vault.hpp"
#include "recordings/recording_vault_commands.hpp"
#include "recordings/recording_vault_files.hpp"
#include "recordings/recording_vault_scope.hpp"
#include "vault_fixture.hpp"

// Handed to posix_spawnp, so the spawned process starts with this one's environment, including the
// root path set just before the call.
extern char** environ;

namespace orvik::recordings {
namespace {

using testing::answer;
using testing::read_bytes;
using testing::ScopedEnv;
using testing::text_of;
using testing::write_bytes;
namespace fs = std::filesystem;

// Set by the parent test and read by the child test. When it is unset, the child test knows it is
// part of an ordinary run and skips.
constexpr const char* kRootVariable = "ORVIK_VAULT_AS_USER_ROOT";
// Must stay equal to the --reuid and --regid numbers given to setpriv, or the folders would belong
// to someone other than the user the child runs as.
constexpr uid_t kUser = 65534;
const std::string kDenied = "Permission denied (os error 13)";

// Parent and child each build this from the same root, so they agree on each path without passing
// more than one. Members are initialised in declaration order and build on one another: root has
// to stay first, and home has to come before vault.
struct Layout {
  explicit Layout(fs::path r) : root(std::move(r)) {}
  fs::path root;
  fs::path home = root / "home";
  fs::path vault = home / "Documents/Zandrel/Registrazioni";
  fs::path read_only = vault / "ro";
  fs::path unlistable = vault / "nolist";
  fs::path home2 = root / "home2";
  fs::path vault2 = home2 / "Documents/Zandrel/Registrazioni";
};

// Runs argv to its end with both output streams in `log`. Answers the exit code, -1 if nothing
// could be started, or 128 plus the signal number: a child killed by SIGSEGV (11) gives 139.
int run_logged(const std::vector<std::string>& argv, const fs::path& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The file actions run in the order they are added: descriptor 1 becomes the log, then 2 is made
  // a copy of it. The other way round, stderr would go to the old stdout.
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args;
  // The pointers borrow from argv's strings, which outlive the spawn call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(VaultAsUser, ReadOnlyFoldersRefuseWritesWithTheSystemsReason) {
  auto made = base::make_private_temp_dir("orvik-vault-user-");
  ASSERT_TRUE(made) << made.error();
  const Layout l(fs::canonical(*made));
  const bool as_root = ::geteuid() == 0;
  // Also makes home and the vault above it; vault2 brings home2 in the same way.
  fs::create_directories(l.read_only);
  fs::create_directories(l.unlistable);
  fs::create_directories(l.vault2);
  write_bytes(l.read_only / "rec.webm", "recorded");
  write_bytes(l.read_only / "rec.lock", "1");
  // Made by the vault, so that clearing the claim reaches the system.
  ASSERT_TRUE(record_vault_file(l.read_only / "rec.lock", VaultFileKind::Claim));
  const fs::path binary = l.root / "test_recordings";
  // The copy lies under the root, which the next lines open with 0755, so the other user can reach
  // and run it wherever the build folder is.
  fs::copy_file("/proc/self/exe", binary);
  fs::permissions(binary, fs::perms(0755));
  fs::permissions(l.root, fs::perms(0755));
  if (as_root) {
    // Not recursive on purpose: the child can write in the vault itself, while `ro`, `nolist` and
    // home2 stay root's.
    for (const auto& p : {l.home, l.home / "Documents", l.home / "Documents/Zandrel", l.vault}) {
      ASSERT_EQ(::chown(p.c_str(), kUser, kUser), 0) << p;
    }
  }
  // The modes come after the files are in place, since without root this process could no longer
  // write there. 0311 lets a user pass through the folder but not list it, whether the owner bits
  // (3) or the others' bits (1) apply.
  fs::permissions(l.read_only, fs::perms(0555));
  fs::permissions(l.unlistable, fs::perms(0311));
  fs::permissions(l.vault2, fs::perms(0555));

  std::vector<std::string> argv;
  if (as_root) {
    argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  }
  argv.push_back(binary.string());
  argv.push_back("--gtest_filter=VaultAsUserChild.*");
  ScopedEnv env;
  env.set(kRootVariable, l.root.string());
  const fs::path log = l.root / "child.log";
  const int status = run_logged(argv, log);
  const std::string output = read_bytes(log);
  EXPECT_EQ(status, 0) << output;
  // A zero exit status is not enough: a skipped test or a filter that matches nothing exits with 0
  // as well.
  EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << output;

  // Without root, entries of a 0555 folder cannot be removed, so the modes are widened before the
  // clean-up.
  for (const auto& p : {l.read_only, l.unlistable, l.vault2}) fs::permissions(p, fs::perms(0755));
  std::error_code ec;
  fs::remove_all(l.root, ec);
}

TEST(VaultAsUserChild, SeesReadOnlyFolders) {
  const char* root = ::getenv(kRootVariable);
  if (root == nullptr) GTEST_SKIP() << "run by VaultAsUser as another user";
  // Root passes over permission bits, and each refusal below would turn into a success.
  ASSERT_NE(::geteuid(), 0u);
  const Layout l{fs::path(root)};
  ScopedEnv env;
  env.set("HOME", l.home.string());
  env.set("XDG_CONFIG_HOME", (l.root / "config").string());
  env.set("TMPDIR", (l.root / "tmp").string());
  VaultRoots roots;

  EXPECT_FALSE(probe_vault_writable(l.read_only));
  EXPECT_FALSE(fs::exists(l.read_only / ".zl-write-probe"));
  EXPECT_TRUE(probe_vault_writable(l.vault));
  EXPECT_EQ(answer(recording_vault_prepare(roots, l.read_only.string())),
            fmt::format(R"({{"dir":{},"writable":true,"fell_back":true}})", text_of(l.vault)));

  const std::string ro = l.read_only.string();
  EXPECT_EQ(answer(recording_vault_append(roots, ro + "/new.webm", "x")),
            "error: Cannot open recording file: " + kDenied);
  EXPECT_EQ(answer(recording_vault_create_file(roots, ro, "new.webm")),
            "error: Cannot create recording file: " + kDenied);
  EXPECT_EQ(answer(recording_vault_touch_lock(roots, ro + "/new.lock")),
            "error: Cannot write claim: " + kDenied);
  EXPECT_EQ(answer(recording_vault_write_manifest(roots, ro + "/rec.json", "{}")),
            "error: Cannot write manifest: " + kDenied);
  // The missing `sub` has to be made first, so the failure comes one step earlier than above and
  // has its own message.
  EXPECT_EQ(answer(recording_vault_write_manifest(roots, ro + "/sub/rec.json", "{}")),
            "error: Cannot create manifest directory: " + kDenied);
  EXPECT_EQ(answer(recording_vault_list_manifests(roots, l.unlistable.string())),
            "error: Cannot read vault: " + kDenied);
  // Removing a file needs write permission on its folder, not on the file.
  EXPECT_EQ(answer(recording_vault_clear_lock(roots, ro + "/rec.lock")),
            "error: Cannot clear claim: " + kDenied);
  auto targets = base::json::read_document<VaultDelete>(
      fmt::format(R"({{"audio_path":{}}})", text_of(l.read_only / "rec.webm")));
  ASSERT_TRUE(targets) << targets.error();
  EXPECT_EQ(answer(recording_vault_delete(roots, l.vault.string(), *targets)),
            "error: Cannot delete " + ro + "/rec.webm: " + kDenied);
  EXPECT_EQ(read_bytes(l.read_only / "rec.webm"), "recorded");
  EXPECT_FALSE(fs::exists(l.read_only / "new.webm"));

  // A default folder that exists but cannot be written is still answered, as not writable.
  env.set("HOME", l.home2.string());
  EXPECT_EQ(answer(recording_vault_prepare(roots, std::nullopt)),
            fmt::format(R"({{"dir":{},"writable":false,"fell_back":false}})", text_of(l.vault2)));
}

}  // namespace
}  // namespace orvik::recordings
