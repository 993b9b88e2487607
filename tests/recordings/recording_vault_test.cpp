/*
 * Tests the vault's file work on real folders: choosing and preparing the folder, creating and
 * growing recordings, claims, listing and replacing manifests, and admitting a recording for
 * playback. Failures are compared with exact texts, so the wording and the system's error numbers
 * are part of what is kept. Listing and writing are tested together, since a listing also removes
 * the temporary that a killed write left. Playback takes a manifest and a file, and the file must
 * be one named there, in the manifest's own folder.
 */
#include "recordings/recording_vault.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

#include "../support/stale_temporary.hpp"
#include "base/json_reader.hpp"
#include "recordings/recording_vault_files.hpp"
#include "recordings/recording_vault_scope.hpp"
#include "vault_fixture.hpp"

namespace orvik::recordings {
namespace {

using testing::read_bytes;
using testing::VaultTest;
using testing::write_bytes;
namespace fs = std::filesystem;

// The first answers a file outside the manifest's folder, or outside the vaults when these are
// given; the second a file inside that the manifest does not name.
const std::string kOutsideRecording = "File fuori dall\u2019archivio della registrazione";
const std::string kNotThisRecording = "Il file non appartiene a questa registrazione";

// Each later step changes what the answer before rested on, and the next call sees it: nothing is
// remembered between calls.
TEST_F(VaultTest, DefaultFolderFallsBackFromDocumentsToHomeToTemp) {
  EXPECT_EQ(default_recordings_dir(), home_ / "Documents/Zandrel/Registrazioni");

  fs::create_directories(home_ / "Docs");
  write_bytes(root_ / "config/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n");
  EXPECT_EQ(default_recordings_dir(), home_ / "Docs/Zandrel/Registrazioni");

  fs::remove(root_ / "config/user-dirs.dirs");
  // Without the setting, `Documents` would be picked again, so it has to go too. `Docs` still
  // exists but no longer counts.
  fs::remove_all(home_ / "Documents");
  EXPECT_EQ(default_recordings_dir(), home_ / "Zandrel/Registrazioni");

  // HOME is set but names no folder, and that is enough to pass on to the temporary folder.
  env_.set("HOME", (root_ / "no-such-home").string());
  EXPECT_EQ(default_recordings_dir(), root_ / "tmp/Zandrel/Registrazioni");
  // Only built, never created.
  EXPECT_FALSE(fs::exists(root_ / "tmp/Zandrel"));
  EXPECT_FALSE(fs::exists(home_ / "Zandrel"));
}

TEST_F(VaultTest, EnsureCreatesParentsAndAnswersTheCanonicalForm) {
  fs::create_directory_symlink(home_ / "Documents", root_ / "docs-link");
  auto ready = ensure_vault_dir(root_ / "docs-link/a/b");
  ASSERT_TRUE(ready) << ready.error();
  EXPECT_EQ(*ready, home_ / "Documents/a/b");
  EXPECT_TRUE(fs::is_directory(home_ / "Documents/a/b"));
  EXPECT_EQ(ensure_vault_dir(home_ / "Documents/a/b"), home_ / "Documents/a/b");

  write_bytes(root_ / "file", "x");
  // A plain file can't be a parent; the message quotes the path asked for, not the part that
  // failed.
  auto below_file = ensure_vault_dir(root_ / "file/sub");
  ASSERT_FALSE(below_file);
  EXPECT_EQ(below_file.error(),
            "Cannot create " + (root_ / "file/sub").string() + ": Not a directory (os error 20)");
}

TEST_F(VaultTest, WriteProbeLeavesNothingBehind) {
  EXPECT_TRUE(probe_vault_writable(outside_));
  EXPECT_FALSE(fs::exists(outside_ / ".zl-write-probe"));
  EXPECT_FALSE(probe_vault_writable(root_ / "missing"));
}

TEST(RecordingFileName, LastComponentOrRefusal) {
  EXPECT_EQ(validate_recording_file_name("rec.webm"), "rec.webm");
  EXPECT_EQ(validate_recording_file_name("sub\\rec.webm"), "rec.webm");
  EXPECT_EQ(validate_recording_file_name("a/b/take.webm"), "take.webm");
  for (std::string_view bad : {"", ".", "..", "sub\\..", "sub/..", "/"}) {
    auto got = validate_recording_file_name(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error(), "Invalid recording file name: " + std::string(bad));
  }
}

TEST_F(VaultTest, CreatingAFileNeverTruncatesAnExistingRecording) {
  const fs::path rec = outside_ / "rec.webm";
  ASSERT_TRUE(create_recording_file(rec));
  EXPECT_EQ(fs::file_size(rec), 0u);
  write_bytes(rec, "captured audio");
  // Creation must fail when the file exists: opening it with truncation would lose the audio
  // already captured.
  auto again = create_recording_file(rec);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Cannot create recording file: " + rec.string() + " already exists");
  EXPECT_EQ(read_bytes(rec), "captured audio");
  EXPECT_EQ(create_recording_file(root_ / "missing/rec.webm").error(),
            "Cannot create recording file: No such file or directory (os error 2)");
}

TEST_F(VaultTest, AppendCreatesGrowsAndReportsTheWholeSize) {
  const fs::path rec = outside_ / "rec.webm";
  // An empty chunk still creates the file, and later adds nothing.
  EXPECT_EQ(append_recording_chunk(rec, ""), 0u);
  EXPECT_TRUE(fs::exists(rec));
  EXPECT_EQ(append_recording_chunk(rec, "abc"), 3u);
  // The length is passed because the literal starts with a zero byte, where std::string would
  // otherwise stop at length 0. Size: 3 + 2 = 5.
  EXPECT_EQ(append_recording_chunk(rec, std::string("\0\xFF", 2)), 5u);
  EXPECT_EQ(append_recording_chunk(rec, ""), 5u);
  EXPECT_EQ(read_bytes(rec), std::string("abc\0\xFF", 5));
  EXPECT_EQ(recording_file_size(rec), 5u);
  EXPECT_EQ(recording_file_size(outside_ / "missing"), 0u);
  EXPECT_EQ(append_recording_chunk(root_ / "missing/rec.webm", "x").error(),
            "Cannot open recording file: No such file or directory (os error 2)");
}

TEST_F(VaultTest, ClaimHoldsExactlyOneAndAgesFromItsLastWrite) {
  const fs::path claim = outside_ / "rec.lock";
  // Longer than the claim, so a write that did not cut the file would leave `1lder and longer
  // content`.
  write_bytes(claim, "older and longer content");
  ASSERT_TRUE(write_vault_claim(claim));
  EXPECT_EQ(read_bytes(claim), "1");

  struct stat st {};
  ASSERT_EQ(::stat(claim.c_str(), &st), 0);
  // The age is counted from the file's own time in the file system, with its nanoseconds, so the
  // expected values don't depend on when the test runs.
  const auto written = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  using std::chrono::microseconds;
  EXPECT_EQ(vault_claim_age_ms(claim, written), 0u);
  // 1234999 microseconds are 1234.999 milliseconds, cut down to 1234. One microsecond before the
  // write there is no age, instead of a negative or wrapped number.
  EXPECT_EQ(vault_claim_age_ms(claim, written + microseconds(1'234'999)), 1234u);
  EXPECT_EQ(vault_claim_age_ms(claim, written - microseconds(1)), std::nullopt);
  EXPECT_EQ(vault_claim_age_ms(outside_ / "missing.lock"), std::nullopt);

  EXPECT_EQ(write_vault_claim(root_ / "missing/rec.lock").error(),
            "Cannot write claim: No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(root_ / "missing"));
}

TEST_F(VaultTest, ClearingAClaimThatIsGoneSucceeds) {
  const fs::path claim = outside_ / "rec.lock";
  write_bytes(claim, "1");
  EXPECT_TRUE(clear_vault_claim(claim));
  EXPECT_FALSE(fs::exists(claim));
  EXPECT_TRUE(clear_vault_claim(claim));
  // Only absence is forgiven: a folder under the name can't be unlinked and is reported.
  fs::create_directory(outside_ / "dir.lock");
  EXPECT_EQ(clear_vault_claim(outside_ / "dir.lock").error(),
            "Cannot clear claim: Is a directory (os error 21)");
}

TEST_F(VaultTest, ListingTakesOnlyReadableUtf8JsonFilesSortedByPath) {
  EXPECT_TRUE(scan_vault_manifests(root_ / "missing")->empty());
  write_bytes(root_ / "plain-file", "x");
  EXPECT_TRUE(scan_vault_manifests(root_ / "plain-file")->empty());

  const fs::path dir = outside_;
  // Only `a.json` and `b.json` are listed. The text is not parsed, so broken JSON still counts.
  // `C.JSON` differs in case, `c.json.tmp` ends in another extension, `.json` is a name with no
  // extension, `d.json` holds a byte that is not UTF-8, and `e.json` is a folder that is not
  // entered. `b` is written before `a`, so the order of creation would be the wrong one.
  write_bytes(dir / "b.json", "{\"b\":1}");
  write_bytes(dir / "a.json", "not json at all");
  write_bytes(dir / "C.JSON", "{}");
  write_bytes(dir / "c.json.tmp", "{}");
  write_bytes(dir / ".json", "{}");
  write_bytes(dir / "d.json", "{\"bad\":\"\xFF\"}");
  fs::create_directory(dir / "e.json");
  write_bytes(dir / "e.json/inner.json", "{}");

  for (const auto& given : {dir.string(), dir.string() + "/"}) {
    auto listed = scan_vault_manifests(given);
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].manifest_path, (dir / "a.json").string());
    EXPECT_EQ((*listed)[0].json, "not json at all");
    EXPECT_EQ((*listed)[1].manifest_path, (dir / "b.json").string());
    EXPECT_EQ((*listed)[1].json, "{\"b\":1}");
  }
}

TEST(ManifestTempPath, ExtensionReplacedByJsonTmp) {
  // Only the last extension is replaced: `a.b.c` keeps `a.b`. The leading dot of `.hidden` starts
  // no extension, so the whole name stays.
  const struct {
    const char* manifest;
    const char* temp;
  } cases[] = {
      {"/v/rec.json", "/v/rec.json.tmp"},     {"/v/rec", "/v/rec.json.tmp"},
      {"/v/rec.manifest", "/v/rec.json.tmp"}, {"/v/a.b.c", "/v/a.b.json.tmp"},
      {"/v/.hidden", "/v/.hidden.json.tmp"},  {"rec.json", "rec.json.tmp"},
  };
  for (const auto& c : cases) EXPECT_EQ(manifest_temp_path(c.manifest), c.temp) << c.manifest;
}

TEST_F(VaultTest, ManifestIsReplacedInOneRename) {
  const fs::path manifest = outside_ / "new/deeper/rec.json";
  ASSERT_TRUE(write_manifest_atomically(manifest, "{\"v\":1}"));
  EXPECT_EQ(read_bytes(manifest), "{\"v\":1}");

  // A reader holding the old manifest keeps the old text whole: the new one is a new file.
  const int old_fd = ::open(manifest.c_str(), O_RDONLY);
  ASSERT_GE(old_fd, 0);
  // The leftover is longer than the new text, so its tail would show if the temporary were not
  // started afresh.
  write_bytes(outside_ / "new/deeper/rec.json.tmp", "stale leftover of a failed write");
  ASSERT_TRUE(write_manifest_atomically(manifest, "not { json, stored as given"));
  char buf[64] = {};
  // Had the write gone into the old file, this descriptor would read the new text.
  const ssize_t n = ::read(old_fd, buf, sizeof buf);
  ::close(old_fd);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), "{\"v\":1}");
  EXPECT_EQ(read_bytes(manifest), "not { json, stored as given");
  EXPECT_FALSE(fs::exists(outside_ / "new/deeper/rec.json.tmp"));

  for (const char* no_parent : {"", "/"}) {
    EXPECT_EQ(write_manifest_atomically(no_parent, "{}").error(),
              std::string("Manifest has no parent directory: ") + no_parent);
  }
  // A folder is no manifest: refused before any folder is made.
  const fs::path folder = outside_ / "made/rec.json/";
  EXPECT_EQ(write_manifest_atomically(folder, "{}").error(),
            "Manifest path names a folder: " + folder.string());
  EXPECT_FALSE(fs::exists(outside_ / "made"));
  write_bytes(root_ / "file", "x");
  EXPECT_EQ(write_manifest_atomically(root_ / "file/sub/rec.json", "{}").error(),
            "Cannot create manifest directory: Not a directory (os error 20)");
}

