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
#include "gauge/abi/gauge.h"
#include "gauge/abi/message.h"
#include "gauge/abi/records.h"
#include "gauge/abi/surface.h"

namespace gauge_host {

/* "getd" -> 0x67657464; "int" is accepted for "int " (the code with its space). */
std::optional<FourCC> ParseFourCC(const std::string& text);
/* 0x67657464 -> "getd"; a code with an unprintable byte is written as 0xXXXXXXXX. */
std::string FourCCText(FourCC code);

/* Settings fixed when the Host is made. */
struct HostOptions {
  /* Where a plug-in named without a path separator is looked for, in order.
   * Empty: <exe dir>/../plugins, then <exe dir>. */
  std::vector<std::string> pluginDirs;
  /* Where font, bitmap and sound names are resolved, in order; names only,
   * never paths. Empty: <exe dir>/../assets. */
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
};

/* The directory of the running program, for the default search paths. */
std::string ExecutableDirectory();

enum class Severity { kInfo, kWarning, kError };
const char* SeverityName(Severity severity); /* "info", "warning", "error" */

/* What a report is about, so tests and tools can match reports without
 * parsing their text. */
enum class ReportCode {
  kLoadFailed,          /* a plug-in could not be loaded (the LoadPlugin error) */
  kInitResult,          /* DLLInit returned something other than 1 */
  kReferenceMismatch,   /* a reference number or registration handle that is not the calling plug-in's */
  kMissingCallback,     /* DLLInit left a callback word unwritten (or null) that the host needed */
  kUnregisteredKind,    /* a gauge's type/signature was not registered by its plug-in */
  kNoObject,            /* InstantiateGauge wrote no object */
  kRefusedKeyword,      /* ReadGaugeTag returned 0; the text names file:line */
  kBadValue,            /* HostReadInt/Float/Message found no usable value; names file:line */
  kUnknownStream,       /* a read service got a stream handle that is not the current keyword's */
  kMissingFile,         /* a font, bitmap or sound name that resolves to no file */
  kMalformedFile,       /* a file that exists but does not parse */
  kRefusedName,         /* a file name with a path separator or "..", empty, or unterminated */
  kUnloadedRecord,      /* drawing with a font or bitmap record that did not load */
  kDrawAfterFree,       /* drawing with a bitmap after HostFreeBitmap, or freeing it twice */
  kUnknownSurface,      /* a surface pointer that is not the gauge's surface */
  kBadArgument,         /* a null or unreadable pointer argument to a service */
  kUnknownRequest,      /* a message whose id is neither "getd" nor "setd" (or a "setd" of another type); once per code per plug-in */
  kUnprovidedService,   /* "service N is not provided by this host", once per slot per plug-in */
  kCanaryDamaged,       /* a callback wrote outside its surface's pixel memory */
  kSurfaceRecordChanged,/* a callback wrote into the Surface record itself (restored) */
  kDoubleFree,          /* HostFree of a block already freed */
  kUnknownFree,         /* HostFree of a pointer the host never allocated (null included) */
  kAllocationFailed,    /* HostAllocate could not get the memory (or was told to fail) */
  kLeak,                /* a block still allocated, or an object never released, at shutdown */
  kNoGauge,             /* a click or draw aimed at no gauge, or a gauge already destroyed */
};
const char* ReportCodeName(ReportCode code); /* "leak", "double-free", ... (stable, used in JSON) */

/* One entry of the trace. Which fields mean something depends on kind. */
struct TraceEvent {
  enum class Kind {
    kFrame,           /* a frame begins (frame = its number) */
    kCall,            /* the host calls a plug-in export or callback (name = "DLLInit", "DrawGauge", ...) */
    kReturn,          /* that call returned (args "result" when it has one) */
    kService,         /* a plug-in called a host service (slot, name, args) */
    kMessageSent,     /* HostSendMessage: the record as it arrived */
    kMessageAnswered, /* HostSendMessage: the record as the host left it */
    kSound,           /* HostPlaySound: args "name", "resolved", "seconds" */
    kReport,          /* a diagnostic: severity, code, text */
  };
  uint64_t sequence = 0; /* position in the trace, from 0 */
  Kind kind = Kind::kReport;
  int frame = 0;   /* 0 before the first DrawFrame, then the frame being drawn or last drawn */
  int plugin = -1; /* Plugin::index() of the plug-in concerned, -1 for none */
  int gauge = -1;  /* Gauge::index() of the gauge concerned, -1 for none */
  std::string pluginName, gaugeName; /* their names, "" for none */
  std::string during; /* the export or callback the host was in: "DLLInit", "DrawGauge", "GaugeMouseClick", ... */
  int slot = -1;      /* kService: the slot number */
  std::string name;   /* kService: service name; kCall/kReturn: export or callback name */
  /* Arguments as text, in order: kService "surface"="gauge 0", "x"="23", "text"="0.3", ...;
   * four-character codes as their characters; reals with %.17g. */
  std::vector<std::pair<std::string, std::string>> args;
  HostMessage message{}; /* kMessageSent, kMessageAnswered: the 72-byte record */
  Severity severity = Severity::kInfo; /* kReport */
  ReportCode code = ReportCode::kNoGauge; /* kReport */
  std::string text; /* kReport: one line */

