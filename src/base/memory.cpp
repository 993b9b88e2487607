#include "base/memory.hpp"

#include <malloc.h>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>

#include "base/async/runtime.hpp"

namespace orvik::base {

namespace {

struct Release {
  boost::asio::steady_timer timer{async::Runtime::shared().executor()};
  std::atomic<bool> pending{false};  // the timer is armed or its release is queued
};

}  // namespace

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
