/* validate_bench.cpp - how `gauge-host validate --jobs N` scales: the wall
 * time of one whole validation of the auto-brake sample at the default
 * strictness (10,000 fuzz frames in four shards), with 1 to 4 checks at once,
 * and what starting one worker costs.
 *
 *   Validate/jobs:1 ... Validate/jobs:4   real time of one `gauge-host validate` run
 *   WorkerStart/gauge-host                start and end of gauge-host as a worker (its peer)
 *   WorkerStart/gauge-host-worker         the same of the worker program it starts instead
 *
 * The ratio jobs:1 / jobs:N is what counts (docs/performance.md; goal: at
 * least 3 at 4 jobs). Each run is a process of its own, as a CI job runs it,
 * so the cost of starting a worker per check is in the figure; the
 * WorkerStart pair shows that cost, which a validation pays once per check
 * and fuzz shard. Run: build/native/bench/gauge-validate-bench.
 */
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

extern char** environ;

namespace {

void Validate(benchmark::State& state) {
  const std::string command = std::string("\"") + GAUGE_BENCH_HOST_PROGRAM + "\" validate \"" + GAUGE_BENCH_PLUGIN +
                              "\" --seed 3 --strictness 5 --quiet --jobs " + std::to_string(state.range(0)) +
                              " > /dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("gauge-host validate did not pass the sample");
      return;
    }
  }
}
BENCHMARK(Validate)->ArgName("jobs")->DenseRange(1, 4)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

/* The program started as a worker with no supervisor: it loads, finds no
 * channel and ends at once (status 2), which is the part of a worker's life
 * that does not depend on the check. */
void WorkerStart(benchmark::State& state, const char* program) {
  std::string path = program, command = "validate-worker";
  char* argv[] = {path.data(), command.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    pid_t pid = 0;
    int status = 0;
    if (posix_spawn(&pid, program, &actions, nullptr, argv, environ) != 0 || waitpid(pid, &status, 0) != pid ||
        !WIFEXITED(status) || WEXITSTATUS(status) != 2) {
      state.SkipWithError("the worker program did not start and refuse as expected");
      break;
    }
  }
  posix_spawn_file_actions_destroy(&actions);
}
BENCHMARK_CAPTURE(WorkerStart, gauge-host, GAUGE_BENCH_HOST_PROGRAM)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(WorkerStart, gauge-host-worker, GAUGE_BENCH_WORKER_PROGRAM)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
