// Spawn-and-wait of /bin/true: the cost of one child process run end to end, next to a plain
// posix_spawn + waitpid loop doing the same (run.sh compares the two).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/async/runtime.hpp"
#include "base/process.hpp"

namespace {

namespace asio = boost::asio;
using orvik::base::async::Runtime;

// ChildProcess with no pipes, waited for on the blocking thread (posix_spawn + pidfd).
void BM_SpawnWaitBare(benchmark::State& state) {
  Runtime& rt = Runtime::shared();
  orvik::base::ChildSpec spec;
  spec.program = "/bin/true";
  spec.out = orvik::base::Stdio::null();
  spec.err = orvik::base::Stdio::null();
  spec.die_with_parent = state.range(0) != 0;
  for (auto _ : state) {
    auto child = orvik::base::ChildProcess::spawn(spec, rt.executor());
    if (!child || child->wait_blocking().code != 0) state.SkipWithError("spawn failed");
  }
  state.counters["spawns/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SpawnWaitBare)->ArgName("fork")->Arg(0)->Arg(1)->UseRealTime();

// The peer: posix_spawn with standard output and error on /dev/null, then waitpid.
void BM_PosixSpawnLoop(benchmark::State& state) {
  const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  posix_spawn_file_actions_t fa;
  ::posix_spawn_file_actions_init(&fa);
  ::posix_spawn_file_actions_adddup2(&fa, devnull, 1);
  ::posix_spawn_file_actions_adddup2(&fa, devnull, 2);
  char program[] = "/bin/true";
  char* argv[] = {program, nullptr};
  for (auto _ : state) {
    pid_t pid = -1;
    int status = 0;
    if (::posix_spawn(&pid, program, &fa, nullptr, argv, environ) != 0 ||
        ::waitpid(pid, &status, 0) != pid || status != 0) {
      state.SkipWithError("spawn failed");
    }
  }
  ::posix_spawn_file_actions_destroy(&fa);
  ::close(devnull);
  state.counters["spawns/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PosixSpawnLoop)->UseRealTime();

// run_process: both pipes drained on the runtime, exit awaited through the pidfd.
void BM_RunProcess(benchmark::State& state) {
  Runtime& rt = Runtime::shared();
  for (auto _ : state) {
    orvik::base::ProcessSpec spec;
    spec.program = "/bin/true";
    auto r = asio::co_spawn(rt.make_strand(),
                            orvik::base::run_process(std::move(spec), {}, std::nullopt),
                            asio::use_future)
                 .get();
    if (!r || r->exit_code != 0) state.SkipWithError("run failed");
  }
  state.counters["spawns/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RunProcess)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