// Two processes with two writers each (page calls on two blocking workers, and a second
// instance) and a reader of the manifest and the listing: no write fails, no read is torn.
TEST_F(VaultTest, WritersOfOneManifestInThreadsAndProcessesTakeTurns) {
  // The stress program is an executable of its own, whose path comes from the build. Single quotes
  // keep the shell from splitting a path with spaces.
  const std::string command =
      fmt::format("'{}' '{}' 1.5", ORVIK_MANIFEST_STRESS, outside_.string());
  FILE* out = ::popen(command.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string printed;
  // The output is read to its end before pclose, or the program could block on a full pipe while
  // this side waits for it.
  char buf[256];
  while (std::fgets(buf, sizeof buf, out) != nullptr) printed += buf;
  EXPECT_EQ(::pclose(out), 0) << printed;
  EXPECT_TRUE(printed.starts_with("writes ")) << printed;
}

// A write killed at any moment leaves the old or the new manifest whole, and the next listing
// leaves no temporary.
TEST_F(VaultTest, AWriteKilledMidWayLeavesNoTemporaryAfterTheNextListing) {
  const fs::path manifest = outside_ / "rec.json";
  // Different letters and lengths make a cut or mixed file unequal to both. The size gives a kill
  // some time to strike in the middle.
  const std::string texts[] = {std::string(300000, 'a'), std::string(200000, 'b')};
  std::minstd_rand random(3);
  int left_behind = 0;
  for (int kill = 0; kill < 10; ++kill) {
    // The counter lives in the closure, so successive writes alternate: a, b, a. Each child starts
    // again at a.
    const pid_t child = test_support::start_writer(
        [&, i = 0u]() mutable { (void)write_manifest_atomically(manifest, texts[i++ % 2]); });
    ASSERT_GT(child, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 5000));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // Looked at before the listing, which removes the leftover; the count shows that the removal
    // was really put to the test.
    left_behind += fs::exists(outside_ / "rec.json.tmp") ? 1 : 0;
    auto listed = scan_vault_manifests(outside_);
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_FALSE(fs::exists(outside_ / "rec.json.tmp"));
    // A first writer may die before its manifest is in place, so an empty listing is allowed.
    // Otherwise the manifest is there and has to be whole.
    if (!listed->empty()) {
      EXPECT_TRUE(listed->front().json == texts[0] || listed->front().json == texts[1]);
    }
  }
  EXPECT_GT(left_behind, 0);  // the kills did strike mid-write

  // Nor does a write of the vault's own-files list that was killed.
  const auto list_left = test_support::plant_stale_temporary(outside_ / VAULT_FILES_NAME);
  ASSERT_TRUE(scan_vault_manifests(outside_));
  EXPECT_FALSE(fs::exists(list_left));
}

