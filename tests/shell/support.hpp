#pragma once
// Helpers of the shell's tests: environment variables set for one test, temporary folders,
// captured diagnostic lines, and a CA certificate made with the openssl CLI.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "../support/scoped_env.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"

namespace orvik::shell::testing {

using orvik::test_support::ScopedEnv;

class TempDir {
 public:
  TempDir() {
    auto made = base::make_private_temp_dir("orvik-shell-test");
    EXPECT_TRUE(made) << (made ? "" : made.error());
    if (made) path_ = *made;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A fresh home and configuration folder, no Flatpak, no inherited CA bundle variables.
struct IsolatedUser {
  TempDir home;
  TempDir config;
  ScopedEnv home_env{"HOME", home.path().string()};
  ScopedEnv config_env{"XDG_CONFIG_HOME", config.path().string()};
  ScopedEnv flatpak{"FLATPAK_ID", std::nullopt};
  ScopedEnv zandrel_bundle{"ZANDREL_CA_BUNDLE", std::nullopt};
  ScopedEnv ssl_cert_file{"SSL_CERT_FILE", std::nullopt};
};

// Every diagnostic line written while it lives.
class CapturedLines {
 public:
  CapturedLines() {
    base::log::set_sink_for_tests([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~CapturedLines() { base::log::set_sink_for_tests({}); }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// A self-signed CA certificate as PEM, made by the openssl CLI in `dir`.
inline std::string make_ca_pem(const std::filesystem::path& dir, const std::string& name) {
  std::filesystem::path key = dir / (name + ".key");
  std::filesystem::path cert = dir / (name + ".pem");
  std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
      "-days 2 -subj /CN=" +
      name + " -keyout '" + key.string() + "' -out '" + cert.string() + "' >/dev/null 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return read_text(cert);
}

}  // namespace orvik::shell::testing
