/*
 * Runs the vault commands against real files in a scratch tree and compares each answer as text:
 * the JSON result, or "error: " and the message. The tests share one VaultRoots per fixture, which
 * remembers the folders taken by prepare, so a command may depend on an earlier one. Two separate
 * limits are checked: a path must resolve into a vault folder, and append, touch and clear must
 * also find the file listed as the vault's own, of the right kind. After a refusal the tests read
 * the disk again, to show that nothing was changed.
 */
#include "recordings/recording_vault_commands.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "base/json.hpp"
#include "base/json_reader.hpp"
#include "recordings/recording_vault.hpp"
#include "recordings/recording_vault_bytes.hpp"
#include "recordings/recording_vault_scope.hpp"
#include "vault_fixture.hpp"

namespace orvik::recordings {
namespace {

using testing::read_bytes;
using testing::VaultTest;
using testing::write_bytes;
namespace fs = std::filesystem;

using testing::answer;
using testing::text_of;

// Stands in for the asset scope and keeps the files it was asked to admit, so a test can compare
// the exact set. With `refuse` on it fails before inserting, and `allowed` stays as it was.
class FakeAssetScope : public AssetScope {
 public:
  tl::expected<void, std::string> allow_file(const fs::path& file) override {
    if (refuse) return tl::unexpected(std::string("asset scope refused"));
    allowed.insert(file);
    return {};
  }
  bool refuse = false;
  std::set<fs::path> allowed;
};

class CommandsTest : public VaultTest {
 protected:
  // The default vault folder exists before each test body, which can therefore write files into it
  // without calling prepare.
  void SetUp() override {
    VaultTest::SetUp();
    fs::create_directories(vault_);
  }
  // Kept for the whole test: a folder taken by prepare is accepted by the later commands that get
  // the same object.
  VaultRoots roots_;
};

TEST_F(CommandsTest, PrepareTakesTheRequestedFolderOrFallsBack) {
  // Builds the expected answer. The doubled braces are fmt's escape for the literal braces of the
  // JSON object.
  const auto location = [&](const fs::path& dir, bool writable, bool fell_back) {
    return fmt::format(R"({{"dir":{},"writable":{},"fell_back":{}}})", text_of(dir), writable,
                       fell_back);
  };
  EXPECT_EQ(answer(recording_vault_prepare(roots_, std::nullopt)), location(vault_, true, false));
  // A request made of blanks, here with the ideographic space U+3000, counts as no request. The
  // default folder is then the regular answer, so fell_back is false.
  EXPECT_EQ(answer(recording_vault_prepare(roots_, " \t\u3000")), location(vault_, true, false));

  fs::create_directory(root_ / "custom");
  fs::create_directory_symlink(root_ / "custom", root_ / "custom-link");
  // Three things at once: leading spaces are dropped, the missing `recs` is made, and the answer
  // names the real folder `custom/recs`, not the link it was asked through.
  EXPECT_EQ(answer(recording_vault_prepare(roots_, "  " + (root_ / "custom-link/recs").string())),
            location(root_ / "custom/recs", true, false));
  // The folder taken is a vault from now on.
  EXPECT_EQ(answer(recording_vault_append(roots_, (root_ / "custom/recs/a.webm").string(), "ab")),
            "2");

  // No folder can be made below a regular file, so this request fails and the default is answered
  // with fell_back true.
  write_bytes(root_ / "file", "x");
  EXPECT_EQ(answer(recording_vault_prepare(roots_, (root_ / "file/sub").string())),
            location(vault_, true, true));

  // The default folder cannot be made: the command fails.
  fs::remove_all(home_ / "Documents/Zandrel");
  // A regular file now stands where a parent of the default folder should be. There is nothing
  // further to fall back to, and the system's reason (ENOTDIR, 20) reaches the caller.
  write_bytes(home_ / "Documents/Zandrel", "in the way");
  EXPECT_EQ(answer(recording_vault_prepare(roots_, std::nullopt)),
            "error: Cannot create " + vault_.string() + ": Not a directory (os error 20)");
}

// With HOME set to a link, default_dir keeps the link in its answer while prepare answers the
// resolved folder. Text from the two can therefore differ for the same place.
TEST_F(CommandsTest, DefaultDirIsAnsweredAsBuilt) {
  fs::create_directory_symlink(home_, root_ / "home-link");
  env_.set("HOME", (root_ / "home-link").string());
  EXPECT_EQ(answer(recording_vault_default_dir()),
            text_of(root_ / "home-link/Documents/Zandrel/Registrazioni"));
  auto prepared = recording_vault_prepare(roots_, std::nullopt);
  ASSERT_TRUE(prepared);
  EXPECT_EQ((*prepared)["dir"], vault_.string());
}

TEST_F(CommandsTest, CreateFileMakesANewEmptyFileAndRefusesTakenNames) {
  // Only the last part of the name counts: "a/b/take.webm" becomes take.webm directly in `new`,
  // which did not exist and is made on the way.
  EXPECT_EQ(answer(recording_vault_create_file(roots_, (vault_ / "new").string(), "a/b/take.webm")),
            text_of(vault_ / "new/take.webm"));
  EXPECT_EQ(fs::file_size(vault_ / "new/take.webm"), 0u);

  write_bytes(vault_ / "rec.webm", "recorded");
  EXPECT_EQ(
      answer(recording_vault_create_file(roots_, vault_.string(), "rec.webm")),
      "error: Cannot create recording file: " + (vault_ / "rec.webm").string() + " already exists");
  EXPECT_EQ(read_bytes(vault_ / "rec.webm"), "recorded");

  // The name is checked before the folder is made, so a refused name leaves no empty `never`
  // behind.
  EXPECT_EQ(answer(recording_vault_create_file(roots_, (vault_ / "never").string(), "")),
            "error: Invalid recording file name: ");
  EXPECT_EQ(answer(recording_vault_create_file(roots_, (vault_ / "never").string(), "..")),
            "error: Invalid recording file name: ..");
  EXPECT_FALSE(fs::exists(vault_ / "never"));
}

TEST_F(CommandsTest, AppendReadsBytesFromTheArgumentTextAndAnswersTheSize) {
  const std::string file = (vault_ / "rec.webm").string();
  // 104 and 105 are "h" and "i". The answers are the file's size after each append, not the bytes
  // added: 2, then 3 with "!", and still 3 after an empty chunk.
  auto chunk = read_byte_array("[104,105]");
  ASSERT_TRUE(chunk);
  EXPECT_EQ(answer(recording_vault_append(roots_, file, *chunk)), "2");
  EXPECT_EQ(answer(recording_vault_append(roots_, file, "!")), "3");
  EXPECT_EQ(answer(recording_vault_append(roots_, file, "")), "3");
  EXPECT_EQ(read_bytes(file), "hi!");
  EXPECT_EQ(answer(recording_vault_file_size(roots_, file)), "3");
  // A missing file is answered as size 0, not as an error.
  EXPECT_EQ(answer(recording_vault_file_size(roots_, (vault_ / "missing").string())), "0");
}

TEST_F(CommandsTest, ClaimCommands) {
  const std::string lock = (vault_ / "rec.lock").string();
  // A null here means there is no claim; from touch and clear below, null is the plain answer for
  // success.
  EXPECT_EQ(answer(recording_vault_lock_age_ms(roots_, lock)), "null");
  EXPECT_EQ(answer(recording_vault_touch_lock(roots_, lock)), "null");
  EXPECT_EQ(read_bytes(lock), "1");
  auto age = recording_vault_lock_age_ms(roots_, lock);
  ASSERT_TRUE(age && age->is_number_unsigned()) << answer(age);
  // The claim was written a moment ago. A minute leaves room for a slow machine and still catches
  // an age in the wrong unit or counted from the wrong start.
  EXPECT_LT(age->get<std::uint64_t>(), 60'000u);
  EXPECT_EQ(answer(recording_vault_clear_lock(roots_, lock)), "null");
  // Clearing a claim that is already gone succeeds, so the command can be repeated.
  EXPECT_EQ(answer(recording_vault_clear_lock(roots_, lock)), "null");
  EXPECT_FALSE(fs::exists(lock));
  // Unlike create_file, touch does not make missing folders.
  EXPECT_EQ(answer(recording_vault_touch_lock(roots_, (vault_ / "missing/rec.lock").string())),
            "error: Cannot write claim: No such file or directory (os error 2)");
}

// Within a vault folder, append, touch and clear act on the files the vault made (recording
// files for append, claims for touch and clear) and on missing files, which they make: any other
// file is refused and left as it is.
TEST_F(CommandsTest, OnlyFilesTheVaultMadeAreWrittenOrCleared) {
  const auto refused = [](std::string_view action, const fs::path& path) {
    return fmt::format("error: Refusing to {} a file the vault did not create: {}", action,
                       path.string());
  };
  write_bytes(vault_ / "notes.txt", "keepX");
  write_bytes(vault_ / "take.webm", "mine");
  // The link's target is inside the vault, so the refusal below is about who made the file and not
  // about where it lies.
  fs::create_symlink(vault_ / "notes.txt", vault_ / "link.webm");
  // take.webm has a recording's extension but was written straight to the disk. Only files listed
  // by the vault pass, whatever their names.
  for (const auto& name : {"notes.txt", "take.webm", "link.webm"}) {
    const fs::path path = vault_ / name;
    EXPECT_EQ(answer(recording_vault_append(roots_, path.string(), "evil")),
              refused("write", path));
    EXPECT_EQ(answer(recording_vault_touch_lock(roots_, path.string())), refused("write", path));
    EXPECT_EQ(answer(recording_vault_clear_lock(roots_, path.string())), refused("delete", path));
  }
  EXPECT_EQ(read_bytes(vault_ / "notes.txt"), "keepX");
  EXPECT_EQ(read_bytes(vault_ / "take.webm"), "mine");
  EXPECT_TRUE(fs::is_symlink(vault_ / "link.webm"));

  // A recording is no claim and a claim no recording.
  const fs::path rec = vault_ / "rec.webm";
  const fs::path claim = vault_ / "rec.lock";
  // create_file and the first touch are what enter these two names in the list, each under its own
  // kind. The cross checks below rely on both.
  ASSERT_EQ(answer(recording_vault_create_file(roots_, vault_.string(), "rec.webm")), text_of(rec));
  EXPECT_EQ(answer(recording_vault_append(roots_, rec.string(), "audio")), "5");
  EXPECT_EQ(answer(recording_vault_touch_lock(roots_, claim.string())), "null");
  EXPECT_EQ(answer(recording_vault_touch_lock(roots_, rec.string())), refused("write", rec));
  EXPECT_EQ(answer(recording_vault_clear_lock(roots_, rec.string())), refused("delete", rec));
  EXPECT_EQ(answer(recording_vault_append(roots_, claim.string(), "x")), refused("write", claim));
  EXPECT_EQ(read_bytes(rec), "audio");
  EXPECT_EQ(read_bytes(claim), "1");

  // The vault's own list is none of its recordings or claims, whatever the page calls it.
  const fs::path list = vault_ / ".zl-vault-files";
  ASSERT_TRUE(fs::exists(list));
  // Kept to compare after the attempts below, which have to leave the list byte for byte the same.
  const std::string listed = read_bytes(list);
  EXPECT_EQ(answer(recording_vault_append(roots_, list.string(), "x")), refused("write", list));
  EXPECT_EQ(answer(recording_vault_touch_lock(roots_, list.string())), refused("write", list));
  EXPECT_EQ(answer(recording_vault_clear_lock(roots_, list.string())), refused("delete", list));
  // The name is judged by its last part, so a folder in front does not hide it.
  EXPECT_EQ(
      answer(recording_vault_create_file(roots_, (vault_ / "sub").string(), "x/.zl-vault-files")),
      "error: Invalid recording file name: x/.zl-vault-files");
  // A missing file is normally made by append, so this refusal comes from the name alone, and even
  // an empty chunk must not create it.
  EXPECT_EQ(answer(recording_vault_append(roots_, (vault_ / "sub/.zl-vault-files").string(), "")),
            refused("write", vault_ / "sub/.zl-vault-files"));
  EXPECT_FALSE(fs::exists(vault_ / "sub/.zl-vault-files"));
  // Nor is it a manifest to write or a file to delete, which would let the page name any file
  // as the vault's own.
  EXPECT_EQ(answer(recording_vault_write_manifest(roots_, list.string(),
                                                  R"({"recordings":["notes.txt"],"claims":[]})")),
            "error: Refusing to write outside the vault: " + list.string());
  auto targets = VaultDelete::from_json(
      *base::json::parse(fmt::format(R"({{"manifest_path":{}}})", text_of(list))));
  ASSERT_TRUE(targets);
  EXPECT_EQ(answer(recording_vault_delete(roots_, vault_.string(), *targets)),
            "error: Refusing to delete outside the vault: " + list.string());
  EXPECT_EQ(read_bytes(list), listed);

  // The list is on disk: another process (new roots) still knows the vault's files, also by
  // another spelling of the folder.
  VaultRoots later;
  fs::create_directory_symlink(vault_, root_ / "alias");
  // The file held "audio", 5 bytes, so one more makes 6. The alias leads to the same folder and so
  // to the same list.
  EXPECT_EQ(answer(recording_vault_append(later, (root_ / "alias/rec.webm").string(), "!")), "6");
  EXPECT_EQ(answer(recording_vault_append(later, (vault_ / "notes.txt").string(), "!")),
            refused("write", vault_ / "notes.txt"));
  EXPECT_EQ(answer(recording_vault_clear_lock(later, claim.string())), "null");
  EXPECT_FALSE(fs::exists(claim));
  // Cleared, the name is free for a file of the user's, which is then the user's.
  write_bytes(claim, "user's");
  EXPECT_EQ(answer(recording_vault_touch_lock(later, claim.string())), refused("write", claim));
  EXPECT_EQ(read_bytes(claim), "user's");
  // What the list says counts, also when something else rewrote it.
  write_bytes(list, R"({"recordings":[],"claims":["rec.webm"]})");
  EXPECT_EQ(answer(recording_vault_append(later, rec.string(), "?")), refused("write", rec));
  EXPECT_EQ(answer(recording_vault_clear_lock(later, rec.string())), "null");
  EXPECT_FALSE(fs::exists(rec));
  // A pipe in the list's place answers at once, as a list that cannot be read.
  fs::remove(list);
  // Opening a pipe for reading normally waits for a writer, and none ever comes here: a plain open
  // would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(list.c_str(), 0600), 0);
  EXPECT_TRUE(answer(recording_vault_append(later, (vault_ / "take.webm").string(), "x"))
                  .starts_with("error: "));
  EXPECT_EQ(read_bytes(vault_ / "take.webm"), "mine");
}

// The root, the home folder and the folders above it are not taken as vaults: prepare falls
// back to the default folder, and the user's files there stay out of reach.
TEST_F(CommandsTest, PrepareDoesNotTakeTheRootOrTheHomeFolder) {
  const auto fell_back =
      fmt::format(R"({{"dir":{},"writable":true,"fell_back":true}})", text_of(vault_));
  write_bytes(home_ / ".bashrc", "original");
  fs::create_directory_symlink(home_, root_ / "home-link");
  // The same few folders in several spellings. The last one climbs from Documents through the home
  // folder to the one above it, so the check has to work on the resolved path.
  for (const fs::path& dir :
       {fs::path("/"), home_, root_ / "home-link", root_, home_ / "Documents" / ".." / ".."}) {
    EXPECT_EQ(answer(recording_vault_prepare(roots_, dir.string())), fell_back) << dir;
  }
  // The prepare calls above must not have widened the vault as a side effect. The message repeats
  // the path as it was given, link included.
  for (const fs::path& path : {home_ / ".bashrc", root_ / "home-link/.bashrc"}) {
    EXPECT_EQ(answer(recording_vault_append(roots_, path.string(), "evil")),
              "error: Refusing to write outside the vault: " + path.string());
    EXPECT_EQ(answer(recording_vault_touch_lock(roots_, path.string())),
              "error: Refusing to write outside the vault: " + path.string());
  }
  EXPECT_EQ(read_bytes(home_ / ".bashrc"), "original");
  // A folder below the home folder is taken.
  EXPECT_EQ(
      answer(recording_vault_prepare(roots_, (home_ / "recs").string())),
      fmt::format(R"({{"dir":{},"writable":true,"fell_back":false}})", text_of(home_ / "recs")));
}

// Written as b then a, listed as a then b: the order comes from the paths. The text is handed back
// as a string without being parsed, so "not json" is listed like the rest.
TEST_F(CommandsTest, ManifestsAreWrittenAndListedInTheirKeyOrder) {
  const std::string dir = vault_.string();
  EXPECT_EQ(answer(recording_vault_write_manifest(roots_, dir + "/b.json", "{\"id\":\"b\"}")),
            "null");
  EXPECT_EQ(answer(recording_vault_write_manifest(roots_, dir + "/a.json", "not json")), "null");
  EXPECT_EQ(answer(recording_vault_list_manifests(roots_, dir)),
            fmt::format(R"([{{"manifest_path":{},"json":"not json"}},)"
                        R"({{"manifest_path":{},"json":"{{\"id\":\"b\"}}"}}])",
                        text_of(vault_ / "a.json"), text_of(vault_ / "b.json")));
  // A folder that does not exist yet lists as empty; only a folder that exists but cannot be read
  // is an error.
  EXPECT_EQ(answer(recording_vault_list_manifests(roots_, (vault_ / "missing").string())), "[]");
  // "/" lies outside the vault too, but the missing parent is reported first.
  EXPECT_EQ(answer(recording_vault_write_manifest(roots_, "/", "{}")),
            "error: Manifest has no parent directory: /");
}

// A manifest path that names a folder would put the page's text beside that folder, as
// <folder>.json.tmp: the vault itself given with a "/" left Registrazioni.json.tmp in Zandrel.
TEST_F(CommandsTest, AManifestPathNamingAFolderIsRefused) {
  fs::create_directories(vault_ / "take");
  // These are folders by spelling alone. rec.json does not exist, so the trailing slash is enough
  // for a refusal, without a look at the disk; the check after the loop covers a real folder with
  // a plain name.
  const std::string folders[] = {vault_.string() + "/", (vault_ / "rec.json").string() + "/",
                                 (vault_ / "take/.").string(), (vault_ / "take/..").string()};
  for (const auto& path : folders) {
    EXPECT_EQ(answer(recording_vault_write_manifest(roots_, path, "{}")),
              "error: Manifest path names a folder: " + path);
  }
  EXPECT_EQ(answer(recording_vault_write_manifest(roots_, (vault_ / "take").string(), "{}")),
            "error: Manifest path names a folder: " + (vault_ / "take").string());
  std::set<fs::path> left;
  // The parent is scanned as well, since a temporary file for the vault's own path would land
  // beside the vault, not in it. The two folders themselves are all that may turn up.
  for (const auto& root : {vault_.parent_path(), vault_, vault_ / "take"}) {
    for (const auto& entry : fs::directory_iterator(root)) left.insert(entry.path());
  }
  EXPECT_EQ(left, (std::set<fs::path>{vault_, vault_ / "take"}));
}

// Every path a command takes must resolve into a vault folder: outside paths, paths that
// climb out with "..", and links inside the vault that lead out are all refused before any
// file is touched.
TEST_F(CommandsTest, PathsOutsideTheVaultAreRefused) {
  write_bytes(outside_ / "id_rsa", "secret");
  write_bytes(outside_ / ".bashrc", "original");
  fs::create_symlink(outside_ / ".bashrc", vault_ / "bashrc-link");
  fs::create_directory_symlink(outside_, vault_ / "out");
  // The target does not exist, so a check that only looks at existing files would miss it, and
  // writing through the link would create planted.json outside.
  fs::create_symlink(outside_ / "planted.json", vault_ / "dangling.json");

  // Four ways to the same file: directly, by "..", through a file link and through a folder link.
  // The four ".." climb from Registrazioni over Zandrel, Documents and home to the scratch root,
  // where `outside` lies.
  const std::string far[] = {
      (outside_ / ".bashrc").string(),
      (vault_ / ".." / ".." / ".." / ".." / "outside" / ".bashrc").string(),
      (vault_ / "bashrc-link").string(),
      (vault_ / "out" / ".bashrc").string(),
  };
  for (const auto& path : far) {
    EXPECT_EQ(answer(recording_vault_append(roots_, path, "evil")),
              "error: Refusing to write outside the vault: " + path);
    EXPECT_EQ(answer(recording_vault_touch_lock(roots_, path)),
              "error: Refusing to write outside the vault: " + path);
    EXPECT_EQ(answer(recording_vault_write_manifest(roots_, path, "evil")),
              "error: Refusing to write outside the vault: " + path);
    EXPECT_EQ(answer(recording_vault_clear_lock(roots_, path)),
              "error: Refusing to delete outside the vault: " + path);
    // The two queries do not refuse: they answer as they do for a missing file, so the caller
    // cannot tell whether something exists out there.
    EXPECT_EQ(answer(recording_vault_file_size(roots_, path)), "0");
    EXPECT_EQ(answer(recording_vault_lock_age_ms(roots_, path)), "null");
  }
  EXPECT_EQ(read_bytes(outside_ / ".bashrc"), "original");
  EXPECT_EQ(
      answer(recording_vault_write_manifest(roots_, (vault_ / "dangling.json").string(), "x")),
      "error: Refusing to write outside the vault: " + (vault_ / "dangling.json").string());
  EXPECT_FALSE(fs::exists(outside_ / "planted.json"));
  EXPECT_EQ(answer(recording_vault_create_file(roots_, outside_.string(), "rec.webm")),
            "error: Refusing to write outside the vault: " + outside_.string());
  EXPECT_EQ(answer(recording_vault_list_manifests(roots_, outside_.string())),
            "error: Refusing to read outside the vault: " + outside_.string());
  EXPECT_FALSE(fs::exists(outside_ / "rec.webm"));
  // A manifest is written by way of a .json.tmp file beside it, so a refusal must come before that
  // file is made.
  EXPECT_FALSE(fs::exists(outside_ / ".bashrc.json.tmp"));
}

class DeleteTest : public CommandsTest {
 protected:
  // Takes the targets as the JSON text a page would send and goes through from_json, so reading
  // the request is tested together with the deletion.
  VaultCommandResult delete_targets(const std::string& dir, std::string_view targets_json) {
    auto node = base::json::parse(targets_json);
    EXPECT_TRUE(node) << targets_json;
    auto targets = VaultDelete::from_json(*node);
    EXPECT_TRUE(targets) << targets.error();
    return recording_vault_delete(roots_, dir, *targets);
  }
  // Gives the path as a quoted JSON string, ready to be put into the targets text.
  std::string q(const fs::path& p) { return text_of(p); }
};

TEST_F(DeleteTest, RemovesTheRecordingsFilesInOrderAndSkipsWhatIsGone) {
  write_bytes(vault_ / "rec.json", "{}");
  write_bytes(vault_ / "rec.lock", "1");
  write_bytes(vault_ / "f1.jpg", "f");
  // No targets at all is a success, and a null path counts the same as a key left out.
  EXPECT_EQ(answer(delete_targets(vault_.string(), "{}")), "null");
  EXPECT_EQ(answer(delete_targets(vault_.string(), R"({"audio_path":null})")), "null");
  // gone.webm and f2.jpg do not exist and are passed over. The others were written straight to the
  // disk: unlike clear, delete does not ask for files from the vault's list.
  EXPECT_EQ(answer(delete_targets(
                vault_.string(),
                fmt::format(R"({{"audio_path":{},"manifest_path":{},"lock_path":{},)"
                            R"("frame_paths":[{},{}]}})",
                            q(vault_ / "gone.webm"), q(vault_ / "rec.json"), q(vault_ / "rec.lock"),
                            q(vault_ / "f1.jpg"), q(vault_ / "f2.jpg")))),
            "null");
  EXPECT_TRUE(fs::is_empty(vault_));
}

TEST_F(DeleteTest, AFileAlreadyGoneIsSkippedHoweverItIsSpelled) {
  fs::create_directory_symlink(vault_, root_ / "alias");
  // Puts the working directory back when the test ends, also when it ends early. The member is
  // initialised before the change below, so it holds the old folder.
  struct Cwd {
    fs::path saved = fs::current_path();
    ~Cwd() { fs::current_path(saved); }
  } cwd;
  fs::current_path(home_);
  const std::string spellings[] = {
      (vault_ / "gone.webm").string(),
      (root_ / "alias/gone.webm").string(),
      (vault_ / "./sub/../gone.webm").string(),
      "Documents/Zandrel/Registrazioni/gone.webm",
      (root_ / "alias/missing-folder/../gone.webm").string(),
  };
  for (const auto& dir : {vault_.string(), (root_ / "alias").string()}) {
    for (const auto& spelled : spellings) {
      EXPECT_EQ(answer(delete_targets(dir, fmt::format(R"({{"audio_path":{}}})", q(spelled)))),
                "null")
          << dir << " / " << spelled;
    }
  }
}

TEST_F(DeleteTest, RefusesTargetsOutsideTheVaultAndStopsThere) {
  write_bytes(vault_ / "first.webm", "1");
  write_bytes(vault_ / "third.webm", "3");
  write_bytes(outside_ / "keep.txt", "keep");
  fs::create_symlink(outside_ / "keep.txt", vault_ / "link.txt");
  const std::string outside_target = (outside_ / "keep.txt").string();
  // The array form gives the targets by position. They are handled in turn: first.webm is gone
  // before the second is refused, is not brought back, and third.webm is never reached.
  EXPECT_EQ(answer(delete_targets(vault_.string(),
                                  fmt::format(R"([{},{},{}])", q(vault_ / "first.webm"),
                                              q(outside_target), q(vault_ / "third.webm")))),
            "error: Refusing to delete outside the vault: " + outside_target);
  EXPECT_FALSE(fs::exists(vault_ / "first.webm"));
  EXPECT_TRUE(fs::exists(vault_ / "third.webm"));

  // The first two do not exist, yet they are refused and not skipped: the place is checked before
  // the file is looked for. The relative name is read from the working directory, which is not the
  // vault here.
  const std::string refused[] = {
      (vault_ / ".." / "outside-missing.webm").string(),
      "relative-missing.webm",
      (vault_ / "link.txt").string(),
      outside_target,
  };
  for (const auto& target : refused) {
    EXPECT_EQ(
        answer(delete_targets(vault_.string(), fmt::format(R"({{"lock_path":{}}})", q(target)))),
        "error: Refusing to delete outside the vault: " + target);
  }
  // A `dir` of the page's choosing does not widen the vault.
  EXPECT_EQ(answer(delete_targets("/", fmt::format(R"({{"lock_path":{}}})", q(outside_target)))),
            "error: Refusing to delete outside the vault: " + outside_target);
  EXPECT_EQ(read_bytes(outside_ / "keep.txt"), "keep");

  // A folder link that leads out and a link there that leads back: the whole path resolves
  // into the vault, but the entry that would be removed lies outside.
  fs::create_directory(outside_ / "dir");
  fs::create_directory_symlink(outside_ / "dir", vault_ / "sub");
  // sub/back.webm leads to outside/dir/back.webm, and that link points to third.webm in the vault.
  // Deleting removes the link and not its target, so it is the link's own folder that has to be
  // inside.
  fs::create_symlink(vault_ / "third.webm", outside_ / "dir" / "back.webm");
  const std::string round_trip = (vault_ / "sub" / "back.webm").string();
  EXPECT_EQ(
      answer(delete_targets(vault_.string(), fmt::format(R"({{"audio_path":{}}})", q(round_trip)))),
      "error: Refusing to delete outside the vault: " + round_trip);
  EXPECT_TRUE(fs::is_symlink(outside_ / "dir" / "back.webm"));

  // A folder under a recording's name is neither emptied nor removed; the system's refusal is
  // passed on with the path.
  fs::create_directory(vault_ / "folder.webm");
  EXPECT_EQ(answer(delete_targets(
                vault_.string(), fmt::format(R"({{"audio_path":{}}})", q(vault_ / "folder.webm")))),
            "error: Cannot delete " + (vault_ / "folder.webm").string() +
                ": Is a directory (os error 21)");
}

TEST_F(CommandsTest, PlaybackAdmitsExactlyTheCheckedFile) {
  write_bytes(vault_ / "rec.webm", "audio");
  // The stored path is a Windows one that means nothing here, and playback is still admitted for
  // the rec.webm in the vault.
  write_bytes(vault_ / "rec.json", R"({"audioPath":"C:\\old\\rec.webm"})");
  FakeAssetScope scope;
  EXPECT_EQ(answer(recording_vault_allow_playback(scope, roots_, (vault_ / "rec.json").string(),
                                                  (vault_ / "rec.webm").string())),
            text_of(vault_ / "rec.webm"));
  // Compared as a whole set, so admitting the manifest or the folder as well would fail the test.
  EXPECT_EQ(scope.allowed, (std::set<fs::path>{vault_ / "rec.webm"}));

  // The scope's own message comes back unchanged, and the command does not answer a path that was
  // not admitted.
  scope.refuse = true;
  EXPECT_EQ(answer(recording_vault_allow_playback(scope, roots_, (vault_ / "rec.json").string(),
                                                  (vault_ / "rec.webm").string())),
            "error: asset scope refused");
}

TEST_F(CommandsTest, PlaybackRefusesAManifestPlantedOutsideTheVault) {
  write_bytes(outside_ / "id_rsa", "secret");
  // The manifest names the very file that is asked for, and both lie in one folder. They match
  // each other, so their place outside the vault is the only ground for refusing.
  write_bytes(outside_ / "x.json", R"({"audioPath":"id_rsa"})");
  FakeAssetScope scope;
  EXPECT_EQ(answer(recording_vault_allow_playback(scope, roots_, (outside_ / "x.json").string(),
                                                  (outside_ / "id_rsa").string())),
            "error: File fuori dall\u2019archivio della registrazione");
  // The refusal comes before the scope is asked, so nothing was admitted even for a moment.
  EXPECT_TRUE(scope.allowed.empty());
}

}  // namespace
}  // namespace orvik::recordings
