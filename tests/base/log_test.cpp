/*
 * Checks the log's record format, its level filter and its whole-line writes. The fixture installs
 * a sink that collects lines in memory, while the thread test removes it and points descriptor 2
 * at a temporary file to take the real output path. Level and sink are shared by the whole log, so
 * the fixture puts the level back and drops the sink after each test.
 */
#include "base/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace orvik::base::log {
namespace {

using ::testing::MatchesRegex;

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = min_level();
    // The sink holds a pointer to this fixture, so it must be gone before the fixture is. Each
    // line is copied, as the view need not outlive the call.
    set_sink_for_tests([this](std::string_view line) { lines_.emplace_back(line); });
  }
  void TearDown() override {
    set_sink_for_tests({});
    set_min_level(saved_);
  }
  Level saved_{};
  std::vector<std::string> lines_;
};

TEST_F(LogTest, FormatsRecordsAndFiltersBelowTheMinimum) {
  set_min_level(Level::Warn);
  debug("app_core::tunnel", "hidden");
  info("app_core::tunnel", "hidden");
  warn("app_core::tunnel", "peer went quiet");
  error("app_core", "boom");
  // Tagged lines carry no level: they pass the Warn filter and arrive without time or target,
  // making four lines with the two records above.
  tagged_out("[tunnel] up");
  tagged_err("[tunnel] down");
  ASSERT_EQ(lines_.size(), 4u);
  EXPECT_THAT(
      lines_[0],
      MatchesRegex(
          R"(\[[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\]\[app_core::tunnel\]\[WARN\] peer went quiet)"));
  EXPECT_THAT(lines_[1], MatchesRegex(R"(\[..:..:..\]\[app_core\]\[ERROR\] boom)"));
  EXPECT_EQ(lines_[2], "[tunnel] up");
  EXPECT_EQ(lines_[3], "[tunnel] down");

  lines_.clear();
  set_min_level(Level::Trace);
  trace("t", "a");
  debug("t", "b");
  info("t", "c");
  ASSERT_EQ(lines_.size(), 3u);
  EXPECT_THAT(lines_[0], MatchesRegex(R"(.*\[t\]\[TRACE\] a)"));
  EXPECT_THAT(lines_[1], MatchesRegex(R"(.*\[t\]\[DEBUG\] b)"));
  EXPECT_THAT(lines_[2], MatchesRegex(R"(.*\[t\]\[INFO\] c)"));
  EXPECT_TRUE(enabled(Level::Trace));
}

// Lines written from many threads to a real descriptor arrive whole, one per line.
TEST_F(LogTest, ThreadsNeverInterleaveLinesOnStderr) {
  set_sink_for_tests({});
  set_min_level(Level::Warn);
  char path[] = "/tmp/orvik-log-test-XXXXXX";
  const int file = mkstemp(path);
  ASSERT_GE(file, 0);
  const int saved_err = dup(STDERR_FILENO);
  ASSERT_GE(saved_err, 0);
  // Descriptor 2 itself is replaced, so output written to it by number lands in the file too.
  ASSERT_EQ(dup2(file, STDERR_FILENO), STDERR_FILENO);

  const std::string payload(3000, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) warn(std::to_string(t), payload);
    });
  }
  // All writers must finish before descriptor 2 is put back, or late lines would miss the file and
  // the count.
  for (auto& th : threads) th.join();
  dup2(saved_err, STDERR_FILENO);
  close(saved_err);
  close(file);

  std::ifstream in(path);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    // The prefix is 20 characters: 10 for the bracketed time, 3 for the one-digit target and 7 for
    // the level with its space. Torn or joined lines have another length.
    ASSERT_EQ(line.size(), 20 + payload.size()) << line.substr(0, 40);
    EXPECT_THAT(line.substr(0, 20), MatchesRegex(R"(\[..:..:..\]\[[0-3]\]\[WARN\] )"));
    EXPECT_EQ(line.substr(20), payload);
  }
  EXPECT_EQ(count, 200);
  unlink(path);
}

TEST(LogLevelTest, NamesAndOrder) {
  EXPECT_EQ(level_name(Level::Warn), "WARN");
  EXPECT_EQ(level_name(Level::Error), "ERROR");
  EXPECT_LT(Level::Trace, Level::Debug);
  EXPECT_LT(Level::Info, Level::Warn);
}

}  // namespace
}  // namespace orvik::base::log
