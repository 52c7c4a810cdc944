/* loop_bench.cpp - the author's loop, edit -> build -> see, on both targets:
 * the sample auto-brake's source is touched (an edit that changes nothing,
 * so the tree stays as it is), its plug-in rebuilt, and the demo scenario
 * run with the build tree's gauge-host, natively and as gauge-host.exe
 * through the Wine runner.
 *
 *   Loop/native   touch, cmake --build build/native --target autobrake, gauge-host run
 *   Loop/win32    the same in build/win32, gauge-host.exe run under Wine (warm)
 *
 * The figure that counts is Loop/win32 / Loop/native (goal: at most 2);
 * the program prints it with the verdict after the table. Before timing,
 * each side runs once untimed: Wine's prefix and its wineserver (which the
 * runner keeps alive between runs) are warm, as they are for an author
 * after the first run of the day. Repetitions of the two sides alternate
 * (--benchmark_enable_random_interleaving) so a busy moment of the machine
 * weighs on both.
 *
 *   build/native/bench/gauge-loop-bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
 */
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Target {
  const char* name;
  std::string tree;
  std::string host; /* the command that runs gauge-host, quoted */
};

std::string Quote(const std::string& text) { return "'" + text + "'"; }

const std::vector<Target>& Targets() {
  static const std::vector<Target> targets = {
      {"native", GAUGE_BENCH_NATIVE_TREE, Quote(std::string(GAUGE_BENCH_NATIVE_TREE) + "/host/app/gauge-host")},
      {"win32", GAUGE_BENCH_WIN32_TREE,
       Quote(std::string(GAUGE_BENCH_SOURCE_DIR) + "/cmake/wine-run") + " " +
           Quote(std::string(GAUGE_BENCH_WIN32_TREE) + "/host/app/gauge-host.exe")},
  };
  return targets;
}

std::map<std::string, double>& Medians() {
  static std::map<std::string, double> medians;
  return medians;
}

/* One pass of the loop; false when a step failed. */
bool Pass(const Target& target, const std::string& out) {
  const fs::path source = fs::path(GAUGE_BENCH_SOURCE_DIR) / "Samples" / "autobrake" / "autobrake.cpp";
  std::error_code code;
  fs::last_write_time(source, fs::file_time_type::clock::now(), code);
  if (code) return false;
  const std::string build = "cmake --build " + Quote(target.tree) + " --target autobrake > /dev/null";
  const std::string run = target.host + " run " + Quote(std::string(GAUGE_BENCH_SOURCE_DIR) + "/assets/demo/scenario.json") +
                          " --out " + Quote(out) + " > /dev/null 2>&1";
  return std::system(build.c_str()) == 0 && std::system(run.c_str()) == 0;
}

void Loop(benchmark::State& state, const Target* target) {
  if (!fs::exists(target->tree + "/CMakeCache.txt")) {
    state.SkipWithError((target->tree + " is not configured (cmake --preset " + target->name + ")").c_str());
    return;
  }
  const std::string out = (fs::temp_directory_path() / (std::string("gauge-loop-bench-") + target->name)).string();
  if (!Pass(*target, out)) { /* untimed: warms Wine, the build tree and the page cache */
    state.SkipWithError("a pass of the loop failed (build or run)");
    return;
  }
  std::vector<double> seconds;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!Pass(*target, out)) {
      state.SkipWithError("a pass of the loop failed (build or run)");
      break;
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(took);
    seconds.push_back(took);
  }
  std::error_code code;
  fs::remove_all(out, code);
  if (!seconds.empty()) {
    std::sort(seconds.begin(), seconds.end());
    /* The least of each side's medians over the repetitions: the figure a busy moment moves least. */
    const double median = seconds[seconds.size() / 2];
    auto [at, fresh] = Medians().emplace(target->name, median);
    if (!fresh && median < at->second) at->second = median;
  }
}

struct Register {
  Register() {
    for (const Target& target : Targets())
      benchmark::RegisterBenchmark((std::string("Loop/") + target.name).c_str(), Loop, &target)
          ->Iterations(5)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
  }
} registered;

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const auto& medians = Medians();
  if (medians.count("native") && medians.count("win32")) {
    const double ratio = medians.at("win32") / medians.at("native");
    std::printf("edit -> build -> see: native %.0f ms, win32 under Wine (warm) %.0f ms: %.2fx, goal at most 2x: %s\n",
                medians.at("native") * 1000, medians.at("win32") * 1000, ratio, ratio <= 2.0 ? "met" : "MISSED");
  }
  return 0;
}
