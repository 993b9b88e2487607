#pragma once
// Runs one task to its end on a test runtime, on a strand of its own.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>

#include "base/async/runtime.hpp"

namespace orvik::base::async::testing {

template <class T>
T block_on(Runtime& rt, Task<T> task) {
  auto f = boost::asio::co_spawn(rt.make_strand(), std::move(task), boost::asio::use_future);
  // Only a hang ends here: a loaded machine may take a minute over real peers' work.
  if (f.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
    std::fprintf(stderr, "test task did not finish\n");
    std::abort();
  }
  return f.get();
}

}  // namespace orvik::base::async::testing
