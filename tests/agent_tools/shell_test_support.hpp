#pragma once
// Fixtures for the command tests: environment variables set for one test, and waiting for the
// processes a command leaves behind.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include "../support/scoped_env.hpp"

namespace orvik::agent::tools::testing {

using orvik::test_support::ScopedEnv;

// Long enough for a loaded machine to start a shell or reap a killed process.
inline constexpr std::chrono::seconds kSettleLimit{30};

// Polls for a file a command writes (at most kSettleLimit); its first line.
inline std::optional<std::string> wait_for_file_line(const std::filesystem::path& path) {
  const auto until = std::chrono::steady_clock::now() + kSettleLimit;
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream in(path);
    std::string line;
    if (in && std::getline(in, line) && !line.empty()) return line;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}

// True once the process no longer runs (gone, or a zombie nobody has reaped yet).
inline bool process_gone(int pid) {
  const auto until = std::chrono::steady_clock::now() + kSettleLimit;
  while (std::chrono::steady_clock::now() < until) {
    if (::kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string content;
    std::getline(stat, content);
    const auto close = content.rfind(')');
    if (close != std::string::npos && close + 2 < content.size() && content[close + 2] == 'Z') {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

inline void write_executable(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), 0755);
}

}  // namespace orvik::agent::tools::testing
