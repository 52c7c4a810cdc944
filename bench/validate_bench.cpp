/* validate_bench.cpp - what a `gauge-host validate` of one sample costs,
 * against peers measured side by side in the same iteration: how it scales
 * with --jobs, what it costs against `gauge-host run` meeting the same
 * plug-in, and what a fuzz frame costs against a run frame.
 *
 *   Validate/jobs:1 ... Validate/jobs:4   one whole validation of the auto-brake sample at
 *                                         strictness 5 (10,000 fuzz frames), real time; counters:
 *                                         validate_ms, and run_ms, a 1-frame `gauge-host run` of the
 *                                         demo panel (process start, load, a frame: the least a
 *                                         front-end meeting the plug-in pays), and their ratio
 *   FuzzFrame                             fuzz_us and run_us: the cost of one more frame, from a
 *                                         5,001-frame and a 1-frame fuzz run (one worker) and the
 *                                         same two `gauge-host run`s of the demo panel with its
 *                                         trace; frame_ratio = fuzz_us / run_us (goal: at most 2)
 *   WorkerStart/gauge-host[-worker]       one start and end of a worker program with no supervisor
 *   WineValidate/jobs:1, jobs:4           the same validation by the Windows build's gauge-host.exe
 *                                         under Wine (cmake/wine-run, warm) and by the native build,
 *                                         one after the other in each iteration; counters: wine_ms,
 *                                         native_ms, wine_ratio = wine_ms / native_ms (goal: at most 3
 *                                         at the same --jobs); skipped when the Windows tree
 *                                         (GAUGE_BENCH_WIN32_TREE, build/win32) has no gauge-host.exe
 *
 * Each figure is a process of its own, as a CI job runs it. Repeated, with
 * the minimum, median and maximum of every counter over the repetitions;
 * the goal of a validation at --jobs 4 is a median of at most 100 ms on the
 * 15-core machine (docs/performance.md, docs/validator.md).
 * Run: build/native/bench/gauge-validate-bench.
 */
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "quiet_run.h"


namespace {

/* A scratch folder for the scenarios and outputs of the peers, made once. */
constexpr int kFrames = 5000;

const std::string& Scratch() {
  /* Never destroyed: the exit handler that removes the folder reads it. */
  static const std::string* dir = [] {
    char pattern[] = "/tmp/gauge-validate-bench-XXXXXX";
    const char* made = mkdtemp(pattern);
    auto* path = new std::string(made == nullptr ? "." : made);
    for (int frames : {1, kFrames + 1}) {
      std::ofstream(*path + "/run" + std::to_string(frames) + ".json")
          << "{\"panel\": \"" << GAUGE_BENCH_ASSETS << "/demo/panel.txt\", \"frames\": " << frames << "}\n";
    }
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(Scratch(), ignored);
    });
    return path;
  }();
  return *dir;
}

/* Runs the program with args, its output to /dev/null; the wall time in
 * milliseconds, or a negative number when it did not end with want. */
double Timed(const std::vector<std::string>& args, int want = 0) {
  const auto begin = std::chrono::steady_clock::now();
  const int status = bench::RunQuietly(args);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
  return status == want ? ms : -1;
}

std::vector<std::string> ValidateArgs(int jobs, const std::vector<std::string>& more = {}) {
  std::vector<std::string> args = {GAUGE_BENCH_HOST_PROGRAM, "validate", GAUGE_BENCH_PLUGIN, "--seed", "3", "--strictness",
                                   "5", "--quiet", "--assets", GAUGE_BENCH_ASSETS, "--jobs", std::to_string(jobs)};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

std::vector<std::string> RunArgs(int frames) {
  return {GAUGE_BENCH_HOST_PROGRAM, "run", Scratch() + "/run" + std::to_string(frames) + ".json", "--out",
          Scratch() + "/out" + std::to_string(frames), "--quiet", "--plugins", GAUGE_BENCH_PLUGIN_DIR, "--assets",
          GAUGE_BENCH_ASSETS};
}

void MinMedianMax(benchmark::internal::Benchmark* b) {
  b->Repetitions(7)
      ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
      ->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); })
      ->ReportAggregatesOnly(true);
}

/* Ours and its peer, one after the other in each iteration: counters
 * named as the Pair says: ours' and the peer's mean milliseconds, and ours / peer. */
