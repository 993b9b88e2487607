// AGENTS.md of a project folder: the folder checks, the read refusals, the conflict rule, and
// links put in the file's place, which are refused and never written through.
#include "devtools/project_instructions.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <thread>

#include "base/json.hpp"
#include "tooling_fixture.hpp"

namespace orvik::devtools {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::TempHome;
using testing::write_bytes;

constexpr std::string_view kLink =
    "AGENTS.md è un collegamento simbolico e non può essere modificato dall'app.";

TEST(ProjectInstructions, FolderChecks) {
  TempHome t;
  const fs::path proj = t.root() / "proj";
  fs::create_directories(proj / "sub");
  fs::create_directory_symlink(proj, t.root() / "link");
  write_bytes(t.root() / "file", "x");
  const std::string file = (proj / "AGENTS.md").string();
  struct Case {
    std::string folder;
    std::string answer;  // the path, or the error
  };
  // The answer is the resolved path: a link to the folder and a detour through sub/.. both give
  // the same file, and blanks around the input are dropped. AGENTS.md itself doesn't have to exist
  // for this.
  const std::vector<Case> cases = {
      {"  " + proj.string() + "\n", file},
      {(t.root() / "link").string(), file},
      {(proj / "sub" / "..").string(), file},
      {" \t ", "Seleziona una cartella di progetto."},
      {"proj", "Il percorso della cartella deve essere assoluto."},
      {(t.root() / "none").string(),
       "Impossibile aprire la cartella: No such file or directory (os error 2)"},
      {(t.root() / "file").string(), "Il percorso selezionato non è una cartella."},
  };
  for (const Case& c : cases) {
    auto got = resolve_project_folder(c.folder);
    EXPECT_EQ(got ? got->string() : got.error(), c.answer) << c.folder;
  }
}

TEST(ProjectInstructions, ReadAndTheConflictRule) {
  TempHome t;
  const fs::path proj = t.root() / "proj";
  fs::create_directories(proj);
  const std::string folder = proj.string();
  const std::string path = (proj / "AGENTS.md").string();

  // A missing file is a normal answer, with exists false and empty content, not an error.
  auto loaded = load_project_instructions(folder);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->to_json().dump(), R"({"path":")" + path + R"(","exists":false,"content":""})");

  // Reduces the three outcomes of a save to one string: saved, conflict, or the error text. A
  // conflict is a value, not an error.
  auto save = [&](std::string content, std::optional<std::string> expected, bool force) {
    auto r = save_project_instructions(folder, content, expected, force);
    return r ? (r->saved ? std::string("saved") : "conflict") : r.error();
  };
  // Absent file: only a missing expected text matches.
  EXPECT_EQ(save("x", std::string(), false), "conflict");
  // An expected empty string means the caller saw an empty file, which differs from having seen
  // none. The conflict must also leave nothing on disk.
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(save("a\r\nb", std::nullopt, false), "saved");
  // Present file: only its exact text matches.
  EXPECT_EQ(save("y", std::nullopt, false), "conflict");
  // The file holds a\r\nb, so the same text with a bare newline is a conflict: line ends are
  // compared, and saved, unchanged.
  EXPECT_EQ(save("y", "a\nb", false), "conflict");
  EXPECT_EQ(save("a\r\nb", "a\r\nb", false), "saved");
  EXPECT_EQ(save("y", "other", true), "saved");
  EXPECT_EQ(read_bytes(path), "y");
  auto saved = save_project_instructions(folder, "z", "y", false);
  EXPECT_EQ(saved->to_json().dump(), R"({"path":")" + path + R"(","saved":true,"conflict":false})");

