#pragma once
// A set of file-system path patterns that may grow while the program runs (the asset scope, the
// file-system plugin's scope). A path passes when it matches an allowed pattern and no denied
// one. Patterns are absolute paths with globs: "*" and "?" within one component, "**" for any
// number of components, "\" to take the next character literally.
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::framework {

class FsScope {
 public:
  FsScope() = default;
  FsScope(std::vector<std::string> allow, std::vector<std::string> deny);

  void allow_pattern(std::string pattern);
  void deny_pattern(std::string pattern);
  void allow_file(const std::filesystem::path& file);
  // The folder itself, and with `recursive` everything below it (else its direct entries).
  void allow_directory(const std::filesystem::path& dir, bool recursive);
  void forbid_file(const std::filesystem::path& file);

  // The path is made absolute and normal, with symbolic links of its existing part resolved,
  // before it is matched, so ".." and links cannot lead out of an allowed folder.
  bool is_allowed(const std::filesystem::path& path) const;

  std::vector<std::string> allowed_patterns() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> allow_;
  std::vector<std::string> deny_;
};

// Matches a whole normalised absolute path against one pattern of the syntax above.
bool path_pattern_matches(std::string_view pattern, std::string_view path);

// The path with every glob character escaped, as a pattern that matches exactly that path.
std::string escape_path_pattern(std::string_view path);

}  // namespace orvik::framework
