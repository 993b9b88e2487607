#pragma once
// Shared pieces of the trust tests: private folders, environment variables set for one test,
// captured diagnostic lines, and certificate fixtures made with the openssl CLI.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/async/runtime.hpp"
#include "base/http.hpp"
#include "base/log.hpp"
#include "base/proxy_env.hpp"

#include "../base/http_test_support.hpp"
#include "../support/scoped_env.hpp"
#include "../support/source_paths.hpp"

namespace orvik::trust::testing {

namespace fs = std::filesystem;

// One temporary-folder fixture for every suite.
using orvik::base::testing::TempDir;

inline void write_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
}

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

using orvik::test_support::ScopedEnv;

// A home and a settings folder of their own, and none of the CA variables of the machine.
class IsolatedUser {
 public:
  IsolatedUser()
      : home_("HOME", (dir_ / "home").string()),
        config_("XDG_CONFIG_HOME", (dir_ / "config").string()),
        ssl_("SSL_CERT_FILE", std::nullopt),
        zandrel_("ZANDREL_CA_BUNDLE", std::nullopt),
        flatpak_("FLATPAK_ID", std::nullopt) {}
  // A start-up bundle selected here goes with the user.
  ~IsolatedUser() { (void)base::set_startup_roots(std::nullopt); }

  const TempDir& dir() const { return dir_; }
  fs::path home() const { return dir_ / "home"; }
  fs::path settings(std::string_view identifier) const {
    return dir_ / "config" / std::string(identifier);
  }
  fs::path shared_bundle() const { return home() / ".zandrel" / "agent" / "trusted-ca-bundle.pem"; }

 private:
  TempDir dir_;
  ScopedEnv home_, config_, ssl_, zandrel_, flatpak_;
};

// Every diagnostic line written while the object lives.
class LogCapture {
 public:
  LogCapture() {
    base::log::set_sink_for_tests([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { base::log::set_sink_for_tests({}); }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Puts the process's proxy state back as it was.
class ProxyStateGuard {
 public:
  ProxyStateGuard() : saved_(base::proxy_env()) {}
  ~ProxyStateGuard() { base::set_proxy_env(saved_); }

 private:
  base::ProxyEnv saved_;
};

// Standard output of a shell command; throws when it fails.
inline std::string shell(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("popen failed");
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  if (::pclose(pipe) != 0) throw std::runtime_error("command failed: " + command);
  return out;
}

// The oracle for certificate counts: what `openssl storeutl -certs` finds in a file.
inline std::size_t openssl_certificate_count(const fs::path& file) {
  std::string out = shell("openssl storeutl -certs '" + file.string() + "' 2>/dev/null");
  auto pos = out.rfind("Total found: ");
  if (pos == std::string::npos) throw std::runtime_error("no count from storeutl");
  return std::stoul(out.substr(pos + 13));
}

// The folder a fixture script (tests/trust/<script> DIR) filled. Fixtures are made once a day
// beside the test program and shared by its runs (ctest starts one process per test); treat
// them as read-only.
inline fs::path script_fixtures(const std::string& script_name) {
  const std::string script_path = orvik::test::source_dir() + "/tests/trust/" + script_name;
  const std::string script = read_text(script_path);
  const auto day = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  const fs::path home = fs::read_symlink("/proc/self/exe").parent_path();
  const fs::path done =
      home / fmt::format("{}-{:x}-{}", fs::path(script_name).stem().string(),
                         std::hash<std::string>{}(script), day.time_since_epoch().count());
  if (fs::exists(done)) return done;
  std::string tmpl = (home / "fixtures-new-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  shell("bash '" + script_path + "' '" + tmpl + "'");
  // Whole or not at all: a concurrent run may have finished first.
  std::error_code ec;
  fs::rename(tmpl, done, ec);
  if (ec) fs::remove_all(tmpl, ec);
  return done;
}

// The certificates of ca_fixtures.sh.
inline const fs::path& ca_fixtures() {
  static const fs::path dir = script_fixtures("ca_fixtures.sh");
  return dir;
}

inline std::string fixture(std::string_view name) { return read_text(ca_fixtures() / name); }

template <class T>
T run(boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(base::async::Runtime::shared().executor(), std::move(task),
                               boost::asio::use_future)
      .get();
}

}  // namespace orvik::trust::testing
