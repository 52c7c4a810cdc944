/* workbench_bench.cpp - how fast the workbench (gauge-host view) answers a
 * rebuild, and what its window adds to a frame, each against its budget in
 * the same run.
 *
 *   gauge-workbench-bench BUILD_DIR [benchmark flags]
 *
 * Reload: the demo panel's two sample plug-ins are copied into a scratch
 * directory and the panel names the copies; each repetition writes one of
 * them again (as a linker does), then the view's own file watcher and
 * session do what the window's loop does, and the time from the end of the
 * write to the end of the first frame drawn by the new build is taken.
 * Budget: a median under 150 ms over 20 reloads.
 *
 * Frame: the demo panel at scale 3, a frame of the session alone against a
 * frame of the window's loop (the same frame, the watched-file check and the
 * window's picture, ImGui and the panel, on SDL's software renderer in a
 * hidden window). Budget: the window adds at most 2 ms a frame, which at
 * 60 frames per second leaves the engine most of its 16.7 ms. What the
 * window adds is also timed on its own, each frame (BM_WindowPart): the
 * session's frame waits for the worker process, whose wake-up time on a
 * shared machine varies by more than the window costs, and a difference of
 * two such times carries that noise; the verdict is on the direct figure. The session
 * runs the host in a worker process, gauge-host-worker from the build as the
 * view does (this program, started again as the engine's worker, when that
 * is not built); a frame of the host in this process is the peer that shows
 * what the round trip to the worker costs.
 */
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>

#include "core/host.h"
#include "engine/live_worker.h"
#include "app/workbench/session.h"
#include "app/workbench/watcher.h"
#include "app/workbench/workbench.h"

namespace fs = std::filesystem;

