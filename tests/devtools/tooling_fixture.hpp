/*
 * Lets a test call an asynchronous task as if it were a plain function and work on files below a
 * throwaway root. `TempHome` must be alive before the tested code reads the environment, and its
 * paths all hang off one root that is deleted with it. The file helpers turn failures into values
 * a comparison will show, so they need no error handling in the tests.
 */
#pragma once
// A private temporary folder that stands in for the user's home (HOME, SHELL and PATH set for
// the test), and a way to run one task of the tooling to its end.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "../base/async_test_support.hpp"
#include "../support/scoped_env.hpp"
#include "base/fs.hpp"

namespace orvik::devtools::testing {

namespace fs = std::filesystem;

template <class T>
T run(base::async::Task<T> task) {
  return base::async::testing::block_on(base::async::Runtime::shared(), std::move(task));
}

inline void write_bytes(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline void write_program(const fs::path& path, std::string_view script) {
  write_bytes(path, script);
  fs::permissions(path, fs::perms::owner_all);
}

// An unreadable file gives this marker text, so an expectation on the content fails visibly.
inline std::string read_bytes(const fs::path& path) {
  return base::read_file(path).value_or("<unreadable>");
}

// Permission bits only; 0 also stands for a path that cannot be examined.
inline unsigned mode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

class TempHome {
 public:
  // Canonical, so that paths built from it equal those a program reports after resolving links.
  TempHome() : root_(fs::canonical(base::make_private_temp_dir("orvik-tooling-").value())) {
    fs::create_directories(home());
    env_.set("HOME", home().string());
    env_.set("SHELL", "/bin/bash");
    env_.set("PATH", "/usr/bin:/bin");
    env_.unset("FLATPAK_ID");
    env_.unset("APPIMAGE");
  }
  ~TempHome() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const fs::path& root() const { return root_; }
  fs::path home() const { return root_ / "home"; }
  fs::path config_dir() const { return home() / ".zandrel" / "agent"; }
  test_support::ScopedEnv& env() { return env_; }

 private:
  fs::path root_;
  test_support::ScopedEnv env_;
};

}  // namespace orvik::devtools::testing
