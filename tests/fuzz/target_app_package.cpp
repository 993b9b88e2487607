// An application's update package: a tar archive from the update server, of which only the one
// folder named after the product is unpacked, into the folder given, holding nothing but folders,
// regular files and links that stay inside it.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <string>

#include "base/fs.hpp"
#include "fuzz_target.hpp"
#include "platform/installer.hpp"

ORVIK_FUZZ_TARGET(app_package) {
  namespace fs = std::filesystem;
  // One private folder for the whole run, removed when the process ends.
  struct Folder {
    fs::path path;
    Folder() {
      std::string templ = (fs::temp_directory_path() / "orvik-fuzz-package-XXXXXX").string();
      ORVIK_FUZZ_CHECK(mkdtemp(templ.data()) != nullptr);
      path = templ;
    }
    ~Folder() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  };
  static const Folder scratch;
  const fs::path folder = scratch.path / "unpacked";
  fs::create_directory(folder);
  orvik::base::UniqueFd package(::memfd_create("package", MFD_CLOEXEC));
  ORVIK_FUZZ_CHECK(package.ok());
  ORVIK_FUZZ_CHECK(
      orvik::base::write_all(package.get(), {reinterpret_cast<const char*>(data), size}) == 0);
  (void)orvik::platform::unpack_package(package.get(), folder, "Suite");
  // Whatever was unpacked is inside the folder, and every link leads inside it too.
  const fs::path root = fs::canonical(folder);
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const fs::file_status status = entry.symlink_status();
    ORVIK_FUZZ_CHECK(
        fs::is_regular_file(status) || fs::is_directory(status) || fs::is_symlink(status),
        entry.path().string());
    if (fs::is_symlink(status)) {
      const fs::path target = fs::weakly_canonical(entry.path());
      const auto [end, _] = std::mismatch(root.begin(), root.end(), target.begin(), target.end());
      ORVIK_FUZZ_CHECK(end == root.end(), entry.path().string());
    }
  }
  // Nothing beside it.
  ORVIK_FUZZ_CHECK(std::distance(fs::directory_iterator(scratch.path), fs::directory_iterator()) ==
                   1);
  fs::remove_all(folder);
  return 0;
}
