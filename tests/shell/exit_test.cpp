// The exit path: the ordered cleanup with its lines, the second exit request that waits for it,
// and the restart that stops the agent without blocking the event loop.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

#include "framework/headless/test_client.hpp"
#include "shell/exit.hpp"
#include "shell/flags.hpp"
#include "support.hpp"

namespace orvik::shell {
namespace {

using framework::headless::Harness;
using testing::CapturedLines;

// Starts a headless application with the exit handler built from replaceable cleanup steps, asks
// it to end in different ways, and compares the exit code, the lines written and the closing
// events. Each recording step writes a line, so the captured list shows steps and reports
// interleaved. Capturing has to begin before the start, and the lines are read after wait_exit has
// returned, when the cleanup is over.
framework::WindowConfig window(std::string label) {
  framework::WindowConfig config;
  config.label = std::move(label);
  return config;
}

// Steps that write a line of their own, so that their order among the cleanup's lines shows.
ExitParts recording_parts() {
  ExitParts parts;
  parts.clear_upload_sessions = [] { base::log::tagged_out("step uploads"); };
  parts.stop_serve_sidecar = [] { base::log::tagged_out("step sidecar"); };
  parts.shutdown_agent_host = [] { base::log::tagged_out("step hubs"); };
  parts.save_all_window_geometry = [](framework::AppHandle&) {
    base::log::tagged_out("step windows");
  };
  parts.closing_pause = std::chrono::milliseconds(20);
  return parts;
}

class ExitTest : public ::testing::Test {
 protected:
  // The flag belongs to the process, not to one application, so a value left by an earlier test
  // would otherwise reach the next one.
  void SetUp() override { EXIT_CLEANUP_STARTED = false; }
  void TearDown() override { EXIT_CLEANUP_STARTED = false; }

  void start(std::vector<framework::WindowConfig> windows, ExitParts parts) {
    auto harness = Harness::start(framework::headless::test_context(std::move(windows)), {},
                                  make_exit_handler(std::move(parts)));
    ASSERT_TRUE(harness) << harness.error();
    harness_ = std::move(*harness);
    // Added after the start but before a test asks for an exit, so no announcement is missed. The
    // listener fills the list while the test may read it, hence the lock.
    harness_->app().listen_any(std::string(APP_CLOSING_EVENT), [this](const framework::Event& e) {
      std::lock_guard lock(mu_);
      closing_payloads_.emplace_back(e.payload());
    });
  }
  std::vector<std::string> closing_payloads() {
    std::lock_guard lock(mu_);
    return closing_payloads_;
  }

  std::unique_ptr<Harness> harness_;
  std::mutex mu_;
  std::vector<std::string> closing_payloads_;
};

// Each step's own line stands before the report on it, so a report written before its step had
// finished would break the comparison.
const std::vector<std::string> CLEANUP_LINES = {
    "[SHUTDOWN] Exit requested, starting cleanup...",
    "step uploads",
    "[SHUTDOWN] Upload sessions cleared",
    "step sidecar",
    "[SHUTDOWN] Agent sidecar stopped",
    "step hubs",
    "[SHUTDOWN] Agent sessions saved",
    "step windows",
    "[SHUTDOWN] Window state saved",
    "[SHUTDOWN] Exiting...",
};

TEST_F(ExitTest, AnExitRunsTheCleanupInOrderAndEndsWithItsCode) {
  CapturedLines lines;
  start({window("main")}, recording_parts());
  harness_->app().exit(3);
  EXPECT_EQ(harness_->wait_exit(), 3);
  EXPECT_EQ(lines.lines(), CLEANUP_LINES);
  // Exactly one event, whose payload is JSON null; a second announcement would lengthen the list.
  EXPECT_EQ(closing_payloads(), std::vector<std::string>{"null"});
}

TEST_F(ExitTest, TheLastWindowClosingExitsWithZeroAfterTheCleanup) {
  CapturedLines lines;
  start({window("main")}, recording_parts());
  harness_->backend().request_close("main");
  EXPECT_EQ(harness_->wait_exit(), 0);
  EXPECT_EQ(lines.lines(), CLEANUP_LINES);
}

TEST_F(ExitTest, WithoutAMainWindowNothingIsAnnouncedButEveryStepRuns) {
  CapturedLines lines;
  start({window("widget")}, recording_parts());
  harness_->app().exit(0);
  EXPECT_EQ(harness_->wait_exit(), 0);
  EXPECT_EQ(lines.lines(), CLEANUP_LINES);
  EXPECT_TRUE(closing_payloads().empty());
}

TEST_F(ExitTest, ASecondExitDuringTheCleanupWaitsForTheSessionsToBeSaved) {
  CapturedLines lines;
  std::promise<void> hubs_entered, release_hubs;
  // A std::function needs a copyable callable, which a plain future would prevent; the shared one
  // can be captured by value.
  std::shared_future<void> released = release_hubs.get_future().share();
  ExitParts parts = recording_parts();
  parts.shutdown_agent_host = [&hubs_entered, released] {
    hubs_entered.set_value();
    released.wait();
    base::log::tagged_out("step hubs");
  };
  start({window("main")}, parts);
  harness_->app().exit(0);
  // Without this wait the second request could arrive before the cleanup has reached the blocked
  // step.
  hubs_entered.get_future().wait();

  harness_->app().exit(5);
  // Once the loop has handled the second request, it is still running.
  ASSERT_TRUE(harness_->backend().call([] {}));
  EXPECT_TRUE(harness_->backend().loop_running());

  release_hubs.set_value();
  // The later request's code replaces the 0 of the first, and the unchanged list of lines shows
  // that the cleanup ran once.
  EXPECT_EQ(harness_->wait_exit(), 5);
  EXPECT_EQ(lines.lines(), CLEANUP_LINES);
}

TEST_F(ExitTest, ARestartStopsTheAgentOffTheLoopAndWritesNothing) {
  CapturedLines lines;
  std::atomic<bool> uploads_cleared{false}, hubs_done{false};
  // Filled in after the start, because the handle exists only then. The step captures the pointer
  // by reference and reads it when it runs.
  framework::AppHandle* app = nullptr;
  ExitParts parts = recording_parts();
  parts.clear_upload_sessions = [&] { uploads_cleared = true; };
  parts.stop_serve_sidecar = [] {};
  // The hubs' shutdown needs the event loop: a loop blocked on it would never get here.
  parts.shutdown_agent_host = [&] {
    std::promise<void> ran;
    (void)app->run_on_main_thread([&ran] { ran.set_value(); });
    ran.get_future().wait();
    hubs_done = true;
  };
  start({window("main")}, parts);
  framework::AppHandle handle = harness_->app();
  app = &handle;
  handle.restart();
  EXPECT_EQ(harness_->wait_exit(), framework::RESTART_EXIT_CODE);
  EXPECT_TRUE(uploads_cleared);
  EXPECT_TRUE(hubs_done);
  EXPECT_TRUE(lines.lines().empty());
  EXPECT_TRUE(closing_payloads().empty());
  // A restart does not go through the ordered cleanup, so the flag stays unset.
  EXPECT_FALSE(EXIT_CLEANUP_STARTED);
}

}  // namespace
}  // namespace orvik::shell