class PlaybackTest : public VaultTest {
 protected:
  void SetUp() override {
    VaultTest::SetUp();
    fs::create_directories(vault_ / "sub");
    write_bytes(vault_ / "rec.webm", "audio");
    write_bytes(vault_ / "sys.webm", "system audio");
    write_bytes(vault_ / "sub/rec.webm", "deeper");
    write_bytes(outside_ / "rec.webm", "elsewhere");
  }
  // Writes a manifest next to the recordings. A second one under the same name would overwrite the
  // first, so tests with several give each a name.
  fs::path manifest(const std::string& text, const std::string& name = "rec.json") {
    write_bytes(vault_ / name, text);
    return vault_ / name;
  }
};

TEST_F(PlaybackTest, OnlyTheStoredNameInTheManifestsOwnFolderIsAccepted) {
  // JSON unescapes the path to `D:\elsewhere\rec.webm`, and only its last part is kept, with the
  // backslash as separator. `rec.webm` is then looked for in the manifest's folder, so the deeper
  // file of the same name is refused.
  const auto m = manifest(R"({"audioPath":"D:\\elsewhere\\rec.webm"})");
  EXPECT_EQ(read_recording_manifest(m, vault_ / "rec.webm"), vault_ / "rec.webm");
  EXPECT_EQ(read_recording_manifest(m, vault_ / "sub/../rec.webm"), vault_ / "rec.webm");
  EXPECT_EQ(read_recording_manifest(m, vault_ / "sub/rec.webm").error(), kNotThisRecording);
  EXPECT_EQ(read_recording_manifest(m, outside_ / "rec.webm").error(), kOutsideRecording);

  // A wrong type and a missing `path` are passed over without an error, and the remaining entry
  // still names its file.
  const auto pointers = manifest(
      R"({"audioPath":5,"systemAudio":{"path":"/x/sys.webm"},"screenVideo":{}})", "p.json");
  EXPECT_EQ(read_recording_manifest(pointers, vault_ / "sys.webm"), vault_ / "sys.webm");
  const auto screen = manifest(R"({"screenVideo":{"path":"sys.webm"}})", "s.json");
  EXPECT_EQ(read_recording_manifest(screen, vault_ / "sys.webm"), vault_ / "sys.webm");
}

