/* host.h - the stand-in host's core: load gauge plug-ins, place their gauges
 * on a panel, draw frames, deliver clicks, and record everything they do.
 *
 * The stand-in host does for a gauge author what the simulator does: it opens
 * a real plug-in library by path, meets it only through its five exports and
 * the callbacks DLLInit hands over, and answers its host services. Every
 * service call, every message (as sent and as answered), every sound and
 * every diagnostic ends up in the trace, in memory and as JSON lines.
 *
 *   gauge_host::HostOptions options;
 *   options.pluginDirs = {"build/native/plugins"};
 *   options.assetDirs = {"build/native/assets"};
 *   gauge_host::Host host(options);
 *   std::string error;
 *   if (!host.LoadPanel("panel.txt", &error)) { fprintf(stderr, "%s\n", error.c_str()); return 1; }
 *   host.data().SetReal(MakeFourCC("AB_C"), -0.3);
 *   host.SetVehicleQuery(45.0f, 0);
 *   host.DrawFrame();                        // frame 1
 *   host.ClickPanel(30, 25);
 *   host.WriteTraceJsonLines("out/trace.jsonl", &error);
 *   host.Shutdown();                         // DestroyGauge, DLLKill, leak reports, unload
 *
 * One call at a time: a Host is used from one thread, and it calls into one
 * plug-in at a time, as the plug-ins require. Several Host objects may exist
 * in one process (each plug-in loaded gets a process-wide unique reference
 * number), but a plug-in library should be loaded by one Host at a time,
 * since its statics are shared by every load of the same file.
 *
 * Ownership: the Host owns every Plugin and Gauge it returns (pointers stay
 * valid until Shutdown() or the Host's destruction) and all memory it hands
 * to plug-ins (object records, allocations, surfaces). The panel definition
 * format is described in docs/panel-format.md.
 */
#ifndef GAUGE_HOST_CORE_HOST_H
#define GAUGE_HOST_CORE_HOST_H

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gauge/abi/exports.h"
#include "loader/search_paths.h"
#include "gauge/abi/gauge.h"
#include "gauge/abi/message.h"
#include "gauge/abi/records.h"
#include "gauge/abi/surface.h"
#include "core/data_store.h"
#include "core/four_cc.h"
#include "core/panel.h"
#include "core/trace.h"