  /* The value of argument key, or "" when absent. */
  std::string Arg(const std::string& key) const;
};
const char* TraceKindName(TraceEvent::Kind kind); /* "frame", "call", "return", "service", ... */

/* One HostSendMessage: the record as sent and as answered. */
struct MessageExchange {
  uint64_t sequence = 0; /* of the kMessageSent event */
  int frame = 0;
  int plugin = -1;
  int gauge = -1;
  std::string during; /* "DrawGauge", "GaugeMouseClick", ... */
  HostMessage sent{};
  HostMessage answered{};
  bool wasAnswered = false; /* a "getd" the data store answered (result set to 1) */
};

struct SoundEvent {
  uint64_t sequence = 0;
  int frame = 0;
  int plugin = -1;
  int gauge = -1;
  std::string name;     /* as the plug-in named it */
  bool resolved = false;/* the name found a WAV file that parses */
  double seconds = 0;   /* its duration when resolved */
};

struct Report {
  uint64_t sequence = 0;
  int frame = 0;
  int plugin = -1;
  int gauge = -1;
  Severity severity = Severity::kInfo;
  ReportCode code = ReportCode::kNoGauge;
  std::string text;
};

/* The host's record of everything, in call order. Owned by the Host; the
 * views below copy out of it. */
class Trace {
 public:
  const std::vector<TraceEvent>& events() const { return events_; }
  std::vector<MessageExchange> Messages() const;
  std::vector<MessageExchange> MessagesOfFrame(int frame) const;
  std::vector<SoundEvent> Sounds() const;
  std::vector<Report> Reports() const;
  std::vector<Report> ReportsWith(ReportCode code) const;
  /* kService events with that service name ("HostDrawFontText"), in order. */
  std::vector<TraceEvent> ServiceCalls(const std::string& name) const;
  /* One JSON object per line per event (keys as the TraceEvent fields; a
   * message as {"id","dataType","tag","int","real","realBits","result","hostBytes"}). */
  std::string ToJsonLines() const;

  /* For the host's own use. A reference from At or Append lasts only until
   * the next Append. */
  TraceEvent& Append(TraceEvent event);
  TraceEvent& At(size_t index) { return events_[index]; }
  void Clear() { events_.clear(); }

 private:
  std::vector<TraceEvent> events_;
};

/* A value of the host's data, by tag: the type it was stored in and the value. */
struct DataValue {
  enum class Type { kInt, kReal };
  Type type = Type::kInt;
  int32_t intValue = 0;
  double realValue = 0;
  static DataValue Int(int32_t value) { return {Type::kInt, value, 0}; }
  static DataValue Real(double value) { return {Type::kReal, 0, value}; }
  /* The value as a double / as an int32 (truncated toward zero; NaN and out-of-range give 0). */
  double AsReal() const;
  int32_t AsInt() const;
};

/* The data store behind "getd" and "setd". A "getd" of a stored tag is answered
 * in its stored type with result 1; of an unknown tag it is left unanswered
 * (record untouched). A "setd" stores the value in the type sent (an id other
 * than the two is reported and ignored). During a send the host writes only
 * dataType, result and the value bytes; id, dataTag and the host-defined bytes
 * stay as sent, and a "setd" record comes back unchanged. */
class DataStore {
 public:
  enum class Override {
    kNone,        /* answer as stored */
    kUnanswered,  /* leave every "getd" of the tag unanswered */
    kOtherType,   /* answer an int as a real and a real as an int (truncated toward zero) */
  };
  void SetInt(FourCC tag, int32_t value);
  void SetReal(FourCC tag, double value);
  void Set(FourCC tag, DataValue value);
  void Erase(FourCC tag);
  std::optional<DataValue> Get(FourCC tag) const;
  const std::map<FourCC, DataValue>& values() const { return values_; }
  void SetOverride(FourCC tag, Override how); /* kNone removes it */
  Override OverrideOf(FourCC tag) const;

  enum class Outcome {
    kAnswered,        /* a "getd" answered: dataType, value and result (1) written */
    kUnanswered,      /* a "getd" of an unknown or kUnanswered tag: record untouched */
    kStored,          /* a "setd" stored; record untouched */
    kUnknownDataType, /* a "setd" whose dataType is neither "int " nor "real": nothing stored */
    kUnknownRequest,  /* an id that is neither "getd" nor "setd": record untouched */
  };
  /* Answers one message in place, as described above. Used by the host's
   * HostSendMessage; tests may call it. */
  Outcome Answer(HostMessage* message);

