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

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "core/host.h"
#include "engine/live_worker.h"
#include "app/workbench/session.h"
#include "app/workbench/watcher.h"
#include "app/workbench/workbench.h"

namespace fs = std::filesystem;

extern char** environ;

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
constexpr double kWindowReloadBudgetMs = 10; /* the window's loop against the session driven directly */
constexpr int kSettleMillis = 50; /* the view's default */

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

/* A scratch copy of the demo panel whose plug-ins are files of its own. */
struct Scratch {
  fs::path dir;
  explicit Scratch(const std::string& label) {
    dir = fs::temp_directory_path() / ("gauge_workbench_bench_" + std::to_string(getpid()) + "_" + label);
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

/* A session on a scratch panel, reloaded the way the window's loop does it:
 * each Reload rewrites one plug-in file (as a linker does), then polls the
 * view's own file watcher until the settled file is reloaded. */
class SessionReloads {
 public:
  explicit SessionReloads(const std::string& label) : scratch_(label) {}
  bool Open(std::string* error) {
    gauge_workbench::SessionOptions options;
    options.panelPath = (scratch_.dir / "panel.txt").string();
    options.engine.paths.assets = {gBuild + "/assets"};
    options.engine.workerProgram = WorkerProgram();
    if (!session_.Open(options, error)) return false;
    watcher_.Watch(session_.WatchedFiles());
    session_.Step();
    bytes_ = ReadAll(scratch_.dir / "autobrake.so");
    return true;
  }
  /* Milliseconds from the end of the write to Reload's return (where the
   * window prints its status line) and to the end of the first frame of the
   * new build; false when no reload came within 5 s. */
  bool Reload(double* reloadedMs, double* drawnMs) {
    {
      std::ofstream out(scratch_.dir / "autobrake.so", std::ios::binary | std::ios::trunc);
      out.write(bytes_.data(), std::streamsize(bytes_.size()));
    }
    const auto written = std::chrono::steady_clock::now();
    bool reloaded = false;
    while (!reloaded && std::chrono::steady_clock::now() - written < std::chrono::seconds(5)) {
      const std::vector<std::string> settled = watcher_.Poll();
      if (!settled.empty()) reloaded = session_.Reload(settled).reloaded;
      /* The window's loop wakes at least this often while it waits. */
      if (!reloaded) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    *reloadedMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - written).count();
    session_.Step();
    *drawnMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - written).count();
    return reloaded;
  }

 private:
  Scratch scratch_;
  gauge_workbench::Session session_;
  gauge_workbench::FileWatcher watcher_{kSettleMillis};
  std::string bytes_;
};

void BM_ReloadToFirstFrame(benchmark::State& state) {
  SessionReloads reloads("session");
  std::string error;
  if (!reloads.Open(&error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  std::vector<double> times;
  for (auto _ : state) {
    double reloadedMs = 0, drawnMs = 0;
    if (!reloads.Reload(&reloadedMs, &drawnMs)) {
      state.SkipWithError("no reload within 5 s");
      return;
    }
    state.SetIterationTime(drawnMs / 1000);
    times.push_back(drawnMs);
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

/* `gauge-host view` as an author starts it, on the scratch panel: the window's
 * own loop (on SDL's dummy video driver, which this program sets for its
 * children too), its status lines read from a pipe. */
class ViewProcess {
 public:
  explicit ViewProcess(std::vector<std::string> words) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    out_ = fds[0];
  }
  ~ViewProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  bool started() const { return pid_ > 0 && out_ >= 0; }

  /* The next status line that holds `word`, or "" when none came in time. */
  std::string NextStatus(const std::string& word, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (size_t eol; (eol = buffer_.find('\n')) != std::string::npos;) {
        std::string line = buffer_.substr(0, eol);
        buffer_.erase(0, eol + 1);
        if (line.rfind("status:", 0) == 0 && line.find(word) != std::string::npos) return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd wait{out_, POLLIN, 0};
      if (poll(&wait, 1, int(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t got = read(out_, chunk, sizeof chunk);
      if (got <= 0) return ""; /* the view ended */
      buffer_.append(chunk, size_t(got));
    }
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
};

std::vector<double> gWindowReloadedMs, gSessionReloadedMs;

/* The same reload through the window's loop, timed to the status line that
 * tells of the new build (printed when Reload returns), each repetition
 * paired with one of a session driven directly to the same point, so both
 * sides see the same machine. */
void BM_ReloadThroughTheWindow(benchmark::State& state) {
  Scratch scratch("window");
  const std::string host = gBuild + "/host/app/gauge-host";
  ViewProcess view({host, "view", (scratch.dir / "panel.txt").string(), "--fps", "60", "--mute", "--assets",
                    gBuild + "/assets"});
  SessionReloads peer("peer");
  std::string error;
  if (!view.started() || !peer.Open(&error)) {
    state.SkipWithError(view.started() ? error.c_str() : "gauge-host view did not start");
    return;
  }
  const std::string bytes = ReadAll(scratch.dir / "autobrake.so");
  const auto rewrite = [&] {
    std::ofstream out(scratch.dir / "autobrake.so", std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
  };
  /* The view prints nothing until something happens: rewrite until a reload
   * is told, which shows its watcher is in place. Untimed. */
  bool ready = false;
  for (int attempt = 0; attempt < 30 && !ready; ++attempt) {
    rewrite();
    ready = !view.NextStatus("reloaded", std::chrono::milliseconds(1000)).empty();
  }
  if (!ready) {
    state.SkipWithError("gauge-host view told no reload");
    return;
  }
  for (auto _ : state) {
    rewrite();
    const auto written = std::chrono::steady_clock::now();
    const bool told = !view.NextStatus("reloaded", std::chrono::seconds(5)).empty();
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - written).count();
    double peerMs = 0, drawnMs = 0;
    if (!told || !peer.Reload(&peerMs, &drawnMs)) {
      state.SkipWithError(told ? "the peer session did not reload within 5 s" : "no reload told within 5 s");
      return;
    }
    state.SetIterationTime(ms / 1000);
    gWindowReloadedMs.push_back(ms);
    gSessionReloadedMs.push_back(peerMs);
  }
}
BENCHMARK(BM_ReloadThroughTheWindow)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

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
  if (!gWindowReloadedMs.empty() && gWindowReloadedMs.size() == gSessionReloadedMs.size()) {
    std::vector<double> more;
    for (size_t i = 0; i < gWindowReloadedMs.size(); ++i) more.push_back(gWindowReloadedMs[i] - gSessionReloadedMs[i]);
    const double added = Median(more);
    std::fprintf(stderr,
                 "reload through the window: median %.1f ms (min %.1f, max %.1f), the session driven directly to the same "
                 "point %.1f ms; the window adds a median %.1f ms (min %.1f, max %.1f) of %zu pairs; budget %.0f ms: %s\n",
                 Median(gWindowReloadedMs), *std::min_element(gWindowReloadedMs.begin(), gWindowReloadedMs.end()),
                 *std::max_element(gWindowReloadedMs.begin(), gWindowReloadedMs.end()), Median(gSessionReloadedMs), added,
                 *std::min_element(more.begin(), more.end()), *std::max_element(more.begin(), more.end()), more.size(),
                 kWindowReloadBudgetMs, added <= kWindowReloadBudgetMs ? "within" : "OVER BUDGET");
  }
  benchmark::Shutdown();
  return 0;
}