namespace gauge_host {

class Plugin;
class Gauge;

/* Told of every call into plug-in code, on the host's thread: the engine's
 * worker uses it to send what was recorded before plug-in code runs and to
 * start the callback's time budget. Owned by whoever sets it in HostOptions;
 * it must outlive the Host. */
class CallObserver {
 public:
  virtual ~CallObserver() = default;
  /* Just before the call; the call's kCall event is committed. */
  virtual void BeforeCall(const Plugin* plugin, const Gauge* gauge, const char* name) = 0;
  /* Right after it returned (before the host checks the surfaces). */
  virtual void AfterCall(const Plugin* plugin, const Gauge* gauge, const char* name) = 0;
  /* A C++ exception left plug-in code. The engine's worker ends the run
   * here; when this returns, the host reports it as an error and goes on. */
  virtual void Threw(const Plugin* plugin, const Gauge* gauge, const char* name, const std::string& what) = 0;
};

/* This host's bounds on HostAllocate (its contract is in
 * gauge/abi/service_contracts.def): one block of at most kMaxAllocationBytes,
 * at most kMaxLiveAllocationBytes live in all. Beyond them it gives the null
 * the contract allows, with a kAllocationFailed report, so a plug-in asking
 * for 4 GiB cannot exhaust the machine the host runs on. */
inline constexpr uint32_t kMaxAllocationBytes = 64u << 20;
inline constexpr uint64_t kMaxLiveAllocationBytes = uint64_t(256) << 20;

/* Settings fixed when the Host is made. */
struct HostOptions {
  /* Where a plug-in named without a path separator is looked for, in order.
   * Empty: gauge_loader::DefaultSearchPaths(). */
  std::vector<std::string> pluginDirs;
  /* Where font, bitmap and sound names are resolved, in order; names only,
   * never paths. Empty: gauge_loader::DefaultSearchPaths(). */
  std::vector<std::string> assetDirs;
  /* Every byte of a new HostAllocate block, so tests can see what a plug-in
   * leaves uninitialised. */
  uint8_t allocationFill = 0xCD;
  /* The host's own words of the callback table (the ones a plug-in must not
   * write), and every byte of the info block, before DLLInit. A callback word
   * still holding the fill after DLLInit counts as not written. */
  HostWord callbackTableFill = HostWord(0xCBCBCBCBCBCBCBCBull);
  uint8_t infoBlockFill = 0xDD;
  /* Words around each gauge surface's pixels, checked after every callback. */
  uint32_t canaryWords = 16;
  uint32_t canaryValue = 0xCA11AB1Eu;
  /* How a stray write next to a surface's pixel memory is caught. Canary
   * words find it after the callback; guard pages (inaccessible on both
   * sides) stop it as it happens, which a validator wants so the fault names
   * the writing instruction. Only one end of the memory can touch its guard
   * page exactly; a pitch x height x 4 that is a multiple of the page size
   * makes both ends touch. */
  enum class SurfaceGuard {
    kCanaryWords, /* canaryWords words of canaryValue on both sides */
    kPagesAfter,  /* guard pages; the pixel memory ends where the page after it starts */
    kPagesBefore, /* guard pages; the pixel memory starts where the page before it ends */
  };
  SurfaceGuard surfaceGuard = SurfaceGuard::kCanaryWords;
  /* Reports name pointers by their process addresses instead of by symbolic
   * handles (object#1, block#2+8, ...), which are the same on every target. */
  bool rawAddresses = false;
  /* See CallObserver; null for none. */
  CallObserver* observer = nullptr;
};

/* The directory of the running program, for the default search paths. */
using gauge_loader::ExecutableDirectory;

/* A panel picture: 0x00RRGGBB words, row-major, width x height. */
struct Picture {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint32_t> pixels;
  uint32_t At(uint32_t x, uint32_t y) const { return pixels[size_t(y) * width + x]; }
};

/* HostBlitSurface's copy of a gauge's width x height pixels (pitch words a
 * row) onto the panel at (x, y), as its contract in
 * gauge/abi/service_contracts.def says; what lies off the panel is left out. */
void Composite(Picture* panel, const uint32_t* pixels, uint32_t width, uint32_t height, uint32_t pitch, int32_t x,
               int32_t y);

/* A gauge kind a plug-in registered with HostRegisterGauge. */
struct RegisteredKind {
  FourCC type = 0;
  FourCC signature = 0;
};

/* What a loaded plug-in told the host about itself. */
struct PluginInfo {
  std::string path;   /* as opened */
  std::string name;   /* the file name without directory and suffix: "autobrake" */
  int32_t sdkVersion = 0;
  uint32_t referenceNumber = 0;     /* the number the host gave it */
  uint32_t initPrivateResult = 0;   /* what DLLInitPrivate returned */
  uint32_t reportedReference = 0;   /* what DLLGetReferenceNumber returned after binding */
  int32_t initResult = 0;           /* what DLLInit returned */
  HostWord registrationHandle = 0;  /* the third argument the host passed DLLInit */
  std::vector<std::string> exports; /* PluginLibrary::ListExports */
  std::vector<RegisteredKind> kinds;
  /* The info block and callback table exactly as DLLInit left them (bytes the
   * plug-in did not write keep HostOptions' fills). */
  DllInfo infoBlock{};
  GaugeCallbackTable callbacks{};
  /* The info block's texts, each read up to its zero (or all 128 bytes). */
  std::string infoName, infoCompany, infoAuthor, infoVersionText, infoEmail;
  int32_t infoVersion = 0;
};

/* The host core's own records (host_state.h), opaque outside it. */
struct HostState;       /* the trace, the panel, what the services keep */
struct PluginInternals; /* a plug-in's library, exports and host-owned tables */
struct GaugeInternals;  /* a gauge's surface memory and where it stands */

/* A loaded plug-in. Made by Host::LoadPlugin; owned by the Host. */
class Plugin {
 public:
  /* Only the host core makes one: nobody else has a PluginInternals to give. */
  explicit Plugin(std::unique_ptr<PluginInternals> internals);
  ~Plugin();
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  int index() const;
  const PluginInfo& info() const;
  bool HasCallback(int word) const; /* DLLInit wrote the callback at word (a GaugeCallbackWord) */

