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
 *   LeanHost                     PlainLoop with a full binary trace: every service call
 *                                and every DrawGauge appended as a 32-byte record to a file on a tmpfs (the
 *                                peer of EngineSupervised, trace on; bench/engine-ratios)
 *   TrivialLoop                  the same calls with services that do nothing
 *
 * Each reports frames per second (items/s); the ratios are what count
 * (docs/performance.md). Run: build/native/bench/gauge-engine-bench. This
 * program is also its own worker: gauge_engine::Supervise starts it again.
 */
#include <benchmark/benchmark.h>

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "formats/bitmap_file.h"
#include "formats/font_file.h"
#include "engine/frame_driver.h"
#include "engine/settings.h"
#include "gauge/abi/services.h"
#include "core/host.h"
#include "core/panel.h"
#include "loader/plugin_library.h"
#include "engine/worker.h"
#include "process/worker_process.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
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

/* ---- the lean host's trace: one 32-byte record a service call ------------------ */

struct CallRecord {
  uint32_t sequence;
  uint16_t slot;
  uint16_t gauge;
  uint32_t frame;
  uint32_t result;
  uint64_t first;  /* the call's first two arguments, as bits */
  uint64_t second;
};
static_assert(sizeof(CallRecord) == 32);

/* Records go to a 64 KB buffer written as it fills (as the run's trace is), to
 * a file on a tmpfs so that the disk is not timed; the file is rewound every
 * 64 MB to keep the tmpfs small. */
class CallLog {
 public:
  CallLog() {
    const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
    std::string path = std::string(dir) + "/gauge-lean-host-XXXXXX";
    fd_ = mkstemp(path.data());
    if (fd_ >= 0) unlink(path.c_str());
  }
  ~CallLog() {
    Flush();
    if (fd_ >= 0) close(fd_);
  }
  void Add(const CallRecord& record) {
    std::memcpy(buffer_ + used_, &record, sizeof record);
    used_ += sizeof record;
    if (used_ == sizeof buffer_) Flush();
  }
  void Flush() {
    if (fd_ >= 0 && used_ > 0) {
      if (pwrite(fd_, buffer_, used_, off_t(offset_)) != ssize_t(used_)) std::abort();
      offset_ = offset_ + used_ >= (64u << 20) ? 0 : offset_ + used_;
    }
    written += used_;
    used_ = 0;
  }
  uint32_t sequence = 0, frame = 0;
  uint16_t gauge = 0;
  uint64_t written = 0;

 private:
  int fd_ = -1;
  size_t used_ = 0;
  uint64_t offset_ = 0;
  alignas(64) unsigned char buffer_[64 * 1024];
};
CallLog* callLog = nullptr; /* set while a LeanHost panel runs */
constexpr int kDrawGaugeRecord = 0xFFFF;

template <typename T>
uint64_t Bits(T value) {
  if constexpr (std::is_pointer_v<T>) return uint64_t(reinterpret_cast<uintptr_t>(value));
  else if constexpr (std::is_same_v<T, float>) return std::bit_cast<uint32_t>(value);
  else if constexpr (std::is_same_v<T, double>) return std::bit_cast<uint64_t>(value);
  else if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) return uint64_t(value);
  else {
    uint64_t bits = 0; /* a record passed by value: its first bytes */
    std::memcpy(&bits, &value, std::min(sizeof value, sizeof bits));
    return bits;
  }
}
template <typename... A>
void Record(int slot, uint64_t result, A... args) {
  uint64_t bits[2] = {0, 0};
  size_t i = 0;
  ((i < 2 ? void(bits[i++] = Bits(args)) : void()), ...);
  callLog->Add({callLog->sequence++, uint16_t(slot), callLog->gauge, callLog->frame, uint32_t(result), bits[0], bits[1]});
}
template <typename R>
uint64_t ResultBits(R result) {
  if constexpr (std::is_void_v<R>) return 0;
  else return Bits(result);
}

