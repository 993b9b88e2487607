#include "base/memory.hpp"

#include <malloc.h>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/async/runtime.hpp"

namespace orvik::base {

namespace {

struct Release {
  boost::asio::steady_timer timer{async::Runtime::shared().executor()};
  std::atomic<bool> pending{false};  // the timer is armed or its release is queued
};

constexpr const char* kTunables = "GLIBC_TUNABLES";
// Set for the second start only: "-" when GLIBC_TUNABLES was unset, otherwise "=" and its value.
constexpr const char* kRestartMark = "ORVIK_ALLOCATOR_RESTART";
constexpr std::string_view kCacheDepth = "glibc.malloc.tcache_count";
constexpr std::string_view kCacheDepthSetting = "glibc.malloc.tcache_count=128";

void restore_tunables(std::string_view mark) {
  if (mark.starts_with('=')) {
    ::setenv(kTunables, std::string(mark.substr(1)).c_str(), 1);
  } else {
    ::unsetenv(kTunables);
  }
  ::unsetenv(kRestartMark);
}

bool under_valgrind() {
  const char* preload = std::getenv("LD_PRELOAD");
  return preload != nullptr &&
         std::string_view(preload).find("vgpreload") != std::string_view::npos;
}

}  // namespace

void start_with_deep_allocator_caches(char** argv) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  (void)argv;
  return;
#else
  if (const char* mark = std::getenv(kRestartMark)) {
    restore_tunables(mark);
    return;
  }
  const char* tunables = std::getenv(kTunables);
  if (argv == nullptr || argv[0] == nullptr || under_valgrind() ||
      (tunables != nullptr &&
       std::string_view(tunables).find(kCacheDepth) != std::string_view::npos)) {
    return;
  }
  // The program's own file by its real name, so that the process keeps its name; not when the
  // file was replaced since the start.
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return;
  self[n] = '\0';
  if (std::string_view(self, static_cast<std::size_t>(n)).ends_with(" (deleted)") ||
      ::access(self, X_OK) != 0) {
    return;
  }
  const std::string mark = tunables != nullptr ? "=" + std::string(tunables) : std::string("-");
  std::string tuned = tunables != nullptr && *tunables != '\0'
                          ? std::string(tunables) + ":" + std::string(kCacheDepthSetting)
                          : std::string(kCacheDepthSetting);
  ::setenv(kRestartMark, mark.c_str(), 1);
  ::setenv(kTunables, tuned.c_str(), 1);
  ::execv(self, argv);
  restore_tunables(mark);  // it did not start: run on as we are
#endif
}

void tune_allocator() {
  ::mallopt(M_ARENA_MAX, 1);
  ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
  ::mallopt(M_TOP_PAD, 4 << 20);
  ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
}

void release_free_memory_soon() {
  // Leaked with the runtime it runs on.
  static Release* release = new Release;
  if (release->pending.exchange(true)) return;
  release->timer.expires_after(std::chrono::seconds(1));
  release->timer.async_wait([](boost::system::error_code ec) {
    if (ec) {
      release->pending = false;
      return;
    }
    boost::asio::post(async::Runtime::shared().blocking_pool(), [] {
      release->pending = false;
      ::malloc_trim(0);
    });
  });
}

}  // namespace orvik::base
