#pragma once
#include <gtest/gtest.h>

#include <memory>

#include "framework/headless/test_client.hpp"

namespace orvik::framework::testing {

using headless::Answer;
using headless::Harness;
using headless::HeadlessBackend;
using headless::TestClient;

inline WindowConfig window_config(std::string label, bool visible = true) {
  WindowConfig config;
  config.label = std::move(label);
  config.visible = visible;
  config.create = true;
  return config;
}

// Starts an application with one window "main" (created before the setup hook) and fails the
// test when it does not build.
inline std::unique_ptr<Harness> start(
    Harness::Configure configure = {}, RunHandler run = {},
    AppContext context = headless::test_context({window_config("main")})) {
  auto harness = Harness::start(std::move(context), std::move(configure), std::move(run));
  EXPECT_TRUE(harness) << (harness ? "" : harness.error());
  return harness ? std::move(*harness) : nullptr;
}

}  // namespace orvik::framework::testing
