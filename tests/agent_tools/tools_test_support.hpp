#pragma once
// Fixtures for the tool tests: a private temporary tree removed at the end, the environment
// pointed at it, shell oracles, and running a task to its end from a test body.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>

#include "base/async/runtime.hpp"
#include "base/fs.hpp"

namespace orvik::agent::tools::testing {

namespace fs = std::filesystem;

template <class T>
T run(boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(base::async::Runtime::shared().make_strand(), std::move(task),
                               boost::asio::use_future)
      .get();
}

inline void write_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

inline std::string read_text(const fs::path& path) {
  return base::read_file(path).value_or("<unreadable>");
}

inline std::string shell_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// The first line the command prints; nullopt when it fails.
inline std::optional<std::string> command_line(const std::string& command) {
  FILE* p = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  if (::pclose(p) != 0) return std::nullopt;
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Lexical resolution as GNU realpath does it without looking at links.
inline std::optional<std::string> realpath_lexical(const std::string& path) {
  return command_line("realpath -m -s -- " + shell_quote(path));
}
// The real path of an existing file.
inline std::optional<std::string> realpath_existing(const std::string& path) {
  return command_line("realpath -e -- " + shell_quote(path));
}

// A fresh folder with HOME pointed into it and the agent's folder variables cleared, so the
// control-file checks look at this tree only.
class TempTree {
 public:
  TempTree() {
    root_ = fs::canonical(base::make_private_temp_dir("orvik-tools-test-").value());
    saved_home_ = save("HOME");
    saved_config_ = save("ORVIK_CONFIG_DIR");
    saved_orvik_home_ = save("ORVIK_HOME");
    fs::create_directories(root_ / "home");
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::unsetenv("ORVIK_CONFIG_DIR");
    ::unsetenv("ORVIK_HOME");
  }
  ~TempTree() {
    restore("HOME", saved_home_);
    restore("ORVIK_CONFIG_DIR", saved_config_);
    restore("ORVIK_HOME", saved_orvik_home_);
    std::error_code ec;
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const fs::path& root() const { return root_; }
  std::string str(const fs::path& rel = {}) const {
    return rel.empty() ? root_.string() : (root_ / rel).string();
  }

 private:
  static std::optional<std::string> save(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
  static void restore(const char* name, const std::optional<std::string>& v) {
    if (v) {
      ::setenv(name, v->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  fs::path root_;
  std::optional<std::string> saved_home_, saved_config_, saved_orvik_home_;
};

}  // namespace orvik::agent::tools::testing
