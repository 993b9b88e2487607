#pragma once
// A private folder per test with HOME, XDG_CONFIG_HOME and TMPDIR pointed into it, so that the
// default vault folder (home/Documents/Zandrel/Registrazioni) lies inside it as well.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>

#include "../support/scoped_env.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "recordings/recording_vault_commands.hpp"

namespace orvik::recordings::testing {

namespace fs = std::filesystem;

inline void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A command's answer as the page would see it: compact JSON, or "error: " and the text.
inline std::string answer(const VaultCommandResult& r) {
  return r ? base::to_compact(*r) : "error: " + r.error();
}

// A path as a JSON string.
inline std::string text_of(const fs::path& p) {
  return base::to_compact(base::OrderedJson(p.string()));
}

using orvik::test_support::ScopedEnv;

class VaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = base::make_private_temp_dir("orvik-vault-test-");
    ASSERT_TRUE(made) << made.error();
    // Resolved, so that expected canonical paths can be written as plain joins.
    root_ = fs::canonical(*made);
    home_ = root_ / "home";
    fs::create_directories(home_ / "Documents");
    fs::create_directories(root_ / "config");
    fs::create_directories(root_ / "tmp");
    env_.set("HOME", home_.string());
    env_.set("XDG_CONFIG_HOME", (root_ / "config").string());
    env_.set("TMPDIR", (root_ / "tmp").string());
    vault_ = home_ / "Documents" / "Zandrel" / "Registrazioni";
    outside_ = root_ / "outside";
    fs::create_directories(outside_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  ScopedEnv env_;
  fs::path root_, home_, vault_, outside_;
};

}  // namespace orvik::recordings::testing