  /* The host core's record of the plug-in, for the core's own sources; an
   * opaque type everywhere else, which read the plug-in through the above. */
  PluginInternals& internals() const { return *internals_; }

 private:
  std::unique_ptr<PluginInternals> internals_;
};

/* A gauge on the panel. Made by Host::AddGauge / LoadPanel; owned by the Host. */
class Gauge {
 public:
  /* Only the host core makes one: nobody else has a GaugeInternals to give. */
  explicit Gauge(std::unique_ptr<GaugeInternals> internals);
  ~Gauge();
  Gauge(const Gauge&) = delete;
  Gauge& operator=(const Gauge&) = delete;

  int index() const;
  const std::string& name() const;
  Plugin* plugin() const;
  const GaugeSpec& spec() const;
  /* The host's object record for the gauge (what InstantiateGauge stored);
   * its instance word is the plug-in's GaugeInstance. */
  ObjectRecord* object() const;
  /* The surface the gauge draws into, and a copy of its picture (width x height). */
  const Surface& surface() const;
  Picture SurfacePicture() const;
  /* The surface's words including the pitch padding (pitch x height). */
  const uint32_t* SurfaceWords() const;
  bool destroyed() const;

  /* The host core's record of the gauge, for the core's own sources; an
   * opaque type everywhere else, which read the gauge through the above. */
  GaugeInternals& internals() const { return *internals_; }

 private:
  std::unique_ptr<GaugeInternals> internals_;
};

/* Things a test can make the host do wrong on purpose. */
struct FaultInjection {
  bool nullObject = false;      /* HostCreateObject returns null */
  bool nullAllocation = false;  /* HostAllocate returns null (reported as kAllocationFailed) */
};

class Host {
 public:
  explicit Host(HostOptions options = {});
  ~Host(); /* Shutdown() if not done */
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  const HostOptions& options() const { return options_; }

  /* Opens a plug-in by path, or by name searched in the plug-in directories
   * (adding ".so"/".dll" when absent), and runs DLLGetSDKVersion,
   * DLLInitPrivate (its own table copy and reference number),
   * DLLGetReferenceNumber and DLLInit. Loading the same path twice returns
   * the first Plugin. Null with *error one line naming the file: missing file,
   * not a library, another architecture, a missing export, an SDK version
   * other than 200 - in each case nothing is kept and no plug-in code ran
   * beyond DLLGetSDKVersion. The error is also a kLoadFailed report. */
  Plugin* LoadPlugin(const std::string& nameOrPath, std::string* error);
  /* Resolves a plug-in name as LoadPlugin does; "" when no file is found. */
  std::string FindPlugin(const std::string& nameOrPath) const;

  /* Reads a panel definition (docs/panel-format.md), loads the plug-ins it
   * names (relative paths are relative to the panel file's directory) and
   * adds its gauges in file order. The panel's size and background set the
   * panel picture. False with *error: a syntax error as "file:line:column:
   * message", or a plug-in that does not load; then nothing of this panel is
   * kept. A gauge whose InstantiateGauge writes no object is reported
   * (kNoObject) and left out; a refused keyword is reported with file:line. */
  bool LoadPanel(const std::string& path, std::string* error);
  /* The same from text; name is used in error messages and reports, and
   * relative plug-in paths are relative to baseDir. plugins, when given,
   * names the library each gauge line loads instead of the one written, one
   * for every gauge line in order (the view loads each from a private copy
   * a compiler cannot overwrite); a count that differs is an error. */
  bool LoadPanelText(const std::string& text, const std::string& name, const std::string& baseDir,
                     std::string* error, const std::vector<std::string>* plugins = nullptr);
  /* Sets the panel picture's size and colour (fills it). A panel starts 0 x 0;
   * AddGauge does not grow it. */
  void SetPanel(uint32_t width, uint32_t height, uint32_t background);

  /* Places one gauge: InstantiateGauge(type, signature, &object) with object
   * first null, then InitGaugeDefaults, then ReadGaugeTag for each keyword in
   * order, each with a fresh stream handle over that keyword's value (what the
   * read services do with it: gauge/abi/service_contracts.def). Null with
   * *error when the GaugeSpec is unusable (zero size, pitch < width) or no object
   * was written (also reported; *noObject, when given, is then set, so a
   * loader can leave such a gauge out as LoadPanel does). */
  Gauge* AddGauge(Plugin* plugin, const GaugeSpec& spec, std::string* error, bool* noObject = nullptr);

