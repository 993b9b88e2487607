/*
 * Loads and saves a project folder's AGENTS.md for the frontend, with refusals and failures
 * returned as Italian text. Both entry points first turn the picked folder into a canonical file
 * path, so a save works out its target afresh instead of taking the path a load returned. Loading
 * then reads the file under its checks, and saving runs that same read to compare the current text
 * with what the caller expects before replacing anything. No state is kept between calls: the
 * caller has to hand back the text it loaded as the expected content of its save.
 */
#include "devtools/project_instructions.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/path_text.hpp"
#include "base/text.hpp"

namespace orvik::devtools {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kReadFailed = "Lettura di AGENTS.md non riuscita: ";

// File names on disk may hold bytes that are not UTF-8, while JSON text must be UTF-8. The result
// is for the reply only; files are opened through the original path.
std::string path_text(const fs::path& path) { return base::sanitize_utf8(path.string()); }

// Reads everything from `fd` up to `limit` bytes; more than that counts as too big (the file
// grew after it was measured). The errno of a failed read.
tl::expected<std::string, int> read_bounded(int fd, std::size_t limit, bool& too_big) {
  // The limit is tested after each append, so the text can pass it by up to one buffer before the
  // loop stops. Exactly 1048576 bytes is accepted and 1048577 sets too_big. That case still
  // returns a value, cut short, so the caller must test too_big before using the text.
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal can interrupt the read before any byte arrives; that is no failure, so the read
      // is repeated.
      if (errno == EINTR) continue;
      return tl::unexpected(errno);
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > limit) {
      too_big = true;
      return out;
    }
  }
}

}  // namespace

base::OrderedJson ProjectInstructions::to_json() const {
  base::OrderedJson out = base::OrderedJson::object();
  out["path"] = path;
  out["exists"] = exists;
  out["content"] = content;
  return out;
}

base::OrderedJson ProjectInstructionsSave::to_json() const {
  base::OrderedJson out = base::OrderedJson::object();
  out["path"] = path;
  out["saved"] = saved;
  out["conflict"] = conflict;
  return out;
}

// The file name is joined only after realpath has resolved the folder. Links in the folder's own
// path are therefore followed, while a link at AGENTS.md itself stays in the result for the read
// to refuse.
tl::expected<fs::path, std::string> resolve_project_folder(std::string_view folder) {
  const std::string trimmed(base::trim_view(folder, base::WhiteSpace::UnicodeOnly));
  if (trimmed.empty()) return tl::unexpected(std::string("Seleziona una cartella di progetto."));
  if (trimmed.front() != '/') {
    return tl::unexpected(std::string("Il percorso della cartella deve essere assoluto."));
  }
  // Text that fails this check never reaches realpath and is reported as an invalid argument.
  if (!base::is_path_text(trimmed)) {
    return tl::unexpected("Impossibile aprire la cartella: " + base::os_error_text(EINVAL));
  }
  // Given a null buffer, realpath allocates the result with malloc, hence the free deleter. It
  // fails when the folder does not exist, so what follows works on a path that did resolve.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(trimmed.c_str(), nullptr),
                                                   &std::free);
  if (!real) return tl::unexpected("Impossibile aprire la cartella: " + base::os_error_text(errno));
  const fs::path canonical(real.get());
  struct stat st {};
  if (::stat(canonical.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return tl::unexpected(std::string("Il percorso selezionato non è una cartella."));
  }
  return canonical / kInstructionsFileName;
}