namespace {

std::string gBuild; /* the build directory: plugins/ and assets/ */

/* The view's worker program, as gauge-host finds it beside itself. */
std::string WorkerProgram() {
  const fs::path worker = fs::path(gBuild) / "host" / "app" / "gauge-host-worker";
  std::error_code code;
  return fs::is_regular_file(worker, code) ? worker.string() : "";
}
constexpr double kReloadBudgetMs = 150;
constexpr double kFrameBudgetMs = 2;
constexpr int kSettleMillis = 50; /* the view's default */

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

/* A scratch copy of the demo panel whose plug-ins are files of its own. */
struct Scratch {
  fs::path dir;
  Scratch() {
    dir = fs::temp_directory_path() / ("gauge_workbench_bench_" + std::to_string(getpid()));
    fs::create_directories(dir);
    for (const char* name : {"autobrake.so", "autothrottle.so"})
      fs::copy_file(fs::path(gBuild) / "plugins" / name, dir / name, fs::copy_options::overwrite_existing);
    std::string panel = ReadAll(fs::path(GAUGE_BENCH_SOURCE_DIR) / "assets/demo/panel.txt");
    for (const char* name : {"autobrake", "autothrottle"}) {
      const std::string word = std::string("gauge ") + name + " ";
      for (size_t at = panel.find(word); at != std::string::npos; at = panel.find(word, at + 1))
        panel.replace(at, word.size(), std::string("gauge ./") + name + ".so ");
    }
    std::ofstream(dir / "panel.txt") << panel;
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

void BM_ReloadToFirstFrame(benchmark::State& state) {
  Scratch scratch;
  gauge_workbench::SessionOptions options;
  options.panelPath = (scratch.dir / "panel.txt").string();
  options.engine.paths.assets = {gBuild + "/assets"};
  options.engine.workerProgram = WorkerProgram();
  gauge_workbench::Session session;
  std::string error;
  if (!session.Open(options, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  gauge_workbench::FileWatcher watcher(kSettleMillis);
  watcher.Watch(session.WatchedFiles());
  session.Step();
  const std::string bytes = ReadAll(scratch.dir / "autobrake.so");
  std::vector<double> times;
  for (auto _ : state) {
    {
      std::ofstream out(scratch.dir / "autobrake.so", std::ios::binary | std::ios::trunc);
      out.write(bytes.data(), std::streamsize(bytes.size()));
    }
    const auto written = std::chrono::steady_clock::now();
    bool reloaded = false;
    while (!reloaded && std::chrono::steady_clock::now() - written < std::chrono::seconds(5)) {
      const std::vector<std::string> settled = watcher.Poll();
      if (!settled.empty()) reloaded = session.Reload(settled).reloaded;
      /* The window's loop wakes at least this often while it waits. */
      if (!reloaded) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    session.Step();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - written).count();
    if (!reloaded) {
      state.SkipWithError("no reload within 5 s");
      return;
    }
    state.SetIterationTime(seconds);
    times.push_back(seconds * 1000);
  }
  std::sort(times.begin(), times.end());
  if (!times.empty()) {
    const double median = times[times.size() / 2];
    state.counters["median_ms"] = median;
    state.counters["budget_ms"] = kReloadBudgetMs;
    state.counters["settle_ms"] = kSettleMillis;
    std::fprintf(stderr, "reload to first frame: median %.1f ms of %zu (min %.1f, max %.1f); budget %.0f ms: %s\n",
                 median, times.size(), times.front(), times.back(), kReloadBudgetMs,
                 median < kReloadBudgetMs ? "within" : "OVER BUDGET");
  }
}
BENCHMARK(BM_ReloadToFirstFrame)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

std::unique_ptr<gauge_workbench::FrameLoop> OpenDemo() {
  static gauge_app::ViewOptions options; /* the loop keeps a reference */
  options.panelPath = std::string(GAUGE_BENCH_SOURCE_DIR) + "/assets/demo/panel.txt";
  options.engine.paths.plugins = {gBuild + "/plugins"};
  options.engine.paths.assets = {gBuild + "/assets"};
  options.scale = 3;
  options.fps = 60; /* the budget is for 60 frames a second */
  options.frames = 1; /* hidden window, no audio */
  options.engine.workerProgram = WorkerProgram();
  options.watch = true;
  auto loop = std::make_unique<gauge_workbench::FrameLoop>(options, stdout, stderr);
  return loop->Open() ? std::move(loop) : nullptr;
}

double gEngineMs = 0, gViewMs = 0, gHostMs = 0, gWindowMs = 0;

/* The peer: the same panel's frame drawn by a host in this process, no worker. */
void BM_HostFrameInProcess(benchmark::State& state) {
  gauge_host::HostOptions options;
  options.pluginDirs = {gBuild + "/plugins"};
  options.assetDirs = {gBuild + "/assets"};
  gauge_host::Host host(options);
  std::string error;
  if (!host.LoadPanel(std::string(GAUGE_BENCH_SOURCE_DIR) + "/assets/demo/panel.txt", &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  for (auto _ : state) {
    host.DrawFrame();
    /* The window copies the pictures out each frame, as the session receives them. */
    benchmark::DoNotOptimize(host.panel().pixels.data());
  }
}
BENCHMARK(BM_HostFrameInProcess)->Unit(benchmark::kMillisecond)->MinTime(1.0);

/* One frame benchmark: the demo panel, and a frame of the loop as given. */
template <void (gauge_workbench::FrameLoop::*kFrame)()>
void BM_Frame(benchmark::State& state) {
  auto loop = OpenDemo();
  if (!loop) {
    state.SkipWithError("the demo panel does not open");
    return;
  }
  for (auto _ : state) (loop.get()->*kFrame)();
}
void BM_EngineFrame(benchmark::State& state) { BM_Frame<&gauge_workbench::FrameLoop::EngineFrame>(state); }
void BM_ViewFrame(benchmark::State& state) { BM_Frame<&gauge_workbench::FrameLoop::ViewFrame>(state); }
/* A frame of the loop with only the window's part of it timed. */
void BM_WindowPart(benchmark::State& state) {
  auto loop = OpenDemo();
  if (!loop) {
    state.SkipWithError("the demo panel does not open");
    return;
  }
  for (auto _ : state) {
    loop->EngineFrame();
    const auto start = std::chrono::steady_clock::now();
    loop->WindowPart();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}
BENCHMARK(BM_EngineFrame)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_ViewFrame)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_WindowPart)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseManualTime();

/* Keeps the per-frame times of the two frame benchmarks for the verdict. */
class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const double ms = run.GetAdjustedRealTime() * (run.time_unit == benchmark::kMillisecond ? 1 : 1e-6);
      if (run.benchmark_name().rfind("BM_EngineFrame", 0) == 0) gEngineMs = ms;
      if (run.benchmark_name().rfind("BM_ViewFrame", 0) == 0) gViewMs = ms;
      if (run.benchmark_name().rfind("BM_HostFrameInProcess", 0) == 0) gHostMs = ms;
      if (run.benchmark_name().rfind("BM_WindowPart", 0) == 0) gWindowMs = ms;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  /* The sessions' engine workers are this program too. */
  if (argc > 1 && std::string(argv[1]) == gauge_engine::kLiveWorkerCommand) return gauge_engine::RunLiveWorker(argc, argv);
  if (argc < 2 || argv[1][0] == '-') {
    std::fprintf(stderr, "usage: gauge-workbench-bench BUILD_DIR [benchmark flags]\n");
    return 2;
  }
  gBuild = argv[1];
  setenv("SDL_VIDEODRIVER", "dummy", 0);
  argv[1] = argv[0];
  --argc;
  ++argv;
  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (gEngineMs > 0 && gViewMs > 0 && gWindowMs > 0)
    std::fprintf(stderr,
                 "frame at scale 3: engine %.3f ms, with the window %.3f ms (%.3f ms more); the window's part timed alone "
                 "%.3f ms; budget %.0f ms: %s\n",
                 gEngineMs, gViewMs, gViewMs - gEngineMs, gWindowMs, kFrameBudgetMs,
                 gWindowMs <= kFrameBudgetMs ? "within" : "OVER BUDGET");
  if (gEngineMs > 0 && gHostMs > 0)
    std::fprintf(stderr, "frame of the demo panel: host in this process %.3f ms, in the worker %.3f ms: the worker adds %.3f ms\n",
                 gHostMs, gEngineMs, gEngineMs - gHostMs);
  benchmark::Shutdown();
  return 0;
}
