/*
 * Checks how a host command is built, run and read. Raw output goes through an OutputAccumulator,
 * which holds back unfinished UTF-8 characters and cuts the middle out of a flood while it is
 * still arriving; one test compares it with a plain version of the same cut. The run tests start
 * real /bin/sh processes on the shared runtime and wait on a future. Those about the time limit
 * use a ManualClock: they first wait for the script's pid file, then for the runner to sleep on
 * the clock, and only then move time forward.
 */
#include "agent/tools/command_runner.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <random>
#include <regex>
#include <string>
#include <vector>

#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"
#include "base/text.hpp"
#include "shell_test_support.hpp"
#include "tools_test_support.hpp"

namespace orvik::agent::tools {
namespace {

namespace fs = std::filesystem;
using base::async::CancellationToken;
using base::async::ManualClock;

// U+FFFD in UTF-8. An unfinished stretch such as E2 82 becomes one of these, not one per byte.
const std::string kReplacement = "\xEF\xBF\xBD";

// Feeds the reads in order, then flushes, which turns a character still unfinished at the end into
// a replacement.
std::string decode_reads(const std::vector<std::string>& reads) {
  OutputAccumulator acc;
  for (const auto& r : reads) append_output_chunk(acc, r);
  return flush_output(acc);
}

TEST(OutputDecoding, ReadsSplitInsideCharacters) {
  struct Case {
    std::string name;
    std::vector<std::string> reads;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"two-byte split", {"caf\xC3", "\xA9!"}, "caf\xC3\xA9!"},
      {"four-byte in three reads", {"\xF0\x9F", "\x98", "\x80"}, "\xF0\x9F\x98\x80"},
      {"invalid byte mid-read",
       {"a\xFF"
        "b"},
       "a" + kReplacement + "b"},
      {"cut off at the end", {"ok\xE2\x82"}, "ok" + kReplacement},
      // The read with the invalid byte decodes its unfinished character at once.
      {"invalid then unfinished",
       {"\xFFx\xE2\x82", "\xAC"},
       kReplacement + "x" + kReplacement + kReplacement},
      {"pending then invalid", {"\xE2\x82", "A"}, kReplacement + "A"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_reads(c.reads), c.want) << c.name;

  // Bytes of an unfinished character wait in pending() and stay out of text(), so text read early
  // does not show half a character.
  OutputAccumulator acc;
  append_output_chunk(acc, "\xE2\x82");
  EXPECT_EQ(acc.text(), "");
  EXPECT_EQ(acc.pending(), "\xE2\x82");
}

TEST(OutputDecoding, FloodIsCutWhileReading) {
  // Head and tail are recognisable; a character of two units in the middle counts double.
  std::string flood = "HEAD";
  while (flood.size() < 200000) flood += "0123456789\xF0\x9F\x98\x80";
  flood += "TAIL";
  OutputAccumulator acc;
  // The limit has to hold after each read, not just at the end, so the text held stays bounded
  // however much arrives. The running unit count must agree with the text as well.
  for (size_t i = 0; i < flood.size(); i += kReadBufferSize) {
    append_output_chunk(acc, std::string_view(flood).substr(i, kReadBufferSize));
    ASSERT_LE(acc.units(), kOutputCutUnits);
    ASSERT_EQ(acc.units(), base::utf16_len(acc.text()));
  }
  const std::string text = flush_output(acc);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      text, m, std::regex("\n\\.\\.\\. \\[(\\d+) characters truncated\\] \\.\\.\\.\n")));
  const std::string head = text.substr(0, static_cast<size_t>(m.position(0)));
  const std::string tail = text.substr(static_cast<size_t>(m.position(0) + m.length(0)));
  // The head is still the first 30000 units of the whole flood, however many cuts were made.
  EXPECT_EQ(head, std::string(base::truncate_utf16(flood, 30000)));
  EXPECT_EQ(flood.substr(flood.size() - tail.size()), tail);
  // Text that arrives after the last cut joins the tail, so the tail can be longer than the head.
  EXPECT_GT(base::utf16_len(tail), 30000u);
  EXPECT_GT(std::stoul(m[1]), 0u);
}

