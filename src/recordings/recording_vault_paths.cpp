/*
 * Turns path text into the absolute, link-free form that vault containment is judged on.
 * resolve_path walks the names one by one against the disk, resolve_entry builds on it but leaves
 * the last name unfollowed, and is_within_vault compares two resolved paths by whole names through
 * path_starts_with. canonicalize needs the path to exist, while the walk also accepts names that
 * are not on disk yet. No state is kept between calls, so an answer describes the disk only as it
 * was during the call.
 */
#include "recordings/recording_vault_paths.hpp"

#include "base/fs.hpp"
#include "base/path_text.hpp"
#include "base/text.hpp"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <memory>
#include <system_error>

namespace orvik::recordings {
namespace fs = std::filesystem;

namespace {

// Linux allows 40 link expansions in one lookup; more is a loop.
constexpr int kMaxLinks = 40;

// Empty pieces are dropped, so "/a//b/" gives a, b. The leading slash is lost too: a caller that
// cares whether the path was absolute has to look before splitting.
std::vector<std::string> split_names(std::string_view text) {
  std::vector<std::string> names;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = text.find('/', i);
    if (j == std::string_view::npos) j = text.size();
    if (j > i) names.emplace_back(text.substr(i, j - i));
    i = j + 1;
  }
  return names;
}

// An empty list stands for the root and gives "/", not an empty string.
std::string join_absolute(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    out += '/';
    out += n;
  }
  return out.empty() ? std::string("/") : out;
}

}  // namespace

tl::expected<fs::path, std::string> canonicalize(const fs::path& path) {
  if (path.empty()) return tl::unexpected(base::os_error_text(ENOENT));
  if (auto checked = base::check_path_text(path.native(), "path"); !checked) {
    return tl::unexpected(std::move(checked.error()));
  }
  // With a null buffer realpath allocates the result with malloc, so it has to be released with
  // free, not delete.
  std::unique_ptr<char, decltype(&free)> real(::realpath(path.c_str(), nullptr), &free);
  if (!real) return tl::unexpected(base::os_error_text(errno));
  return fs::path(real.get());
}

std::optional<fs::path> resolve_path(const fs::path& path) {
  const std::string& text = path.native();
  if (text.empty() || !base::is_path_text(text)) return std::nullopt;
  // Names still to be walked. A deque, because names are taken from the front and a link's target
  // is put back there.
  std::deque<std::string> pending;
  if (text.front() != '/') {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (ec) return std::nullopt;
    for (auto& n : split_names(cwd.native())) pending.push_back(std::move(n));
  }
  for (auto& n : split_names(text)) pending.push_back(std::move(n));

  // `resolved` never holds a link: each name is looked at (lstat) before it is kept, so ".."
  // steps back in the real tree and a name that does not exist simply has no children.
  std::vector<std::string> resolved;
  int links = 0;
  while (!pending.empty()) {
    std::string name = std::move(pending.front());
    pending.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      // At the root ".." stays at the root, as it does in the kernel's own lookup.
      if (!resolved.empty()) resolved.pop_back();
      continue;
    }
    resolved.push_back(std::move(name));
    const std::string candidate = join_absolute(resolved);
    struct stat st {};
    // A failed lstat (a missing name, a folder that may not be searched) is no error here: the
    // name is kept as written and the walk goes on.
    if (::lstat(candidate.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
    if (++links > kMaxLinks) return std::nullopt;
    // st_size is the length of the target, but some links, such as those under /proc, report 0, so
    // PATH_MAX is the first guess for them.
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX), '\0');
    for (;;) {
      const ssize_t n = ::readlink(candidate.c_str(), target.data(), target.size());
      if (n < 0) return std::nullopt;
      // A completely filled buffer cannot be told from a cut-off target, so only a shorter read is
      // accepted. A 5-byte target first fills 5 of 5, the buffer grows to 10, and the second read
      // returns 5 and ends the loop.
      if (static_cast<std::size_t>(n) < target.size()) {
        target.resize(static_cast<std::size_t>(n));
        break;
      }
      target.resize(target.size() * 2);
    }
    // The link's own name gives way to its target. With /a/l pointing to "../b" and c still
    // pending, resolved falls back to a, pending becomes .., b, c, and the result is /b/c. An
    // absolute target starts again from the root.
    resolved.pop_back();
    if (!target.empty() && target.front() == '/') resolved.clear();
    auto names = split_names(target);
    pending.insert(pending.begin(), names.begin(), names.end());
  }
  return fs::path(join_absolute(resolved));
}

bool names_folder(std::string_view path) {
  if (path.empty()) return false;
  if (path.back() == '/') return true;
  const auto slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return last == "." || last == "..";
}

std::optional<fs::path> resolve_entry(const fs::path& path) {
  const std::string& text = path.native();
  if (text.empty() || !base::is_path_text(text)) return std::nullopt;
  if (names_folder(text)) {
    auto whole = resolve_path(path);
    if (!whole) return std::nullopt;
    // The root already ends in a slash; adding one would give "//".
    return whole->native() == "/" ? *whole : fs::path(whole->native() + "/");
  }
  const auto slash = text.rfind('/');
  const std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
  // For "/x" the text before the slash is empty, so the root is named outright. A bare name has
  // the current folder as its parent.
  const fs::path folder = slash == std::string::npos ? fs::path(".")
                          : slash == 0               ? fs::path("/")
                                                     : fs::path(text.substr(0, slash));
  auto resolved = resolve_path(folder);
  if (!resolved) return std::nullopt;
  return *resolved / name;
}

bool path_starts_with(const fs::path& path, const fs::path& folder) {
  const std::string& p = path.native();
  const std::string& f = folder.native();
  const bool p_abs = !p.empty() && p.front() == '/';
  const bool f_abs = !f.empty() && f.front() == '/';
  // split_names drops the leading slash, so without this test "/a/b" would seem to start with the
  // relative "a".
  if (p_abs != f_abs) return false;
  const auto pn = split_names(p);
  const auto fnames = split_names(f);
  if (fnames.size() > pn.size()) return false;
  // A folder without names passes at once: "/" leads every absolute path.
  for (std::size_t i = 0; i < fnames.size(); ++i) {
    if (pn[i] != fnames[i]) return false;
  }
  return true;
}

bool is_within_vault(const fs::path& folder, const fs::path& path) {
  const auto p = resolve_path(path);
  if (!p) return false;
  const auto f = resolve_path(folder);
  if (!f) return false;
  return path_starts_with(*p, *f);
}

std::optional<std::string> last_name_component(std::string_view name) {
  std::optional<std::string> last;
  std::size_t i = 0;
  // The bound includes size() so that an empty last piece is still visited; i then becomes size()
  // + 1 and the loop ends.
  while (i <= name.size()) {
    std::size_t j = name.find_first_of("/\\", i);
    if (j == std::string_view::npos) j = name.size();
    const std::string_view part = name.substr(i, j - i);
    if (part == "..") {
      // ".." forgets the name found so far and does not step back to an earlier one: "a/b/.."
      // gives nothing, while "a/../b" gives b.
      last.reset();
    } else if (!part.empty() && part != ".") {
      last = std::string(part);
    }
    i = j + 1;
  }
  return last;
}

std::string path_to_text(const fs::path& path) { return base::sanitize_utf8(path.native()); }

bool is_valid_utf8(std::string_view bytes) { return base::is_valid_utf8(bytes); }

}  // namespace orvik::recordings