 private:
  std::map<FourCC, DataValue> values_;
  std::map<FourCC, Override> overrides_;
};

/* A panel picture: 0x00RRGGBB words, row-major, width x height. */
struct Picture {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint32_t> pixels;
  uint32_t At(uint32_t x, uint32_t y) const { return pixels[size_t(y) * width + x]; }
};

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

class Host;
struct HostState;     /* the host core's private state (host_internal.h) */
struct PluginPrivate; /* a plug-in's library, exports and host-owned tables */

/* A loaded plug-in. Made by Host::LoadPlugin; owned by the Host. */
class Plugin {
 public:
  int index() const { return index_; }
  const PluginInfo& info() const { return info_; }
  bool HasCallback(int word) const; /* word 2, 4, 7, 8, 9 or 11 written by DLLInit */

 private:
  friend class Host;
  friend struct HostState;
  Plugin() = default;
  int index_ = 0;
  PluginInfo info_;
  std::shared_ptr<PluginPrivate> private_;
};

/* One keyword line of a gauge in the panel definition, with its value text. */
struct Keyword {
  FourCC code = 0;
  std::string value; /* the rest of the line after the keyword, trimmed */
  std::string file;  /* where it came from, for reports ("" when made in code) */
  int line = 0;
  int valueColumn = 0; /* 1-based column of the value's first character */
};

/* Where and what to place: one "gauge ... end" block of the panel definition. */
struct GaugeSpec {
  std::string name;   /* "" : the plug-in's name, made unique with "#2", "#3", ... */
  FourCC type = kGaugeTypeCode;
  FourCC signature = 0;
  int32_t x = 0, y = 0;          /* top-left on the panel */
  uint32_t width = 0, height = 0;/* surface and panel size of the gauge, at least 1 each */
  uint32_t pitch = 0;            /* words per surface row; 0 means width; at least width */
  std::vector<Keyword> keywords; /* applied in order with ReadGaugeTag, after InitGaugeDefaults */
};

/* A gauge on the panel. Made by Host::AddGauge / LoadPanel; owned by the Host. */
class Gauge {
 public:
  int index() const { return index_; }
  const std::string& name() const { return name_; }
  Plugin* plugin() const { return plugin_; }
  const GaugeSpec& spec() const { return spec_; }
  /* The host's object record for the gauge (what InstantiateGauge stored);
   * its instance word is the plug-in's GaugeInstance. */
  ObjectRecord* object() const { return object_; }
  /* The surface the gauge draws into, and a copy of its picture (width x height). */
  const Surface& surface() const { return surface_; }
  Picture SurfacePicture() const;
  /* The surface's words including the pitch padding (pitch x height). */
  const uint32_t* SurfaceWords() const { return pixels_; }
  bool destroyed() const { return destroyed_; }

 private:
  friend class Host;
  friend struct HostState;
  Gauge() = default;
  int index_ = 0;
  std::string name_;
  Plugin* plugin_ = nullptr;
  GaugeSpec spec_;
  ObjectRecord* object_ = nullptr;
  Surface surface_{};
  std::vector<uint32_t> storage_; /* canaries, pitch x height words, canaries (kCanaryWords) */
  std::shared_ptr<void> guardedPages_; /* the mapping, for the guard-page modes */
  uint32_t* pixels_ = nullptr; /* where the host put the pixel memory, whatever the record says */
  bool destroyed_ = false;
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
   * relative plug-in paths are relative to baseDir. */
  bool LoadPanelText(const std::string& text, const std::string& name, const std::string& baseDir,
                     std::string* error);
  /* Sets the panel picture's size and colour (fills it). A panel starts 0 x 0;
   * AddGauge does not grow it. */
  void SetPanel(uint32_t width, uint32_t height, uint32_t background);

  /* Places one gauge: InstantiateGauge(type, signature, &object) with object
   * first null, then InitGaugeDefaults, then ReadGaugeTag for each keyword in
   * order, each with a fresh stream handle from which HostReadInt,
   * HostReadFloat and HostReadMessage read that keyword's value. Null with
   * *error when the GaugeSpec is unusable (zero size, pitch < width) or no object
   * was written (also reported). */
  Gauge* AddGauge(Plugin* plugin, const GaugeSpec& spec, std::string* error);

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

  const Picture& panel() const { return panel_; }
  const Trace& trace() const { return trace_; }
  std::vector<MessageExchange> MessagesOfFrame(int frame) const { return trace_.MessagesOfFrame(frame); }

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
  friend struct HostState;
  Gauge* PlaceGauge(Plugin* plugin, const GaugeSpec& spec, std::string* error, bool* noObject);
  void DestroyGaugeNow(Gauge* gauge);
  void RetirePlugin(Plugin* plugin); /* DLLKill once */
  void Unload(Plugin* plugin);
  void RollBack(size_t gaugeCount, size_t pluginCount);

  HostOptions options_;
  DataStore data_;
  FaultInjection faults_;
  Trace trace_;
  Picture panel_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  std::vector<std::unique_ptr<Gauge>> gauges_;
  int frame_ = 0;
  bool shutDown_ = false;
  std::optional<float> queryA_;
  std::optional<int32_t> queryB_;
  std::optional<VehicleRecord> vehicle_;
  bool vehicleDefault_ = true;
  std::unique_ptr<HostState> state_;
};

}  // namespace gauge_host

#endif