// The running cut as first written: the whole text, cut with truncate_middle after every read.
// The accumulator keeps its parts apart for speed and must give exactly this text.
std::string reference_decode(const std::vector<std::string>& reads, bool check_each,
                             OutputAccumulator* acc) {
  std::string text, pending;
  size_t units = 0;
  for (size_t i = 0; i < reads.size(); ++i) {
    pending += reads[i];
    const base::Utf8Scan scan = base::scan_utf8(pending);
    const bool whole = scan.valid_up_to == pending.size();
    // An unfinished character at the very end waits for the next read, but an invalid byte sends
    // all of pending through at once. For "caf" and C3, take is 3 and C3 stays; for FF x E2 82,
    // take is all 4 bytes and both bad stretches become replacements.
    const size_t take = whole || !scan.cut_at_end ? pending.size() : scan.valid_up_to;
    const std::string decoded = base::sanitize_utf8(std::string_view(pending).substr(0, take));
    units += base::utf16_len(decoded);
    text += decoded;
    pending.erase(0, take);
    // The marker left by the cut has a length of its own and is part of the text from then on, so
    // the units are counted afresh.
    if (units > kOutputCutUnits) {
      text = base::truncate_middle(text, kOutputKeepUnits);
      units = base::utf16_len(text);
    }
    acc->append(reads[i]);
    // text() has to join the parts, so it is compared on every 97th read only. The string returned
    // here cannot match finish(), which fails the test.
    if (check_each && i % 97 == 0 && acc->text() != text) return "<differs after a read>";
  }
  return text + base::sanitize_utf8(pending);
}