TEST_F(PlaybackTest, FailuresInTheirOrder) {
  const auto array = manifest(R"([{"audioPath":"rec.webm"}])", "array.json");
  EXPECT_EQ(read_recording_manifest(array, vault_ / "rec.webm").error(), kNotThisRecording);
  const auto named_gone = manifest(R"({"audioPath":"gone.webm"})", "gone.json");
  EXPECT_EQ(read_recording_manifest(named_gone, vault_ / "rec.webm").error(), kNotThisRecording);

  const auto broken = manifest("{\"audioPath\": ", "broken.json");
  EXPECT_EQ(read_recording_manifest(broken, vault_ / "rec.webm").error(),
            base::json::parse("{\"audioPath\": ").error());
  // The file is looked at before the manifest is read.
  EXPECT_EQ(read_recording_manifest(broken, vault_ / "missing.webm").error(),
            "No such file or directory (os error 2)");
  EXPECT_EQ(read_recording_manifest(vault_ / "missing.json", vault_ / "rec.webm").error(),
            "No such file or directory (os error 2)");
}

TEST_F(PlaybackTest, WithRootsTheManifestAndTheFileMustBeInAVault) {
  // A manifest planted next to a private file names it: refused once vaults are required.
  write_bytes(outside_ / "id_rsa", "secret");
  write_bytes(outside_ / "planted.json", R"({"audioPath":"id_rsa"})");
  // Without roots, the manifest's folder is the only limit, and this pair keeps to it.
  EXPECT_EQ(read_recording_manifest(outside_ / "planted.json", outside_ / "id_rsa"),
            outside_ / "id_rsa");
  VaultRoots roots;
  EXPECT_EQ(read_recording_manifest(outside_ / "planted.json", outside_ / "id_rsa", &roots).error(),
            kOutsideRecording);
  const auto m = manifest(R"({"audioPath":"rec.webm"})");
  EXPECT_EQ(read_recording_manifest(m, vault_ / "rec.webm", &roots), vault_ / "rec.webm");
}

