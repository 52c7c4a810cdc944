/* engine_bench.cpp - what the engine costs per frame of the demo panel,
 * against loops that call the same two plug-ins' DrawGauge directly.
 *
 *   EngineTraceOff               the engine in this process, its trace kept nowhere
 *   EngineEncoding               the same, every event encoded as the worker sends it
 *   EngineSupervised             gauge-host's way: the engine in a worker process, every
 *                                event streamed over the channel and written as JSON lines
 *                                by the supervisor (this process), on another core
 *   PlainLoop                    DrawGauge of both plug-ins with the engine's own service
 *                                work (data store, font text, bitmap frames, compositing),
 *                                but no trace, supervisor, canaries or bookkeeping
 *   TrivialLoop                  the same calls with services that do nothing
 *
 * Each reports frames per second (items/s); the ratios are what count
 * (docs/performance.md). Run: build/native/bench/gauge-engine-bench. This
 * program is also its own worker: gauge_engine::Supervise starts it again.
 */
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "formats/bitmap_file.h"
#include "formats/font_file.h"
#include "engine/frame_driver.h"
#include "gauge/abi/services.h"
#include "core/host.h"
#include "core/panel.h"
#include "loader/plugin_library.h"
#include "engine/worker.h"
#include "process/worker_process.h"

#if !defined(_WIN32)
#include <sys/resource.h>
#endif