/* Slot's service of the plain table with the call recorded after it returns. */
std::vector<HostServiceFn> plainTable;
template <int Slot, typename F = typename HostSlot<Slot>::Service>
struct Recorded;
template <int Slot, typename R, typename... A>
struct Recorded<Slot, R(GAUGE_CALL*)(A...)> {
  static R GAUGE_CALL Call(A... args) {
    using Fn = R(GAUGE_CALL*)(A...);
    if constexpr (std::is_void_v<R>) {
      reinterpret_cast<Fn>(plainTable[Slot])(args...);
      Record(Slot, 0, args...);
    } else {
      R result = reinterpret_cast<Fn>(plainTable[Slot])(args...);
      Record(Slot, ResultBits(result), args...);
      return result;
    }
  }
};
/* A variadic service does nothing in the plain table either; its call is recorded. */
template <int Slot, typename R>
struct Recorded<Slot, R(GAUGE_CALL*)(...)> {
  static R GAUGE_CALL Call(...) {
    Record(Slot, 0);
    return R{};
  }
};
template <int... Slots>
std::vector<HostServiceFn> RecordedTable(std::integer_sequence<int, Slots...>) {
  return {reinterpret_cast<HostServiceFn>(&Recorded<Slots>::Call)...};
}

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
  explicit PlainPanel(bool trivial, bool recorded = false) {
    state.trivial = trivial;
    plain = &state;
    if (recorded) plainTable = ServiceTable();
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
      tables.push_back(recorded ? RecordedTable(std::make_integer_sequence<int, kHostSlotCount>()) : ServiceTable());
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
    if (callLog != nullptr) ++callLog->frame;
    for (size_t i = 0; i < gauges.size(); ++i) {
      if (callLog != nullptr) callLog->gauge = uint16_t(i);
      draws[i](gauges[i].object, &gauges[i].surface);
      /* The host's call into the plug-in is a record too, under a slot no service has. */
      if (callLog != nullptr) Record(kDrawGaugeRecord, 0, gauges[i].object, &gauges[i].surface);
    }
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

double CpuSeconds(bool children);

/* The peer of a supervised run with its trace on: the plain loop's work, and
 * every service call kept as a binary record in a file. */
void LeanHost(benchmark::State& state) {
  CallLog log;
  callLog = &log;
  PlainPanel panel(false, true);
  const uint64_t before = log.written;
  const uint32_t callsBefore = log.sequence;
  const double cpuBefore = CpuSeconds(false);
  for (auto _ : state) panel.Frame();
  log.Flush();
  const double frames = double(std::max<benchmark::IterationCount>(1, state.iterations()));
  state.SetItemsProcessed(state.iterations());
  state.counters["cpuUsPerFrame"] = (CpuSeconds(false) - cpuBefore) * 1e6 / frames;
  state.counters["callsPerFrame"] = double(log.sequence - callsBefore) / frames;
  state.counters["recordBytesPerFrame"] = double(log.written - before) / frames;
  callLog = nullptr;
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
  /* Each line made in place at the end of one buffer, as the run's recorder makes it. */
  void Event(const gauge_host::TraceEvent& event) override {
    if (text_.size() - used_ < gauge_host::TraceJsonLineBound(event) + 1) {
      bytes += used_;
      used_ = 0;
      if (text_.size() < gauge_host::TraceJsonLineBound(event) + 1) text_.resize(gauge_host::TraceJsonLineBound(event) + 1);
    }
    char* end = gauge_host::WriteTraceJsonLine(text_.data() + used_, event);
    *end++ = '\n';
    used_ = size_t(end - text_.data());
  }
  void Pictures(gauge_engine::FramePictures&&) override {}
  void Tags(const gauge_engine::FrameTags&) override {}
  size_t Bytes() const { return bytes + used_; }

 private:
  size_t bytes = 0, used_ = 0;
  std::vector<char> text_ = std::vector<char>(1u << 20);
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
    options.args = {"bench-worker", std::to_string(frames), kPanel, kPluginDir};
    const gauge_engine::Verdict verdict = gauge_engine::Supervise(options, &listener);
    if (verdict.kind != gauge_engine::Verdict::Kind::kFinished) state.SkipWithError(verdict.text.c_str());
    bytes += listener.Bytes();
  }
  state.SetItemsProcessed(state.iterations() * frames);
  const double allFrames = double(std::max<int64_t>(1, state.iterations() * frames));
  state.counters["traceMBPerFrame"] = double(bytes) / 1e6 / allFrames;
  /* Where the time goes: each side's CPU per frame, worker start included. */
  state.counters["supervisorCpuUsPerFrame"] = (CpuSeconds(false) - supervisorBefore) * 1e6 / allFrames;
  state.counters["workerCpuUsPerFrame"] = (CpuSeconds(true) - workerBefore) * 1e6 / allFrames;
  state.counters["cpuUsPerFrame"] =
      (CpuSeconds(false) - supervisorBefore + CpuSeconds(true) - workerBefore) * 1e6 / allFrames;
}

/* ---- a cockpit: 100 gauges from 10 plug-ins ----------------------------------- */

/* Five copies of each sample plug-in under their own names, each loaded as a
 * library of its own, and a panel of ten rows of ten gauges (each copy's ten
 * gauges in a row). Made once per program run in a scratch directory. */
