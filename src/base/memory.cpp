#include "base/memory.hpp"

#include <malloc.h>
#ifdef ORVIK_JEMALLOC
#include <jemalloc/jemalloc.h>
#endif
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>

#include "base/async/runtime.hpp"

#ifdef ORVIK_JEMALLOC
// Read by jemalloc when it starts, before main; MALLOC_CONF in the environment adds to it. Four
// arenas shared by the threads, each thread with a cache of its own; pages freed for a second are
// given back by jemalloc's own thread, and blocks of a megabyte or more at once, so that a large
// reply's buffers are not kept on top of the next one.
extern "C" {
const char* malloc_conf =
    "narenas:4,background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:0,"
    "oversize_threshold:1048576";
}
#endif

namespace orvik::base {

namespace {

struct Release {
  boost::asio::steady_timer timer{async::Runtime::shared().executor()};
  std::atomic<bool> pending{false};  // the timer is armed or its release is queued
};

}  // namespace

void tune_allocator() {
#ifndef ORVIK_JEMALLOC  // else set up by malloc_conf when it started
  ::mallopt(M_ARENA_MAX, 1);
  ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
  ::mallopt(M_TOP_PAD, 4 << 20);
  ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
#endif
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
#ifdef ORVIK_JEMALLOC
      static_assert(MALLCTL_ARENAS_ALL == 4096, "the name below is of every arena");
      ::mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
#else
      ::malloc_trim(0);
#endif
    });
  });
}

}  // namespace orvik::base