TEST(OutputDecoding, CutMatchesTheWholeTextCut) {
  // Pieces of every width, invalid bytes and characters split across reads, in reads of every
  // size; and a head that falls one unit short because a character of two units comes next.
  const std::vector<std::string> alphabet = {
      "a", "xyz\n", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xFF", "\xE2\x82"};
  // Fixed, so that a failing round can be repeated.
  std::mt19937 rng(7);
  for (int round = 0; round < 6; ++round) {
    // The h's fill 29999 units and the next character needs two, so a head of 30000 would split it
    // and has to stop at 29999.
    std::string flood = round == 0 ? std::string(29999, 'h') + alphabet[4] : std::string();
    // The weights follow the order of alphabet. Odd rounds make "a" rare and so bring more
    // multi-byte characters; round 0 favours the one of two units.
    std::discrete_distribution<int> pick(
        {round % 2 ? 1.0 : 20.0, 4, 3, 3, round == 0 ? 30.0 : 3.0, 0.2, 0.2});
    while (flood.size() < 700000) flood += alphabet[static_cast<size_t>(pick(rng))];
    std::vector<std::string> reads;
    // Rounds 3 to 5 use reads of at most 40 bytes, which split characters far more often.
    std::uniform_int_distribution<size_t> size(1, round < 3 ? kReadBufferSize : 40);
    for (size_t at = 0; at < flood.size();) {
      const size_t n = std::min(size(rng), flood.size() - at);
      reads.push_back(flood.substr(at, n));
      at += n;
    }
    OutputAccumulator acc;
    // Rounds 0 and 3 also compare the text along the way.
    const std::string want = reference_decode(reads, round % 3 == 0, &acc);
    EXPECT_EQ(acc.finish(), want) << "round " << round;
  }
}

// A command through /bin/sh -c, run to its end on the shared runtime.
struct PendingRun {
  std::future<CommandOutcome> done;
};

// Returns at once while the coroutine runs on its own strand, so a test can act on the command
// before it ends. timing can carry a pointer to a test's clock, and that clock must outlive the
// run.
PendingRun start(const std::string& script, const fs::path& cwd, double timeout_ms,
                 CancellationToken cancel, RunnerTiming timing) {
  ChildEnvironment env;
  // PATH is all the scripts need to find sleep and setsid; the check that HOME is unset relies on
  // nothing else being passed.
  env.inherited = {{"PATH", "/usr/bin:/bin"}};
  HostCommand cmd = spawn_host_command("/bin/sh", {"-c", script}, cwd.string(), env);
  return {
      boost::asio::co_spawn(base::async::Runtime::shared().make_strand(),
                            run_host_command(std::move(cmd), timeout_ms, std::move(cancel), timing),
                            boost::asio::use_future)};
}

// Blocks until the command has ended.
CommandOutcome run_now(const std::string& script, const fs::path& cwd) {
  return start(script, cwd, 60000, CancellationToken(), {}).done.get();
}

TEST(RunHostCommand, OutputsAndExitCode) {
  testing::TempTree tree;
  const CommandOutcome o = run_now("printf 'out'; printf 'err' >&2; pwd >&2; exit 7", tree.root());
  EXPECT_EQ(o.stdout_text, "out");
  EXPECT_EQ(o.stderr_text, "err" + tree.str() + "\n");
  EXPECT_EQ(o.exit_code, 7);
  EXPECT_FALSE(o.spawn_error);
  EXPECT_FALSE(o.timed_out || o.aborted);

  // A shell ended by a signal reports 128 + the signal, so it never reads as success.
  EXPECT_EQ(run_now("kill -9 $$", tree.root()).exit_code, 137);
  // Only what the caller passes reaches the child.
  EXPECT_EQ(run_now("printf '%s' \"${HOME-unset}\"", tree.root()).stdout_text, "unset");
}

TEST(RunHostCommand, FloodFromARealProcess) {
  testing::TempTree tree;
  // 2000 rounds of 100 zeros plus HEAD and TAIL make 200008 characters, enough to force the cut.
  const CommandOutcome o = run_now(
      "printf HEAD; i=0; while [ $i -lt 2000 ]; do printf '%0100d' 0; i=$((i+1)); done; printf "
      "TAIL",
      tree.root());
  EXPECT_LE(base::utf16_len(o.stdout_text), kOutputCutUnits);
  EXPECT_EQ(o.stdout_text.substr(0, 10), "HEAD000000");
  EXPECT_NE(o.stdout_text.find(" characters truncated] ...\n"), std::string::npos);
  EXPECT_EQ(o.stdout_text.substr(o.stdout_text.size() - 6), "00TAIL");
}

TEST(RunHostCommand, StartFailures) {
  testing::TempTree tree;
  ChildEnvironment env;
  auto run = [](HostCommand cmd) {
    return testing::run(run_host_command(std::move(cmd), 60000, CancellationToken()));
  };
  // A failed start comes back inside the outcome, with an error text and no exit code;
  // spawn_host_command itself does not report it. A missing working folder gives the same text as
  // a missing program.
  const CommandOutcome missing_program =
      run(spawn_host_command(tree.str("no-such-shell"), {}, tree.str(), env));
  EXPECT_EQ(missing_program.spawn_error, "No such file or directory (os error 2)");
  EXPECT_FALSE(missing_program.exit_code);
  const CommandOutcome missing_folder =
      run(spawn_host_command("/bin/sh", {"-c", "true"}, tree.str("gone"), env));
  EXPECT_EQ(missing_folder.spawn_error, "No such file or directory (os error 2)");
}

TEST(RunHostCommand, TimeoutKillsTheBackgroundGrandchild) {
  testing::TempTree tree;
  ManualClock clock;
  // The shell ends at once, but the background sleep has inherited stdout and keeps the pipe open,
  // so the run goes on until the limit. The pid file holds the pid of the sleep first, then that
  // of the shell.
  PendingRun run = start("echo started; sleep 100 & echo \"$! $$\" > pid", tree.root(), 1000,
                         CancellationToken(), {&clock, kKillGrace});
  const auto pids = testing::wait_for_file_line(tree.root() / "pid");
  ASSERT_TRUE(pids);
  const auto space = pids->find(' ');
  ASSERT_NE(space, std::string::npos);
  const auto pid = pids->substr(0, space);
  // The limit must strike after the shell has ended, or the shell itself is what it kills.
  ASSERT_TRUE(testing::process_gone(std::stoi(pids->substr(space + 1))));
  // Time may move only once the runner sleeps on the clock; otherwise the 1000 ms step could pass
  // before the limit is armed.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(std::chrono::milliseconds(1000));
  const CommandOutcome o = run.done.get();
  EXPECT_TRUE(o.timed_out);
  EXPECT_FALSE(o.aborted);
  EXPECT_EQ(o.exit_code, 0);  // the shell itself had ended
  EXPECT_EQ(o.stdout_text, "started\n");
  EXPECT_TRUE(testing::process_gone(std::stoi(pid)));
}

TEST(RunHostCommand, CancelKillsTheTree) {
  testing::TempTree tree;
  ManualClock clock;
  CancellationToken cancel;
  // wait keeps the shell alive, so the cancel meets a running shell with a running child. The
  // clock never moves here, which rules out the time limit as the cause.
  PendingRun run =
      start("sleep 100 & echo $! > pid; wait", tree.root(), 1000, cancel, {&clock, kKillGrace});
  const auto pid = testing::wait_for_file_line(tree.root() / "pid");
  ASSERT_TRUE(pid);
  cancel.cancel();
  const CommandOutcome o = run.done.get();
  EXPECT_TRUE(o.aborted);
  EXPECT_FALSE(o.timed_out);
  EXPECT_TRUE(testing::process_gone(std::stoi(*pid)));
}

TEST(RunHostCommand, GivesUpAfterTheGraceWhenAPipeStaysOpen) {
  testing::TempTree tree;
  ManualClock clock;
  // setsid leaves the process group, so the kill cannot reach it; it keeps stdout open. The
  // child writes its pid itself once it has left: the shell's $! is known before that.
  PendingRun run = start("echo before; setsid sh -c 'echo $$ > pid; exec sleep 100' & wait",
                         tree.root(), 1000, CancellationToken(), {&clock, kKillGrace});
  // exec keeps the pid, so the number written is that of the sleep itself.
  const auto pid = testing::wait_for_file_line(tree.root() / "pid");
  ASSERT_TRUE(pid);
  ASSERT_TRUE(clock.wait_for_sleepers(1, std::chrono::seconds(60)));
  clock.advance(std::chrono::milliseconds(1000));
  // The grace period, armed once the kill has gone out (slow on a loaded machine).
  ASSERT_TRUE(clock.wait_for_sleepers(1, std::chrono::seconds(60)));
  // With the pipe still open, the end of the grace period is what lets the run finish. Output read
  // by then is kept, and the test ends the stray sleep itself.
  clock.advance(kKillGrace);
  const CommandOutcome o = run.done.get();
  ::kill(std::stoi(*pid), SIGKILL);
  EXPECT_TRUE(o.timed_out);
  EXPECT_EQ(o.stdout_text, "before\n");
}

TEST(SpawnHostCommand, DirectAndThroughFlatpak) {
  testing::TempTree tree;
  testing::ScopedEnv env;
  env.set("FLATPAK_ID", std::nullopt);
  ChildEnvironment child_env;
  child_env.inherited = {{"PATH", "/bin"}, {"LANG", "C"}};
  // PATH is in both lists: the forwarded value wins.
  child_env.forwarded = {{"ORVIK_LOCAL_AGENT", "1"}, {"PATH", "/usr/bin"}};
  const HostCommand direct = spawn_host_command("bash", {"/x/run.sh"}, "/w", child_env);
  EXPECT_EQ(direct.program, "bash");
  EXPECT_EQ(direct.cwd, "/w");
  EXPECT_EQ(direct.env, (std::map<std::string, std::string>{
                            {"LANG", "C"}, {"ORVIK_LOCAL_AGENT", "1"}, {"PATH", "/usr/bin"}}));

  env.set("FLATPAK_ID", "");  // present, even empty
  env.set("XDG_CACHE_HOME", tree.str("cache"));
  // Through Flatpak the folder and the forwarded variables travel as flags, with TMPDIR added. The
  // inherited LANG is left out, cwd stays empty and env has no value.
  const HostCommand host = spawn_host_command("bash", {"/x/run.sh"}, "/w", child_env);
  EXPECT_EQ(host.program, "flatpak-spawn");
  EXPECT_EQ(host.args, (std::vector<std::string>{"--host", "--watch-bus", "--directory=/w",
                                                 "--env=ORVIK_LOCAL_AGENT=1", "--env=PATH=/usr/bin",
                                                 "--env=TMPDIR=" + tree.str("cache/orvik-tmp"),
                                                 "bash", "/x/run.sh"}));
  EXPECT_EQ(host.cwd, "");
  EXPECT_FALSE(host.env);
}

}  // namespace
}  // namespace orvik::agent::tools