struct Pair {
  std::vector<std::string> ours, peer;
  const char *oursName, *peerName, *ratioName;
  const char* failed; /* why the benchmark stops when either does not succeed */
};

void TimePair(benchmark::State& state, const Pair& pair) {
  double ours = 0, peer = 0;
  for (auto _ : state) {
    const double o = Timed(pair.ours);
    const double p = Timed(pair.peer);
    if (o < 0 || p < 0) {
      state.SkipWithError(pair.failed);
      return;
    }
    ours += o;
    peer += p;
  }
  state.counters[pair.oursName] = ours / double(state.iterations());
  state.counters[pair.peerName] = peer / double(state.iterations());
  state.counters[pair.ratioName] = ours / peer;
}

void Validate(benchmark::State& state) {
  TimePair(state, {ValidateArgs(int(state.range(0))), RunArgs(1), "validate_ms", "run_ms", "ratio",
                   "gauge-host validate did not pass the sample, or run did not run the demo panel"});
}
BENCHMARK(Validate)->ArgName("jobs")->DenseRange(1, 4)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3)->Apply(MinMedianMax);

void FuzzFrame(benchmark::State& state) {
  double fuzz = 0, run = 0;
  for (auto _ : state) {
    const double fuzzLong = Timed(ValidateArgs(1, {"--only", "fuzz", "--frames", std::to_string(kFrames + 1)}));
    const double fuzzShort = Timed(ValidateArgs(1, {"--only", "fuzz", "--frames", "1"}));
    const double runLong = Timed(RunArgs(kFrames + 1));
    const double runShort = Timed(RunArgs(1));
    if (fuzzLong < 0 || fuzzShort < 0 || runLong < 0 || runShort < 0) {
      state.SkipWithError("a fuzz run or a run of the demo panel failed");
      return;
    }
    fuzz += (fuzzLong - fuzzShort) * 1000 / kFrames;
    run += (runLong - runShort) * 1000 / kFrames;
  }
  state.counters["fuzz_us"] = fuzz / double(state.iterations());
  state.counters["run_us"] = run / double(state.iterations());
  state.counters["frame_ratio"] = fuzz / run;
}
BENCHMARK(FuzzFrame)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Apply(MinMedianMax);

/* The Windows build's validation of its own auto-brake sample, through the
 * Wine runner, with the same arguments as the native one. */
std::vector<std::string> WineValidateArgs(int jobs) {
  const std::string tree = GAUGE_BENCH_WIN32_TREE;
  return {GAUGE_BENCH_SOURCE_DIR "/cmake/wine-run", tree + "/host/app/gauge-host.exe", "validate", tree + "/plugins/autobrake.dll",
          "--seed", "3", "--strictness", "5", "--quiet", "--assets", GAUGE_BENCH_ASSETS, "--jobs", std::to_string(jobs)};
}

void WineValidate(benchmark::State& state) {
  const int jobs = int(state.range(0));
  if (!std::filesystem::exists(std::string(GAUGE_BENCH_WIN32_TREE) + "/host/app/gauge-host.exe")) {
    state.SkipWithError("no Windows build in " GAUGE_BENCH_WIN32_TREE " (cmake --preset win32 && cmake --build --preset win32)");
    return;
  }
  /* Untimed first: the prefix's wineserver is then warm, as for an author's second run of the day. */
  static const bool warm = Timed(WineValidateArgs(jobs)) >= 0;
  if (!warm) {
    state.SkipWithError("gauge-host.exe validate did not pass its sample under Wine");
    return;
  }
  TimePair(state, {WineValidateArgs(jobs), ValidateArgs(jobs), "wine_ms", "native_ms", "wine_ratio",
                   "a validation of the sample did not pass, under Wine or natively"});
}
BENCHMARK(WineValidate)->ArgName("jobs")->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3)->Apply(MinMedianMax);

/* The program started as a worker with no supervisor: it loads, finds no
 * channel and ends at once (status 2), which is the part of a worker's life
 * that does not depend on the check. */
void WorkerStart(benchmark::State& state, const char* program) {
  for (auto _ : state) {
    if (Timed({program, "validate-worker"}, 2) < 0) {
      state.SkipWithError("the worker program did not start and refuse as expected");
      break;
    }
  }
}
BENCHMARK_CAPTURE(WorkerStart, gauge-host, GAUGE_BENCH_HOST_PROGRAM)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(WorkerStart, gauge-host-worker, GAUGE_BENCH_WORKER_PROGRAM)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