  // The size limit, both ways.
  const std::string limit(kInstructionsLimit, 'a');
  // The limit is inclusive: exactly kInstructionsLimit bytes are saved and read back, and one more
  // is refused even with force.
  EXPECT_EQ(save(limit, "z", false), "saved");
  EXPECT_EQ(load_project_instructions(folder)->content.size(), kInstructionsLimit);
  EXPECT_EQ(save(limit + "a", std::nullopt, true), "Le istruzioni superano il limite di 1 MB.");
  write_bytes(path, limit + "a");
  EXPECT_EQ(load_project_instructions(folder).error(), "AGENTS.md supera il limite di 1 MB.");
  // The new text is short, but the file on disk is over the limit. Force skips the comparison with
  // the expected text, not the checks on the existing file.
  EXPECT_EQ(save("x", std::nullopt, true), "AGENTS.md supera il limite di 1 MB.");

  // Text that is not UTF-8 is neither read nor saved over.
  write_bytes(path, "a\xff");
  EXPECT_TRUE(
      load_project_instructions(folder).error().starts_with("Lettura di AGENTS.md non riuscita: "));
  EXPECT_TRUE(save("x", std::nullopt, true).starts_with("Lettura di AGENTS.md non riuscita: "));
  EXPECT_EQ(read_bytes(path), "a\xff");

  fs::remove(path);
  fs::create_directory(path);
  EXPECT_EQ(load_project_instructions(folder).error(),
            "AGENTS.md esiste ma non è un file regolare.");
  fs::remove(path);
  // Opening a FIFO for reading normally waits for a writer, so a save that did so before checking
  // the file type would hang here.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(save("x", std::nullopt, true), "AGENTS.md esiste ma non è un file regolare.");
}

TEST(ProjectInstructions, ALinkInTheFilesPlaceIsRefusedNotFollowed) {
  TempHome t;
  const fs::path proj = t.root() / "proj";
  fs::create_directories(proj);
  const fs::path outside = t.root() / "outside.txt";
  write_bytes(outside, "secret");
  const fs::path file = proj / "AGENTS.md";
  fs::create_symlink(outside, file);
  EXPECT_EQ(load_project_instructions(proj.string()).error(), kLink);
  // The expected text matches what the link points to and force is set, so the link alone is the
  // reason for the refusal.
  EXPECT_EQ(save_project_instructions(proj.string(), "x", "secret", true).error(), kLink);
  fs::remove(file);
  fs::create_symlink(t.root() / "missing", file);  // dangling: still a link
  EXPECT_EQ(save_project_instructions(proj.string(), "x", std::nullopt, true).error(), kLink);
  // Writing through the dangling link would have created its target.
  EXPECT_FALSE(fs::exists(t.root() / "missing"));
  EXPECT_EQ(read_bytes(outside), "secret");

  // Links swapped in and out while saves run: a save either refuses or replaces the entry in
  // the folder; it never writes through a link, whatever the timing.
  fs::remove(file);
  std::atomic<bool> stop = false;
  // Even turns prepare a link under another name and rename it over AGENTS.md, which puts it there
  // in one step whatever the entry was; odd turns remove the entry. Saves thus meet a link, a
  // regular file or nothing. Errors go to ec because either step can lose the race, and an
  // exception leaving the thread would end the program.
  std::thread swapper([&] {
    const fs::path staged_link = proj / ".link";
    for (int i = 0; !stop; ++i) {
      std::error_code ec;
      if (i % 2 == 0) {
        fs::create_symlink(outside, staged_link, ec);
        fs::rename(staged_link, file, ec);
      } else {
        fs::remove(file, ec);
      }
    }
  });
  // The results are dropped because a refusal and a save are both allowed; only the outside file
  // decides the test.
  for (int i = 0; i < 300; ++i)
    (void)save_project_instructions(proj.string(), "new", std::nullopt, true);
  // The flag has to be set before the join, or the swapper would loop forever. The join in turn
  // ends its use of the local paths before they are destroyed.
  stop = true;
  swapper.join();
  EXPECT_EQ(read_bytes(outside), "secret");
}

}  // namespace
}  // namespace orvik::devtools
