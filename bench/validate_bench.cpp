/* validate_bench.cpp - how `gauge-host validate --jobs N` scales: the wall
 * time of one whole validation of the auto-brake sample at the default
 * strictness (10,000 fuzz frames in four shards), with 1 to 4 checks at once.
 *
 *   Validate/jobs:1 ... Validate/jobs:4   real time of one `gauge-host validate` run
 *
 * The ratio jobs:1 / jobs:N is what counts (docs/performance.md; goal: at
 * least 3 at 4 jobs). Each run is a process of its own, as a CI job runs it,
 * so the cost of starting a worker per check is in the figure. Run:
 * build/native/bench/gauge-validate-bench.
 */
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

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

}  // namespace

BENCHMARK_MAIN();
