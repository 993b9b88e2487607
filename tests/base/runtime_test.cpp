#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>
#include <boost/asio/co_spawn.hpp>

#include <future>
#include <stdexcept>

#include "base/async/runtime.hpp"

namespace {

using orvik::base::async::Runtime;
using orvik::base::async::Task;

TEST(Runtime, EscapedExceptionBecomesPanicText) {
  Runtime rt(2, 2);
  std::promise<std::string> panic;
  rt.spawn([]() -> Task<void> {
    throw std::runtime_error("boom");
    co_return;
  }(), [&](std::string what) { panic.set_value(std::move(what)); });
  EXPECT_EQ(panic.get_future().get(), "boom");
}

}  // namespace