TEST(VaultDeleteRecord, ObjectAndArrayForms) {
  auto read = [](std::string_view text) {
    auto node = base::json::parse(text);
    EXPECT_TRUE(node) << text;
    return VaultDelete::from_json(*node);
  };
  auto empty = read("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->targets().empty());
  // Null is the same as absent, and an unknown key is skipped whatever it holds.
  EXPECT_TRUE(read(R"({"audio_path":null,"other":[1,{}]})")->targets().empty());

  // The keys stand in another order than the result: targets() has its own, audio, manifest, lock,
  // then frames.
  auto full = read(R"({"frame_paths":["f1","f2"],"lock_path":"l","audio_path":"a",
                       "manifest_path":"m"})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->targets(), (std::vector<std::string>{"a", "m", "l", "f1", "f2"}));

  // An array is read by position. The fourth element may be left out, the third may not.
  auto three = read(R"(["a", null, "l"])");
  ASSERT_TRUE(three) << three.error();
  EXPECT_EQ(three->targets(), (std::vector<std::string>{"a", "l"}));
  EXPECT_FALSE(three->frame_paths);
  EXPECT_EQ(read(R"(["a", null, "l", ["f"]])")->targets(),
            (std::vector<std::string>{"a", "l", "f"}));

  const struct {
    std::string_view text;
    std::string_view error_part;
  } bad[] = {
      {R"(["a", null])", "invalid length 2, expected struct VaultDelete with 4 elements"},
      {R"(["a", null, null, null, null])", "trailing characters"},
      {R"("x")", "invalid type: string \"x\", expected struct VaultDelete"},
      {R"({"audio_path":1})", "invalid type: integer `1`, expected a string"},
      {R"({"frame_paths":"f"})", "invalid type: string \"f\", expected a sequence"},
  };
  for (const auto& b : bad) {
    auto got = read(b.text);
    ASSERT_FALSE(got) << b.text;
    EXPECT_NE(got.error().find(b.error_part), std::string::npos) << got.error();
  }
  // A repeated key is an error; silently taking either value could delete a file that was not
  // meant.
  auto twice = read(R"({"audio_path":"a","audio_path":"b"})");
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().find("duplicate field `audio_path`"), std::string::npos) << twice.error();
}

}  // namespace
}  // namespace orvik::recordings