namespace {

const std::string kPluginDir = GAUGE_BENCH_PLUGIN_DIR;
const std::string kAssetDir = GAUGE_BENCH_ASSET_DIR;
const std::string kPanel = kAssetDir + "/demo/panel.txt";

/* What every loop and the engine are given: the data the demo gauges ask for. */
gauge_engine::StateChange DemoData() {
  gauge_engine::StateChange change;
  change.data.push_back({MakeFourCC("AB_C"), gauge_host::DataValue::Real(-0.3)});
  change.data.push_back({MakeFourCC("TASC"), gauge_host::DataValue::Real(250)});
  change.data.push_back({MakeFourCC("swAB"), gauge_host::DataValue::Int(1)});
  change.data.push_back({MakeFourCC("swAT"), gauge_host::DataValue::Int(1)});
  change.queryA = std::optional<float>(45.0f);
  change.queryB = std::optional<int32_t>(0);
  return change;
}

gauge_host::HostOptions EngineOptions() {
  gauge_host::HostOptions options;
  options.pluginDirs = {kPluginDir};
  options.assetDirs = {kAssetDir};
  return options;
}

/* ---- the loops: a host of nothing but the service work ------------------------ */

struct PlainGauge {
  std::string plugin;
  FourCC signature;
  int32_t x, y;
  std::vector<std::pair<FourCC, std::string>> keywords;
  ObjectRecord* object = nullptr;
  std::vector<uint32_t> pixels;
  Surface surface{};
};

/* The loops' whole state: one at a time, as the plug-ins need. */
struct PlainHost {
  bool trivial = false;
  gauge_host::DataStore data;
  std::vector<gauge_formats::Font> fonts;
  std::vector<gauge_formats::Bitmap> bitmaps;
  std::vector<PlainGauge*> gauges;
  gauge_host::Picture panel{236, 64, std::vector<uint32_t>(236 * 64)};
  std::string keyword;
  size_t at = 0;
  std::vector<std::unique_ptr<ObjectRecord>> objects;
};
PlainHost* plain = nullptr;

std::string Token() {
  const std::string& v = plain->keyword;
  while (plain->at < v.size() && v[plain->at] == ' ') ++plain->at;
  const size_t start = plain->at;
  while (plain->at < v.size() && v[plain->at] != ' ') ++plain->at;
  return v.substr(start, plain->at - start);
}

ObjectRecord* GAUGE_CALL CreateObject(uint32_t) {
  plain->objects.push_back(std::make_unique<ObjectRecord>());
  return plain->objects.back().get();
}
HostWord GAUGE_CALL RegisterGauge(HostWord, uint32_t, uint32_t) { return 1; }
HostWord GAUGE_CALL SendMessage(HostMessage* message) {
  if (plain->trivial) return 0;
  const auto outcome = plain->data.Answer(message);
  return outcome == gauge_host::DataStore::Outcome::kAnswered || outcome == gauge_host::DataStore::Outcome::kStored;
}
HostWord GAUGE_CALL BlitSurface(Surface* surface) {
  if (plain->trivial) return 1;
  /* The engine's own compositing, without the checks around it. */
  for (PlainGauge* g : plain->gauges)
    if (&g->surface == surface) gauge_host::Composite(&plain->panel, g->pixels.data(), 100, 40, 100, g->x, g->y);
  return 1;
}
HostWord GAUGE_CALL LoadFont(FontRecord* font) {
  gauge_formats::Font loaded;
  std::string error;
  if (!gauge_formats::ReadFontFile(kAssetDir + "/" + font->fileName, &loaded, &error)) return 0;
  plain->fonts.push_back(std::move(loaded));
  font->hostHandle = uint32_t(plain->fonts.size());
  return 1;
}
HostWord GAUGE_CALL DrawFontText(Surface* s, FontRecord* font, int32_t x, int32_t y, uint32_t colour, const char* text) {
  if (plain->trivial || font->hostHandle == 0) return 1;
  gauge_formats::DrawFontText(s->pixels, s->width, s->height, s->pitch, plain->fonts[font->hostHandle - 1], x, y, colour,
                              text);
  return 1;
}
HostWord GAUGE_CALL LoadBitmap(BitmapRecord* bitmap) {
  gauge_formats::Bitmap loaded;
  std::string error;
  if (!gauge_formats::ReadBitmapFile(kAssetDir + "/" + bitmap->fileName, &loaded, &error)) return 0;
  plain->bitmaps.push_back(std::move(loaded));
  bitmap->hostHandle = uint32_t(plain->bitmaps.size());
  return 1;
}
HostWord GAUGE_CALL DrawBitmap(Surface* s, BitmapRecord* bitmap, int32_t x, int32_t y, int32_t frame) {
  if (plain->trivial || bitmap->hostHandle == 0) return 1;
  std::string error;
  return gauge_formats::BlitBitmapFrame(s->pixels, s->width, s->height, s->pitch, plain->bitmaps[bitmap->hostHandle - 1],
                                        x, y, uint32_t(frame), &error);
}
HostWord GAUGE_CALL FreeBitmap(BitmapRecord*) { return 1; }
HostWord GAUGE_CALL ReadInt(int32_t* destination, HostWord) {
  *destination = int32_t(std::strtol(Token().c_str(), nullptr, 0));
  return 1;
}
HostWord GAUGE_CALL ReadFloat(float* destination, HostWord) {
  *destination = std::strtof(Token().c_str(), nullptr);
  return 1;
}
HostWord GAUGE_CALL ReadMessage(HostMessage* message, HostWord) {
  std::string error;
  return gauge_host::ParseMessageDefinition(plain->keyword.substr(plain->at), message, &error);
}
HostWord GAUGE_CALL PlaySound(const char*) { return 1; }
HostWord GAUGE_CALL GetUserVehicle(VehicleRecord* vehicle) {
  *vehicle = VehicleRecord{1, 1, 1};
  return 1;
}
HostWord GAUGE_CALL VehicleQueryA(VehicleRecord*, float* value) {
  *value = 45.0f;
  return 1;
}
HostWord GAUGE_CALL VehicleQueryB(VehicleRecord*, int32_t* value) {
  *value = 0;
  return 1;
}
void* GAUGE_CALL Allocate(uint32_t bytes) { return std::calloc(1, bytes == 0 ? 1 : bytes); }
HostWord GAUGE_CALL Free(void* block) {
  std::free(block);
  return 1;
}

template <int Slot, typename F = typename HostSlot<Slot>::Service>
struct Nothing;
template <int Slot, typename R, typename... A>
struct Nothing<Slot, R(GAUGE_CALL*)(A...)> {
  static R GAUGE_CALL Call(A...) { return R{}; }
};
template <int Slot, typename R>
struct Nothing<Slot, R(GAUGE_CALL*)(...)> {
  static R GAUGE_CALL Call(...) { return R{}; }
};

template <int... Slots>
std::vector<HostServiceFn> NothingTable(std::integer_sequence<int, Slots...>) {
  return {reinterpret_cast<HostServiceFn>(&Nothing<Slots>::Call)...};
}

template <int Slot, typename Fn>
void Put(std::vector<HostServiceFn>* table, Fn fn) {
  static_assert(std::is_same_v<Fn, typename HostSlot<Slot>::Service>, "the slot's own type");
  (*table)[Slot] = reinterpret_cast<HostServiceFn>(fn);
}
#define PUT(name, fn) Put<int(HostSlotId::name)>(&table, &fn)

std::vector<HostServiceFn> ServiceTable() {
  std::vector<HostServiceFn> table = NothingTable(std::make_integer_sequence<int, kHostSlotCount>());
  PUT(HostCreateObject, CreateObject);
  PUT(HostRegisterGauge, RegisterGauge);
  PUT(HostSendMessage, SendMessage);
  PUT(HostBlitSurface, BlitSurface);
  PUT(HostLoadFont, LoadFont);
  PUT(HostDrawFontText, DrawFontText);
  PUT(HostLoadBitmap, LoadBitmap);
  PUT(HostDrawBitmap, DrawBitmap);
  PUT(HostFreeBitmap, FreeBitmap);
  PUT(HostReadInt, ReadInt);
  PUT(HostReadFloat, ReadFloat);
  PUT(HostReadMessage, ReadMessage);
  PUT(HostPlaySound, PlaySound);
  PUT(HostGetUserVehicle, GetUserVehicle);
  PUT(HostVehicleQueryA, VehicleQueryA);
  PUT(HostVehicleQueryB, VehicleQueryB);
  PUT(HostAllocate, Allocate);
  PUT(HostFree, Free);
  return table;
}
#undef PUT

/* The two demo plug-ins, bound to the loop's table and placed as the demo panel places them. */
struct PlainPanel {
  explicit PlainPanel(bool trivial) {
    state.trivial = trivial;
    plain = &state;
    gauge_engine::VehicleQueries ignored;
    for (const auto& [tag, value] : DemoData().data) state.data.Set(tag, *value);
    gauges = {{"autobrake", MakeFourCC("absw"), 12, 12, {{MakeFourCC("maxG"), "1.0"}, {MakeFourCC("minG"), "0.1"},
                                                        {MakeFourCC("step"), "0.1"}, {MakeFourCC("mesg"), "getd real AB_C"}},
               nullptr, {}, {}},
              {"autothrottle", MakeFourCC("atrv"), 124, 12, {{MakeFourCC("maxS"), "310"}, {MakeFourCC("minS"), "70"},
                                                             {MakeFourCC("step"), "1"}, {MakeFourCC("mesg"), "getd real TASC"}},
               nullptr, {}, {}}};
    for (PlainGauge& g : gauges) {
      std::string error;
      auto library = PluginLibrary::Open(kPluginDir + "/" + g.plugin + ".so", &error);
      if (!library) {
        std::fprintf(stderr, "%s\n", error.c_str());
        std::exit(1);
      }
      tables.push_back(ServiceTable());
      library->Export<DLLInitPrivateFn>("DLLInitPrivate")(tables.back().data(), 1);
      GaugeCallbackTable callbacks{};
      DllInfo info{};
      library->Export<DLLInitFn>("DLLInit")(&callbacks, &info, 1);
      g.pixels.assign(100 * 40, 0);
      g.surface = Surface{g.pixels.data(), 100, 40, 100};
      callbacks.instantiateGauge(kGaugeTypeCode, g.signature, &g.object);
      callbacks.initGaugeDefaults(g.object);
      for (const auto& [code, value] : g.keywords) {
        state.keyword = value;
        state.at = 0;
        callbacks.readGaugeTag(g.object, 1, code);
      }
      draws.push_back(callbacks.drawGauge);
      state.gauges.push_back(&g);
      libraries.push_back(std::move(library));
    }
  }
  void Frame() {
    for (size_t i = 0; i < gauges.size(); ++i) draws[i](gauges[i].object, &gauges[i].surface);
  }
  PlainHost state;
  std::vector<PlainGauge> gauges;
  std::vector<std::vector<HostServiceFn>> tables;
  std::vector<DrawGaugeFn> draws;
  std::vector<std::unique_ptr<PluginLibrary>> libraries;
};

void PlainLoop(benchmark::State& state) {
  PlainPanel panel(false);
  for (auto _ : state) panel.Frame();
  state.SetItemsProcessed(state.iterations());
}

void TrivialLoop(benchmark::State& state) {
  PlainPanel panel(true);
  for (auto _ : state) panel.Frame();
  state.SetItemsProcessed(state.iterations());
}

/* ---- the engine --------------------------------------------------------------- */

/* Frames of the demo panel on an engine in this process whose trace goes to sink (null: nowhere). */
void EngineFrames(benchmark::State& state, gauge_host::TraceSink* sink) {
  gauge_host::Host host(EngineOptions());
  host.SetTraceSink(sink, false);
  gauge_engine::FrameDriver driver(&host);
  driver.Apply(DemoData());
  std::string error;
  if (!host.LoadPanel(kPanel, &error)) state.SkipWithError(error.c_str());
  const gauge_engine::Timeline nothing;
  const uint64_t eventsBefore = host.trace().size();
  for (auto _ : state) driver.Frame(nothing);
  state.SetItemsProcessed(state.iterations());
  state.counters["eventsPerFrame"] = double(host.trace().size() - eventsBefore) / double(state.iterations());
}

void EngineTraceOff(benchmark::State& state) { EngineFrames(state, nullptr); }

/* The worker's side alone: every event encoded as it goes onto the channel. */
class Encoding : public gauge_host::TraceSink {
 public:
  void Write(const gauge_host::TraceEvent& event) override {
    encoder_.Encode(event, &bytes_);
    if (bytes_.size() > (1u << 20)) {
      sent += bytes_.size();
      bytes_.Resize(0);
    }
  }
  size_t Bytes() const { return sent + bytes_.size(); }
  size_t sent = 0;