tl::expected<std::optional<std::string>, std::string> read_project_instructions(
    const fs::path& file) {
  // O_NOFOLLOW: a link at the file's place fails the open (ELOOP) instead of being followed;
  // O_NONBLOCK: a FIFO put there does not hold the open up. Everything after looks at what was
  // opened, never at the name again.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    // A missing file is a normal answer, not an error. It stays distinct from an empty file, which
    // gives an empty string; the save comparison relies on that difference.
    if (err == ENOENT) return std::optional<std::string>();
    if (err == ELOOP) {
      return tl::unexpected(
          std::string("AGENTS.md è un collegamento simbolico e non può essere modificato "
                      "dall'app."));
    }
    return tl::unexpected(std::string(kReadFailed) + base::os_error_text(err));
  }
  // Owns the descriptor from here on, so each return below closes it.
  base::UniqueFd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return tl::unexpected(std::string(kReadFailed) + base::os_error_text(errno));
  }
  if (!S_ISREG(st.st_mode)) {
    return tl::unexpected(std::string("AGENTS.md esiste ma non è un file regolare."));
  }
  const std::string too_big_text = "AGENTS.md supera il limite di 1 MB.";
  // Refuses by the measured size before any content is read; the bounded read below still covers a
  // file that grows after this point.
  if (static_cast<std::uintmax_t>(st.st_size) > kInstructionsLimit) {
    return tl::unexpected(too_big_text);
  }
  // Regular files do not block; reads go back to blocking for clarity.
  (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  bool too_big = false;
  auto bytes = read_bounded(fd, kInstructionsLimit, too_big);
  if (!bytes) return tl::unexpected(std::string(kReadFailed) + base::os_error_text(bytes.error()));
  if (too_big) return tl::unexpected(too_big_text);
  // The text is later placed in JSON and compared with the frontend's copy, so invalid bytes are
  // refused rather than replaced, which would let a later save alter them.
  if (!base::is_valid_utf8(*bytes)) {
    return tl::unexpected(std::string(kReadFailed) + "stream did not contain valid UTF-8");
  }
  return std::optional<std::string>(std::move(*bytes));
}

tl::expected<ProjectInstructionsSave, std::string> write_project_instructions(
    const fs::path& file, std::string_view content,
    const std::optional<std::string>& expected_content, bool force) {
  if (content.size() > kInstructionsLimit) {
    return tl::unexpected(std::string("Le istruzioni superano il limite di 1 MB."));
  }
  // This read runs even when force is set, so force overrides a text mismatch only: a link, an
  // oversized file or one that is not UTF-8 still stops the save.
  auto current = read_project_instructions(file);
  if (!current) return tl::unexpected(std::move(current.error()));
  // Absence has to match absence. No file with no expected text matches, and "a" on disk with "a"
  // expected matches; an empty file with no expected text, or a missing file with "a" expected,
  // does not.
  const bool matches = current->has_value()
                           ? expected_content.has_value() && *expected_content == **current
                           : !expected_content.has_value();
  ProjectInstructionsSave out;
  out.path = path_text(file);
  // A conflict is a successful result with saved left false, so the caller can tell it from a
  // failure and may repeat the call with force.
  if (!matches && !force) {
    out.conflict = true;
    return out;
  }
  // One step, keeping the permission bits of the file it replaces.
  if (auto written = base::atomic_write(file, content); !written) {
    return tl::unexpected("Salvataggio di AGENTS.md non riuscito: " + written.error());
  }
  out.saved = true;
  return out;
}

tl::expected<ProjectInstructions, std::string> load_project_instructions(std::string_view folder) {
  auto file = resolve_project_folder(folder);
  if (!file) return tl::unexpected(std::move(file.error()));
  auto text = read_project_instructions(*file);
  if (!text) return tl::unexpected(std::move(text.error()));
  ProjectInstructions out;
  out.path = path_text(*file);
  out.exists = text->has_value();
  // Tests whether the optional holds text. With no file, exists is false and content stays empty.
  if (*text) out.content = std::move(**text);
  return out;
}

tl::expected<ProjectInstructionsSave, std::string> save_project_instructions(
    std::string_view folder, std::string_view content,
    const std::optional<std::string>& expected_content, bool force) {
  auto file = resolve_project_folder(folder);
  if (!file) return tl::unexpected(std::move(file.error()));
  return write_project_instructions(*file, content, expected_content, force);
}

}  // namespace orvik::devtools
