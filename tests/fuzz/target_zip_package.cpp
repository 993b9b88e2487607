// A sibling application's update package: a ZIP archive from the update server, of which only
// the one top-level installer named after the product is extracted, and never outside the
// folder it is extracted to.
#include <unistd.h>

#include <filesystem>
#include <string>

#include "fuzz_target.hpp"
#include "updates/suite_update.hpp"

ORVIK_FUZZ_TARGET(zip_package) {
  namespace fs = std::filesystem;
  // One private folder for the whole run, removed when the process ends.
  struct Folder {
    fs::path path;
    Folder() {
      std::string templ = (fs::temp_directory_path() / "orvik-fuzz-zip-XXXXXX").string();
      ORVIK_FUZZ_CHECK(mkdtemp(templ.data()) != nullptr);
      path = templ;
    }
    ~Folder() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  };
  static const Folder scratch;
  const fs::path& folder = scratch.path;
  const std::string_view package(reinterpret_cast<const char*>(data), size);
  const auto extracted = orvik::updates::verify_suite_package(package, folder.string(), "Suite");
  if (extracted) {
    const fs::path path(*extracted);
    ORVIK_FUZZ_CHECK(path.parent_path() == folder, *extracted);
    ORVIK_FUZZ_CHECK(fs::is_regular_file(path), *extracted);
  }
  // Nothing but that one file is ever written there.
  std::size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    ORVIK_FUZZ_CHECK(entry.is_regular_file(), entry.path().string());
    fs::remove(entry.path());
    ++entries;
  }
  ORVIK_FUZZ_CHECK(entries <= 1);
  return 0;
}
