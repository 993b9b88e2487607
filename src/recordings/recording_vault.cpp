/*
 * Keeps a vault of recordings as ordinary files on Linux: media files that grow chunk by chunk,
 * one-byte claim files whose modification time gives their age, and JSON manifests. Paths pass a
 * NUL check before they reach a system call, and failures come back as values, either an error
 * text or a plain false, 0 or nullopt. Recording data and manifests are flushed before success is
 * reported, and a manifest is replaced by renaming a finished sibling over it. Playback runs the
 * other way: a file is released only once a manifest in the same folder is found to name it.
 */
#include "recordings/recording_vault.hpp"

#include "base/fs.hpp"
#include "base/json_reader.hpp"
#include "base/path_text.hpp"
#include "recordings/recording_vault_paths.hpp"
#include "recordings/recording_vault_scope.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>

namespace orvik::recordings {
namespace fs = std::filesystem;
using base::os_error_text;
using base::write_all;

namespace {

// Both texts come from read_recording_manifest: this one when a path lies outside the allowed
// folders, the next when the location is right but no manifest entry leads to the file.
constexpr std::string_view kOutsideRecording = "File fuori dall\u2019archivio della registrazione";
constexpr std::string_view kNotThisRecording = "Il file non appartiene a questa registrazione";

// The system calls take a path as C text, which ends at a NUL: a path holding one would name
// another file, so these fail on it as an invalid argument instead.
int open_path(const fs::path& path, int flags, mode_t mode = 0) {
  // Setting errno lets callers report this refusal through the same errno text as a failed open.
  if (!base::is_path_text(path.native())) {
    errno = EINVAL;
    return -1;
  }
  return ::open(path.c_str(), flags, mode);
}

// Follows links. A refused path leaves errno untouched, so callers may rely on the result alone
// and must not report errno after a false.
bool stat_path(const fs::path& path, struct stat& st) {
  return !path.empty() && base::is_path_text(path.native()) && ::stat(path.c_str(), &st) == 0;
}

int unlink_path(const fs::path& path) {
  if (!base::is_path_text(path.native())) {
    errno = EINVAL;
    return -1;
  }
  return ::unlink(path.c_str());
}

// A link to a folder counts as a folder; a missing path, an empty one and one that cannot be
// examined all give false.
bool is_folder(const fs::path& p) {
  struct stat st {};
  return stat_path(p, st) && S_ISDIR(st.st_mode);
}

// A name's extension as the listing sees it: after the last ".", when that dot is not the
// name's first character.
std::optional<std::string_view> extension_of(std::string_view name) {
  // The last dot of ".." is at index 1, so the test below would not catch it and would return an
  // empty extension.
  if (name == "..") return std::nullopt;
  // "rec.json" gives "json", "rec." gives an empty extension, and ".json" gives none because its
  // only dot is at index 0.
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

// Returns the errno value on failure. Opening a folder read-only succeeds, but the first read then
// fails with EISDIR, which is how scan_vault_manifests drops folders named like manifests.
tl::expected<std::string, int> read_whole(const fs::path& path) {
  base::UniqueFd fd(open_path(path, O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return tl::unexpected(errno);
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // A signal that interrupts the read is no failure; nothing was consumed, so the same read is
      // tried again.
      if (errno == EINTR) continue;
      return tl::unexpected(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// A manifest is read leniently: a repeated member counts with its last value.
const base::json::Node* member(const base::json::Node& node, std::string_view key) {
  // A manifest part of an unexpected kind, such as a string where an object belongs, is treated
  // like a missing member.
  return node.is_object() ? node.find(key) : nullptr;
}

}  // namespace

// ---- records -------------------------------------------------------------------------------

tl::expected<VaultDelete, std::string> VaultDelete::from_json(const base::json::Node& node) {
  namespace json = base::json;
  VaultDelete out;
  auto ok = json::read_record(node, "VaultDelete", json::optional("audio_path", out.audio_path),
                              json::optional("manifest_path", out.manifest_path),
                              json::optional("lock_path", out.lock_path),
                              json::defaulted("frame_paths", out.frame_paths));
  if (!ok) return tl::unexpected(std::move(ok.error()));
  // Paths holding U+0000 are refused here, so that nothing of the recording is deleted.
  const std::pair<std::string_view, const std::optional<std::string>*> singles[] = {
      {"audio_path", &out.audio_path},
      {"manifest_path", &out.manifest_path},
      {"lock_path", &out.lock_path}};
  for (const auto& [key, value] : singles) {
    // The first star reaches the optional through the pointer, the second its text; absent values
    // pass.
    if (*value && !base::is_path_text(**value)) return tl::unexpected(base::nul_in_path_error(key));
  }
  if (out.frame_paths) {
    for (const auto& frame : *out.frame_paths) {
      if (!base::is_path_text(frame)) return tl::unexpected(base::nul_in_path_error("frame_paths"));
    }
  }
  return out;
}

// Absent values are skipped, so the list can be empty, and a path given twice appears twice.
std::vector<std::string> VaultDelete::targets() const {
  std::vector<std::string> out;
  for (const auto* p : {&audio_path, &manifest_path, &lock_path}) {
    if (*p) out.push_back(**p);
  }
  if (frame_paths) out.insert(out.end(), frame_paths->begin(), frame_paths->end());
  return out;
}

// ---- folders -------------------------------------------------------------------------------

fs::path default_recordings_dir() {
  // Documents is the XDG documents folder (user-dirs.dirs, else ~/Documents). A base folder
  // counts only when it exists, so a missing one falls through to the next.
  fs::path base = base::user_dir("DOCUMENTS");
  // An empty path also counts as missing here, because stat_path refuses it.
  if (!is_folder(base)) base = base::home_dir();
  if (!is_folder(base)) base = base::temp_dir();
  return base / "Zandrel" / "Registrazioni";
}

tl::expected<fs::path, std::string> ensure_vault_dir(const fs::path& dir) {
  if (!base::is_path_text(dir.native())) {
    return tl::unexpected(
        fmt::format("Cannot create {}: {}", path_to_text(dir), base::kNulInPathReason));
  }
  // An empty path leaves nothing to create and goes straight to the canonical form.
  if (!dir.empty()) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    // What matters is that the folder exists, not that this call made it: an error is dropped if a
    // folder is there afterwards, for instance because another process created it in the meantime.
    if (ec && !is_folder(dir)) {
      return tl::unexpected(
          fmt::format("Cannot create {}: {}", path_to_text(dir), os_error_text(ec.value())));
    }
  }
  auto canonical = canonicalize(dir);
  return canonical ? *canonical : dir;
}

bool probe_vault_writable(const fs::path& dir) {
  const fs::path probe = dir / ".zl-write-probe";
  // O_TRUNC lets a probe left behind by an interrupted run be reused instead of making the folder
  // look unwritable.
  base::UniqueFd fd(open_path(probe, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.ok()) return false;
  // Creating an empty file can succeed where storing data cannot, as on a full disk, so the answer
  // depends on the write as well.
  const bool written = write_all(fd.get(), "ok") == 0;
  // Unlinked while still open, which Linux allows; a failed removal is ignored.
  unlink_path(probe);
  return written;
}

// ---- recording files -----------------------------------------------------------------------

tl::expected<std::string, std::string> validate_recording_file_name(std::string_view name) {
  // The NUL check comes first, so such a name never reaches last_name_component; both refusals
  // share one error text.
  auto last = base::is_path_text(name) ? last_name_component(name) : std::nullopt;
  if (!last) return tl::unexpected(fmt::format("Invalid recording file name: {}", name));
  return *last;
}

tl::expected<void, std::string> create_recording_file(const fs::path& path) {
  // O_EXCL: a name that is taken holds a recording, which must never be cut to zero.
  base::UniqueFd fd(open_path(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (fd.ok()) return {};
  // The kernel checks and creates in one step under O_EXCL, so of two callers racing for a name
  // only one succeeds and the other lands here.
  if (errno == EEXIST) {
    return tl::unexpected(
        fmt::format("Cannot create recording file: {} already exists", path_to_text(path)));
  }
  return tl::unexpected(fmt::format("Cannot create recording file: {}", os_error_text(errno)));
}

tl::expected<std::uint64_t, std::string> append_recording_chunk(const fs::path& path,
                                                                std::string_view chunk,
                                                                bool must_be_new) {
  // O_APPEND places each write at the current end of the file, so no offset has to be tracked
  // between calls.
  const int flags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
  base::UniqueFd fd(open_path(path, must_be_new ? flags | O_EXCL : flags, 0666));
  if (!fd.ok()) {
    return tl::unexpected(fmt::format("Cannot open recording file: {}", os_error_text(errno)));
  }
  // An error from here on does not mean that nothing was appended: part or all of the chunk may
  // already be in the file.
  if (const int err = write_all(fd.get(), chunk); err != 0) {
    return tl::unexpected(fmt::format("Cannot append to recording file: {}", os_error_text(err)));
  }
  // The chunk's data (and the size that reaches it) is on disk before the caller hears back.
  if (::fdatasync(fd.get()) != 0) {
    return tl::unexpected(fmt::format("Cannot flush recording file: {}", os_error_text(errno)));
  }
  // The size is taken from the open descriptor, so it belongs to the file just written even if the
  // name has since been moved. A 200-byte chunk added to 1000 bytes returns 1200 when nobody else
  // appends.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return tl::unexpected(fmt::format("Cannot stat recording file: {}", os_error_text(errno)));
  }
  return static_cast<std::uint64_t>(st.st_size);
}

std::uint64_t recording_file_size(const fs::path& path) {
  struct stat st {};
  // A result of 0 therefore stands for an empty file as well as for one that cannot be examined.
  if (!stat_path(path, st)) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

// ---- claims --------------------------------------------------------------------------------

tl::expected<void, std::string> write_vault_claim(const fs::path& path, bool must_be_new) {
  // Without must_be_new an existing claim is cut and written again, which renews the modification
  // time that vault_claim_age_ms measures from.
  const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;
  base::UniqueFd fd(open_path(path, must_be_new ? flags | O_EXCL : flags, 0666));
  if (!fd.ok()) return tl::unexpected(fmt::format("Cannot write claim: {}", os_error_text(errno)));
  if (const int err = write_all(fd.get(), "1"); err != 0) {
    return tl::unexpected(fmt::format("Cannot write claim: {}", os_error_text(err)));
  }
  return {};
}

std::optional<std::uint64_t> vault_claim_age_ms(const fs::path& path,
                                                std::chrono::system_clock::time_point now) {
  struct stat st {};
  if (!stat_path(path, st)) return std::nullopt;
  const auto written = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  // A negative difference would turn into a huge unsigned age, making a fresh claim look ancient
  // after the clock was set back. Otherwise a claim written at 10.250 s and examined at 12.000 s
  // gives 1750.
  if (now < written) return std::nullopt;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now - written).count());
}

tl::expected<void, std::string> clear_vault_claim(const fs::path& path) {
  // Clearing twice is harmless, since ENOENT counts as done. A path holding a NUL still fails,
  // with EINVAL from unlink_path.
  if (unlink_path(path) == 0 || errno == ENOENT) return {};
  return tl::unexpected(fmt::format("Cannot clear claim: {}", os_error_text(errno)));
}

// ---- manifests -----------------------------------------------------------------------------

tl::expected<std::vector<VaultManifestEntry>, std::string> scan_vault_manifests(
    const fs::path& dir, const std::optional<fs::path>& listed_as) {
  std::vector<VaultManifestEntry> out;
  if (!is_folder(dir)) return out;
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> listing(::opendir(dir.c_str()));
  if (!listing) return tl::unexpected(fmt::format("Cannot read vault: {}", os_error_text(errno)));
  while (const dirent* entry = ::readdir(listing.get())) {
    // This view points into the directory entry, which the next readdir may overwrite, so the name
    // is copied wherever it has to outlive this round.
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // The comparison is case-sensitive. Siblings from manifest_temp_path end in ".json.tmp", so
    // their extension is "tmp" and a half-written manifest is never listed.
    if (extension_of(name) != std::optional<std::string_view>("json")) continue;
    const fs::path path = dir / fs::path(std::string(name));
    // Folders named like manifests, vanished files and text that is not UTF-8 are left out.
    auto text = read_whole(path);
    if (!text || !is_valid_utf8(*text)) continue;
    // listed_as changes only the reported path; the file itself was read through dir.
    out.push_back({path_to_text(listed_as ? *listed_as / fs::path(std::string(name)) : path),
                   std::move(*text)});
  }
  // readdir promises no order, so sorting makes the listing repeatable.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.manifest_path < b.manifest_path; });
  return out;
}

bool has_parent_directory(const fs::path& path) {
  // A bare "rec.json" passes although it has no slash, while "", "/" and "//" do not.
  return path.native().find_first_not_of('/') != std::string::npos;
}

tl::expected<void, std::string> check_manifest_path(const fs::path& manifest) {
  if (!has_parent_directory(manifest)) {
    return tl::unexpected(
        fmt::format("Manifest has no parent directory: {}", path_to_text(manifest)));
  }
  // "rec.json/" would otherwise put its temporary sibling beside the folder that holds it.
  if (names_folder(manifest.native())) {
    return tl::unexpected(fmt::format("Manifest path names a folder: {}", path_to_text(manifest)));
  }
  return {};
}

fs::path manifest_temp_path(const fs::path& manifest) {
  const std::string& text = manifest.native();
  const auto slash = text.rfind('/');
  // Only the last name is searched for a dot, so one in a folder name is not mistaken for an
  // extension: "/v/a.b/rec" gives "/v/a.b/rec.json.tmp".
  const std::size_t name_at = slash == std::string::npos ? 0 : slash + 1;
  const std::string_view name = std::string_view(text).substr(name_at);
  const auto dot = name.rfind('.');
  // Only the last extension is replaced: "rec.v2.json" becomes "rec.v2.json.tmp". A name whose
  // only dot comes first is kept whole, so ".json" becomes ".json.json.tmp".
  const std::size_t stem = (dot == std::string_view::npos || dot == 0) ? name.size() : dot;
  return text.substr(0, name_at + stem) + ".json.tmp";
}

tl::expected<void, std::string> write_manifest_atomically(const fs::path& manifest,
                                                          std::string_view text) {
  if (auto usable = check_manifest_path(manifest); !usable) return usable;
  if (!base::is_path_text(manifest.native())) {
    return tl::unexpected(fmt::format("Cannot write manifest: {}", base::kNulInPathReason));
  }
  // Caught here, before anything is written; otherwise the mistake would surface only when the
  // rename failed, with the sibling already on disk.
  if (is_folder(manifest)) {
    return tl::unexpected(fmt::format("Manifest path names a folder: {}", path_to_text(manifest)));
  }
  // A bare file name has an empty parent: the current folder, which needs no creating.
  const fs::path parent = manifest.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec && !is_folder(parent)) {
      return tl::unexpected(
          fmt::format("Cannot create manifest directory: {}", os_error_text(ec.value())));
    }
  }
  // The sibling and the manifest share one folder, so the rename never crosses folders.
  const fs::path temp = manifest_temp_path(manifest);
  {
    // O_TRUNC clears what an interrupted write left in the sibling. The descriptor lives only in
    // this block, so the file is closed before the rename, and a failure inside it leaves the
    // current manifest untouched.
    base::UniqueFd fd(open_path(temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd.ok()) {
      return tl::unexpected(fmt::format("Cannot write manifest: {}", os_error_text(errno)));
    }
    if (const int err = write_all(fd.get(), text); err != 0) {
      return tl::unexpected(fmt::format("Cannot write manifest: {}", os_error_text(err)));
    }
    // Complete on disk before the rename makes it the manifest.
    if (::fdatasync(fd.get()) != 0) {
      return tl::unexpected(fmt::format("Cannot flush manifest: {}", os_error_text(errno)));
    }
  }
  // The rename replaces the manifest in one step, so a reader finds either the old text or the new
  // one, never a mixture. Both paths are free of NUL, as temp is built from the manifest path
  // checked above.
  if (::rename(temp.c_str(), manifest.c_str()) != 0) {
    return tl::unexpected(fmt::format("Cannot commit manifest: {}", os_error_text(errno)));
  }
  return {};
}

// ---- playback ------------------------------------------------------------------------------

tl::expected<fs::path, std::string> read_recording_manifest(const fs::path& manifest,
                                                            const fs::path& file,
                                                            const VaultRoots* roots) {
  auto canonical_manifest = canonicalize(manifest);
  if (!canonical_manifest) return tl::unexpected(canonical_manifest.error());
  // The folder is taken from the canonical manifest path, not from the text the caller passed, and
  // every later check is made against it.
  const fs::path folder = canonical_manifest->parent_path();
  if (*canonical_manifest == "/" || folder.empty())
    return tl::unexpected(std::string("Manifest non valido"));
  auto canonical_file = canonicalize(file);
  if (!canonical_file) return tl::unexpected(canonical_file.error());
  // These checks come before the manifest is read, so one outside the roots is never opened.
  // Without roots only the shared folder is required.
  if (!is_within_vault(folder, *canonical_file) ||
      (roots && (!roots->contains(*canonical_manifest) || !roots->contains(*canonical_file)))) {
    return tl::unexpected(std::string(kOutsideRecording));
  }
  auto bytes = read_whole(*canonical_manifest);
  if (!bytes) return tl::unexpected(os_error_text(bytes.error()));
  base::json::ReadOptions options;
  options.deny_duplicates = false;
  auto doc = base::json::parse(*bytes, options);
  if (!doc) return tl::unexpected(doc.error());

  // Up to three entries can name a file; one that is absent stays null and is skipped below.
  const base::json::Node* candidates[] = {member(*doc, "audioPath"), nullptr, nullptr};
  if (const auto* system_audio = member(*doc, "systemAudio")) {
    candidates[1] = member(*system_audio, "path");
  }
  if (const auto* screen_video = member(*doc, "screenVideo")) {
    candidates[2] = member(*screen_video, "path");
  }
  for (const auto* candidate : candidates) {
    if (!candidate || candidate->kind() != base::json::Kind::String) continue;
    // Only the stored name counts: the file is looked for directly in the manifest's folder.
    const auto name = last_name_component(candidate->as_string());
    if (!name) continue;
    const auto resolved = canonicalize(folder / *name);
    // An entry whose file cannot be resolved does not end the search, so a missing audio file does
    // not block the screen video.
    if (!resolved) continue;
    // Each path must begin with the other, which holds only when they are equal; a one-way test
    // would also accept an entry naming a folder above the file.
    if (path_starts_with(*resolved, *canonical_file) &&
        path_starts_with(*canonical_file, *resolved)) {
      return *canonical_file;
    }
  }
  return tl::unexpected(std::string(kNotThisRecording));
}

}  // namespace orvik::recordings
