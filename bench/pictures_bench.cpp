/* pictures_bench.cpp - what the pictures of a run cost: the demo run with
 * its 77 pictures against the same run without them, and the PNG writer
 * against stb's on the same pictures.
 *
 *   gauge-pictures-bench [benchmark flags]
 *
 * DemoRun/pictures:1 is `gauge-host run assets/demo/scenario.json` as a user
 * runs it, a process of its own each repetition (its wall time, and its CPU
 * time with its worker's); DemoRun/pictures:0 is the same scenario with its
 * "save" part taken out, which writes the trace, summary and report and no
 * pictures. Goal: pictures:1 at most twice pictures:0 (bench/engine-ratios
 * prints the ratio). EncodePng/EncodePngStb write the same pictures of the
 * demo (a panel, its x2 enlargement, a gauge and the contact sheet) through
 * formats/png_write and through stb's writer, the encoder it replaced.
 */
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "formats/png_write.h"
#include "formats/stb_impl.h"
#include "testing/pictures.h"

#include "quiet_run.h"


namespace fs = std::filesystem;

namespace {

const std::string kHost = GAUGE_BENCH_HOST_PROGRAM;
const std::string kPlugins = GAUGE_BENCH_PLUGIN_DIR;
const std::string kSource = GAUGE_BENCH_SOURCE_DIR;

struct Scratch {
  fs::path dir;
  std::string withPictures, withoutPictures;
  std::vector<gauge_testing::Picture> pictures; /* the demo's, decoded, for the encoders */
};
Scratch* scratch = nullptr;

double ChildCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) + 1e-6 * double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

/* Runs gauge-host run on scenario into out; its exit status. */
int RunHost(const std::string& scenario, const fs::path& out) {
  std::error_code code;
  fs::remove_all(out, code);
  /* Its summary on stdout would be timed with the terminal's speed. */
  return bench::RunQuietly({kHost, "run", scenario, "--out", out.string(), "--quiet", "--plugins", kPlugins},
                           /*keepStderr=*/true);
}

/* The demo scenario with its panel named by absolute path, once as it is and
 * once without its "save" part. */
bool MakeScratch(Scratch* made) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/gauge-pictures-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return false;
  made->dir = pattern;
  std::ifstream in(kSource + "/assets/demo/scenario.json");
  std::stringstream text;
  text << in.rdbuf();
  std::string scenario = text.str();
  const std::string panelKey = "\"panel\": \"panel.txt\"";
  const size_t panel = scenario.find(panelKey);
  const size_t save = scenario.find("\"save\": {");
  if (panel == std::string::npos || save == std::string::npos) return false;
  std::string with = scenario;
  with.replace(panel, panelKey.size(), "\"panel\": \"" + kSource + "/assets/demo/panel.txt\"");
  const size_t saveAt = with.find("\"save\": {");
  const size_t saveEnd = with.find("},", saveAt);
  if (saveEnd == std::string::npos) return false;
  std::string without = with;
  without.erase(saveAt, saveEnd + 2 - saveAt);
  made->withPictures = (made->dir / "with.json").string();
  made->withoutPictures = (made->dir / "without.json").string();
  std::ofstream(made->withPictures) << with;
  std::ofstream(made->withoutPictures) << without;
  /* One run first, for its pictures and to check that both scenarios run. */
  if (RunHost(made->withoutPictures, made->dir / "out") != 0 || RunHost(made->withPictures, made->dir / "out") != 0)
    return false;
  if (fs::exists(made->dir / "out" / "frame-0001.png")) {
    for (const char* name : {"frame-0002.png", "frame-0002-x2.png", "frame-0002-autobrake.png", "sheet.png"}) {
      std::ifstream file(made->dir / "out" / name, std::ios::binary);
      std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
      gauge_testing::Picture picture;
      std::string error;
      if (!gauge_testing::DecodePng(bytes, &picture, &error)) return false;
      made->pictures.push_back(std::move(picture));
    }
  }
  return made->pictures.size() == 4;
}

void DemoRun(benchmark::State& state) {
  const std::string& scenario = state.range(0) != 0 ? scratch->withPictures : scratch->withoutPictures;
  const double before = ChildCpuSeconds();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (RunHost(scenario, scratch->dir / "run") != 0) {
      state.SkipWithError("gauge-host run failed");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["cpuMsPerRun"] = (ChildCpuSeconds() - before) * 1e3 / double(state.iterations());
}
BENCHMARK(DemoRun)->ArgName("pictures")->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void AppendBytes(void* context, void* data, int size) {
  auto* out = static_cast<std::vector<uint8_t>*>(context);
  out->insert(out->end(), static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
}

void EncodePng(benchmark::State& state) {
  std::vector<uint8_t> png;
  size_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    for (const gauge_testing::Picture& picture : scratch->pictures) {
      if (!gauge_formats::WritePngRgb(picture.pixels.data(), picture.width, picture.height, &png)) state.SkipWithError("not written");
      bytes += png.size();
    }
  }
  state.counters["pngBytes"] = double(bytes);
  state.SetLabel(gauge_formats::PngEncoderName());
}
BENCHMARK(EncodePng)->Unit(benchmark::kMicrosecond);

void EncodePngStb(benchmark::State& state) {
  std::vector<uint8_t> png, rgb;
  size_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    for (const gauge_testing::Picture& picture : scratch->pictures) {
      rgb.resize(picture.pixels.size() * 3);
      for (size_t i = 0; i < picture.pixels.size(); ++i) {
        rgb[i * 3 + 0] = uint8_t(picture.pixels[i] >> 16);
        rgb[i * 3 + 1] = uint8_t(picture.pixels[i] >> 8);
        rgb[i * 3 + 2] = uint8_t(picture.pixels[i]);
      }
      png.clear();
      stbi_write_png_to_func(AppendBytes, &png, int(picture.width), int(picture.height), 3, rgb.data(),
                             int(picture.width) * 3);
      bytes += png.size();
    }
  }
  state.counters["pngBytes"] = double(bytes);
}
BENCHMARK(EncodePngStb)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Scratch made;
  if (!MakeScratch(&made)) {
    std::fprintf(stderr, "gauge-pictures-bench: cannot run the demo (%s) into %s\n", kHost.c_str(), made.dir.c_str());
    return 1;
  }
  scratch = &made;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code code;
  fs::remove_all(made.dir, code);
  return 0;
}