 private:
  gauge_engine::EventEncoder encoder_;
  gauge_engine::WireBuffer bytes_;
};

void EngineEncoding(benchmark::State& state) {
  Encoding sink;
  EngineFrames(state, &sink);
  state.counters["wireBytesPerFrame"] = double(sink.Bytes()) / double(state.iterations());
}

/* The supervisor's side of a run, as gauge-host run's: every event becomes a JSON line. */
class Writing : public gauge_engine::EngineListener {
 public:
  bool Loaded(const gauge_engine::LoadedPanel&, std::string*) override { return true; }
  void Event(const gauge_host::TraceEvent& event) override {
    gauge_host::AppendTraceJsonLine(&text_, event);
    text_ += '\n';
    if (text_.size() > (1u << 20)) {
      bytes += text_.size();
      text_.clear();
    }
  }
  void Pictures(gauge_engine::FramePictures&&) override {}
  void Tags(const gauge_engine::FrameTags&) override {}
  size_t bytes = 0;

 private:
  std::string text_;
};

/* CPU seconds of this process (the supervisor) or of its ended children (the workers). */
double CpuSeconds(bool children) {
#if defined(_WIN32)
  (void)children;
  return 0;
#else
  rusage usage{};
  getrusage(children ? RUSAGE_CHILDREN : RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) + 1e-6 * double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
#endif
}

void EngineSupervised(benchmark::State& state) {
  const int64_t frames = state.range(0);
  size_t bytes = 0;
  const double supervisorBefore = CpuSeconds(false), workerBefore = CpuSeconds(true);
  for (auto _ : state) {
    Writing listener;
    gauge_engine::SuperviseOptions options;
    options.program = gauge_process::SelfPath();
    options.args = {"bench-worker", std::to_string(frames)};
    const gauge_engine::Verdict verdict = gauge_engine::Supervise(options, &listener);
    if (verdict.kind != gauge_engine::Verdict::Kind::kFinished) state.SkipWithError(verdict.text.c_str());
    bytes += listener.bytes;
  }
  state.SetItemsProcessed(state.iterations() * frames);
  const double allFrames = double(std::max<int64_t>(1, state.iterations() * frames));
  state.counters["traceMBPerFrame"] = double(bytes) / 1e6 / allFrames;
  /* Where the time goes: each side's CPU per frame, worker start included. */
  state.counters["supervisorCpuUsPerFrame"] = (CpuSeconds(false) - supervisorBefore) * 1e6 / allFrames;
  state.counters["workerCpuUsPerFrame"] = (CpuSeconds(true) - workerBefore) * 1e6 / allFrames;
}

int Worker(int argc, char** argv) {
  static const gauge_engine::StateChange data = DemoData();
  const int frames = argc > 2 ? std::atoi(argv[2]) : 0;
  return gauge_engine::RunWorker(argc, argv, [frames](gauge_engine::EngineJob* job, std::string*) {
    job->host = EngineOptions();
    job->inputName = "bench";
    job->panelPath = kPanel;
    job->initial = &data;
    job->frames = frames;
    return true;
  });
}

}  // namespace

BENCHMARK(TrivialLoop);
BENCHMARK(PlainLoop);
BENCHMARK(EngineTraceOff);
BENCHMARK(EngineEncoding);
/* frames:0 is what a run costs besides its frames (the worker's start, the
 * panel's load, the shutdown); frames:30000 is the steady rate. */
BENCHMARK(EngineSupervised)->ArgName("frames")->Arg(0)->Arg(3000)->Arg(30000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

int main(int argc, char** argv) {
  if (gauge_process::IsWorkerStart(argc, argv)) return Worker(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