  /* Raw InstantiateGauge for life-cycle tests: calls it with the object
   * pointer preset to initial and returns what it holds afterwards. The host
   * keeps no gauge for it; objects and blocks it creates are tracked (and
   * reported at shutdown unless freed). */
  ObjectRecord* CallInstantiateGauge(Plugin* plugin, FourCC type, FourCC signature, ObjectRecord* initial);
  /* Raw ReadGaugeTag on a gauge with a value text, as a panel keyword would
   * (a refusal is reported the same way); returns its result. */
  int32_t CallReadGaugeTag(Gauge* gauge, FourCC keyword, const std::string& value);
  int32_t CallReadGaugeTag(Gauge* gauge, const Keyword& keyword);

  DataStore& data() { return data_; }
  const DataStore& data() const { return data_; }
  FaultInjection& faults() { return faults_; }

  /* What the vehicle services write from now on; nullopt leaves the output
   * untouched ("not written"). Defaults: record {1, current frame, host check},
   * query A nullopt, query B nullopt. */
  void SetVehicleQuery(std::optional<float> queryA, std::optional<int32_t> queryB);
  void SetVehicleRecord(std::optional<VehicleRecord> record); /* nullopt: HostGetUserVehicle writes nothing */
  void ResetVehicleRecord(); /* back to the default record */

  /* One frame: the frame number goes up by one, then DrawGauge for every
   * live gauge in panel order (each with its own surface); what each blits
   * is composited onto the panel picture at its position. */
  void DrawFrame();
  int frame() const { return frame_; }
  /* DrawGauge for one gauge only, within the current frame. */
  void DrawGauge(Gauge* gauge);

  /* A click in panel coordinates goes to the topmost gauge (last in panel
   * order) under it, in that gauge's coordinates. False when no gauge is there. */
  bool ClickPanel(int32_t x, int32_t y);
  /* GaugeMouseClick(object, surface, x, y) with gauge coordinates as given
   * (even outside the gauge). False when the gauge has no click callback or
   * is destroyed. */
  bool ClickGauge(Gauge* gauge, int32_t x, int32_t y);

  const Picture& panel() const;
  const Trace& trace() const;
  /* Streams the trace to sink (see Trace::SetSink); before the first load. */
  void SetTraceSink(TraceSink* sink, bool retain);
  std::vector<MessageExchange> MessagesOfFrame(int frame) const;

  const std::vector<std::unique_ptr<Plugin>>& plugins() const { return plugins_; }
  const std::vector<std::unique_ptr<Gauge>>& gauges() const { return gauges_; }
  Gauge* FindGauge(const std::string& name) const;
  Gauge* GaugeAt(int32_t panelX, int32_t panelY) const;

  /* Live HostAllocate blocks and live objects, for leak checks mid-run. */
  size_t LiveAllocations() const;
  size_t LiveObjects() const;

  /* Writes the trace as JSON lines, whole or not at all (temp file + rename). */
  bool WriteTraceJsonLines(const std::string& path, std::string* error) const;

  /* DestroyGauge for every live gauge (panel order), then DLLKill for every
   * plug-in (load order), then a kLeak report per block or object still
   * live, then unload. The trace, panel and data stay readable. Idempotent. */
  void Shutdown();
  bool shutDown() const { return shutDown_; }

  /* Adds a report to the trace (the host's own diagnostics use this too). */
  void AddReport(Severity severity, ReportCode code, const std::string& text);

 private:
  Gauge* PlaceGauge(Plugin* plugin, const GaugeSpec& spec, std::string* error, bool* noObject);
  void DestroyGaugeNow(Gauge* gauge);
  void RetirePlugin(Plugin* plugin); /* DLLKill once */
  void Unload(Plugin* plugin);
  void RollBack(size_t gaugeCount, size_t pluginCount);

  HostOptions options_;
  DataStore data_;
  FaultInjection faults_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  std::vector<std::unique_ptr<Gauge>> gauges_;
  int frame_ = 0;
  bool shutDown_ = false;
  /* The trace, the panel picture, the vehicle answers and what the services
   * keep. The services find it through the call context and read the rest
   * of the Host through its public members. */
  std::unique_ptr<HostState> state_;
};

}  // namespace gauge_host

#endif