struct Cockpit {
  std::string dir, panel;
  int gauges = 0;
};
const Cockpit& TheCockpit() {
  static const Cockpit cockpit = [] {
    Cockpit made;
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp != nullptr ? tmp : "/tmp") + "/gauge-cockpit-XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) return made;
    /* Removed when the program ends, whatever became of the benchmark. */
    static std::string cockpitDir;
    cockpitDir = dir;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(cockpitDir, ignored);
    });
    std::string text = "panel 1130 530 background #1C2024\n";
    for (int row = 0; row < 10; ++row) {
      const bool brake = row % 2 == 0;
      const std::string sample = brake ? "autobrake" : "autothrottle";
      const std::string plugin = sample + "_" + std::to_string(row / 2);
      const std::string copy = "cp '" + kPluginDir + "/" + sample + ".so' '" + dir + "/" + plugin + ".so'";
      if (std::system(copy.c_str()) != 0) return made;
      for (int col = 0; col < 10; ++col) {
        text += "gauge " + plugin + " signature " + (brake ? "absw" : "atrv") + " at " + std::to_string(10 + col * 112) +
                " " + std::to_string(10 + row * 52) + " size 100 40 name g" + std::to_string(row) + "_" +
                std::to_string(col) + "\n";
        text += brake ? "  maxG 1.0\n  minG 0.1\n  step 0.1\n  mesg getd real AB_C\nend\n"
                      : "  maxS 310\n  minS 70\n  step 1\n  mesg getd real TASC\nend\n";
        ++made.gauges;
      }
    }
    made.panel = dir + "/panel.txt";
    std::FILE* out = std::fopen(made.panel.c_str(), "w");
    if (out == nullptr || std::fwrite(text.data(), 1, text.size(), out) != text.size()) return Cockpit{};
    std::fclose(out);
    made.dir = dir;
    return made;
  }();
  return cockpit;
}

/* A supervised run of the cockpit: the same as EngineSupervised, per gauge
 * against its 2-gauge panel (bench/engine-ratios). */
void CockpitSupervised(benchmark::State& state) {
  const Cockpit& cockpit = TheCockpit();
  if (cockpit.dir.empty()) {
    state.SkipWithError("cannot make the cockpit's scratch directory");
    return;
  }
  const int64_t frames = state.range(0);
  const double supervisorBefore = CpuSeconds(false), workerBefore = CpuSeconds(true);
  for (auto _ : state) {
    Writing listener;
    gauge_engine::SuperviseOptions options;
    options.program = gauge_process::SelfPath();
    options.args = {"bench-worker", std::to_string(frames), cockpit.panel, cockpit.dir};
    const gauge_engine::Verdict verdict = gauge_engine::Supervise(options, &listener);
    if (verdict.kind != gauge_engine::Verdict::Kind::kFinished) state.SkipWithError(verdict.text.c_str());
  }
  state.SetItemsProcessed(state.iterations() * frames);
  const double allFrames = double(std::max<int64_t>(1, state.iterations() * frames));
  state.counters["gauges"] = cockpit.gauges;
  const double supervisor = CpuSeconds(false) - supervisorBefore, worker = CpuSeconds(true) - workerBefore;
  state.counters["cpuUsPerFrame"] = (supervisor + worker) * 1e6 / allFrames;
  state.counters["supervisorCpuUsPerFrame"] = supervisor * 1e6 / allFrames;
  state.counters["workerCpuUsPerFrame"] = worker * 1e6 / allFrames;
}

int Worker(int argc, char** argv) {
  static const gauge_engine::StateChange data = DemoData();
  const int frames = argc > 2 ? std::atoi(argv[2]) : 0;
  /* bench-worker FRAMES PANEL PLUGIN_DIR, then the channel's own argument. */
  const std::string panel = argc > 4 ? argv[3] : kPanel;
  const std::string pluginDir = argc > 4 ? argv[4] : kPluginDir;
  return gauge_engine::RunWorker(argc, argv, [frames, panel, pluginDir](gauge_engine::EngineJob* job, std::string*) {
    job->host = EngineOptions();
    /* gauge-host run's own guard (guard pages unless told canaries), not the
     * bare Host's canaries: the supervised runs are timed as a run is made. */
    job->host.surfaceGuard = gauge_engine::EngineSettings{}.surfaceGuard;
    job->host.pluginDirs = {pluginDir, kPluginDir};
    job->inputName = "bench";
    job->panelPath = panel;
    job->initial = &data;
    job->frames = frames;
    return true;
  });
}

}  // namespace

BENCHMARK(TrivialLoop);
BENCHMARK(PlainLoop);
BENCHMARK(LeanHost);
BENCHMARK(EngineTraceOff);
BENCHMARK(EngineEncoding);
/* frames:0 is what a run costs besides its frames (the worker's start, the
 * panel's load, the shutdown); frames:30000 is the steady rate. */
BENCHMARK(EngineSupervised)->ArgName("frames")->Arg(0)->Arg(3000)->Arg(30000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
/* 1000 frames of 100 gauges make about a sixth of the calls of 30000 frames of 2: enough for the start to weigh under 2%. */
BENCHMARK(CockpitSupervised)->ArgName("frames")->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

int main(int argc, char** argv) {
  if (gauge_process::IsWorkerStart(argc, argv)) return Worker(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
