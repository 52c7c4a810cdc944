/* fault_bench.cpp - what catching a fault where it happens costs.
 *
 *   GuardedSurfaces   100,000 frames of the demo panel with its surfaces between
 *                     guard pages (run's and the view's default) and the same
 *                     100,000 with canary words, interleaved in each iteration:
 *                     the counter guardedOverCanaries is the ratio of their times
 *                     (goal: at most 1.05)
 *   FailingRun        gauge-host run of a scenario whose gauge writes to address
 *                     16 in its first frame: the whole failing run, verdict included
 *   SymbolizeFault    reading the fault plug-in's debug information for a stack of
 *                     eight of its frames, as the supervisor does once per fault;
 *                     the counter addedMs is its time (goal: at most 200 ms), and
 *                     overFailingRun its share of FailingRun's time
 *
 * Run: build/native/bench/gauge-fault-bench (native only).
 */
#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/host.h"
#include "engine/frame_driver.h"
#include "process/symbols.h"
#include "process/worker_process.h"

#include "quiet_run.h"


namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kPluginDir = GAUGE_BENCH_PLUGIN_DIR;
const std::string kAssetDir = GAUGE_BENCH_ASSET_DIR;
const std::string kFaultPlugin = GAUGE_BENCH_FAULT_PLUGIN;
constexpr int kFrames = 100000;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

/* kFrames frames of the demo panel on a host guarding its surfaces so; seconds. */
double DemoRun(gauge_host::HostOptions::SurfaceGuard guard, std::string* error) {
  gauge_host::HostOptions options;
  options.pluginDirs = {kPluginDir};
  options.assetDirs = {kAssetDir};
  options.surfaceGuard = guard;
  gauge_host::Host host(options);
  host.SetTraceSink(nullptr, false);
  gauge_engine::FrameDriver driver(&host);
  if (!host.LoadPanel(kAssetDir + "/demo/panel.txt", error)) return 0;
  const gauge_engine::Timeline nothing;
  const auto start = Clock::now();
  for (int frame = 0; frame < kFrames; ++frame) driver.Frame(nothing);
  return Seconds(Clock::now() - start);
}

void GuardedSurfaces(benchmark::State& state) {
  double guarded = 0, canaries = 0;
  std::string error;
  bool guardedFirst = true;
  for (auto _ : state) {
    /* Each side goes first every other time, so neither has the warmer caches. */
    if (guardedFirst) guarded += DemoRun(gauge_host::HostOptions::SurfaceGuard::kPagesAfter, &error);
    canaries += DemoRun(gauge_host::HostOptions::SurfaceGuard::kCanaryWords, &error);
    if (!guardedFirst) guarded += DemoRun(gauge_host::HostOptions::SurfaceGuard::kPagesAfter, &error);
    guardedFirst = !guardedFirst;
    if (!error.empty()) state.SkipWithError(error.c_str());
  }
  state.counters["guardedOverCanaries"] = canaries > 0 ? guarded / canaries : 0;
  state.counters["guardedFramesPerSecond"] = guarded > 0 ? double(kFrames) * double(state.iterations()) / guarded : 0;
}
BENCHMARK(GuardedSurfaces)->Unit(benchmark::kMillisecond)->Iterations(6)->UseRealTime();

/* A scratch directory with a one-gauge panel of the fault plug-in. */
fs::path FaultScenario() {
  const fs::path dir = fs::temp_directory_path() / ("gauge-fault-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "panel.txt") << "panel 40 20 background #000000\n"
                                   << "gauge " << fs::path(kFaultPlugin).replace_extension().string()
                                   << " signature falt at 0 0 size 20 10 name f\nend\n";
  std::ofstream(dir / "scenario.json") << R"({"panel": "panel.txt", "frames": 2})";
  return dir;
}

double failingRunSeconds = 0;

void FailingRun(benchmark::State& state) {
  const fs::path dir = FaultScenario();
  setenv("GAUGE_TEST_FAULT", "crash:DrawGauge:1", 1);
  const std::string scenario = (dir / "scenario.json").string(), out = (dir / "out").string();
  const std::vector<std::string> words = {GAUGE_BENCH_HOST_PROGRAM, "run", scenario, "--out", out, "--quiet"};
  double total = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (bench::RunQuietly(words) != 3) {
      state.SkipWithError("gauge-host run did not end with the fault's exit status 3");
      break;
    }
    total += Seconds(Clock::now() - start);
  }
  unsetenv("GAUGE_TEST_FAULT");
  fs::remove_all(dir);
  failingRunSeconds = state.iterations() > 0 ? total / double(state.iterations()) : 0;
}
BENCHMARK(FailingRun)->Unit(benchmark::kMillisecond)->UseRealTime();

void SymbolizeFault(benchmark::State& state) {
  void* library = dlopen(kFaultPlugin.c_str(), RTLD_NOW | RTLD_LOCAL);
  Dl_info where{};
  void* entry = library != nullptr ? dlsym(library, "DLLInit") : nullptr;
  if (entry == nullptr || dladdr(entry, &where) == 0) {
    state.SkipWithError("cannot load the fault plug-in");
    return;
  }
  const uint64_t offset = uint64_t(uintptr_t(entry) - uintptr_t(where.dli_fbase));
  gauge_process::Fault fault;
  for (uint64_t i = 0; i < 8; ++i) {
    gauge_process::StackFrame frame;
    frame.modulePath = kFaultPlugin;
    frame.module = fs::path(kFaultPlugin).filename().string();
    frame.offset = offset + 4 * i;
    fault.stack.push_back(frame);
  }
  double total = 0;
  for (auto _ : state) {
    gauge_process::Fault copy = fault;
    const auto start = Clock::now();
    gauge_process::Symbolize(&copy);
    total += Seconds(Clock::now() - start);
    if (!copy.stack.front().symbolized()) state.SkipWithError("the fault plug-in's frames were not symbolised");
  }
  dlclose(library);
  const double each = state.iterations() > 0 ? total / double(state.iterations()) : 0;
  state.counters["addedMs"] = each * 1000;
  state.counters["overFailingRun"] = failingRunSeconds > 0 ? each / failingRunSeconds : 0;
}
BENCHMARK(SymbolizeFault)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
