/* trace.h - the host's record of what a plug-in did: typed events, the
 * queries tests and front-ends ask of them, and the JSON-lines text they
 * become when written.
 *
 * Events carry typed values (integers, reals, four-character codes, texts,
 * handles), never preformatted text, so nobody parses a string back; text is
 * made only by TraceJsonLine. Pointers never reach the trace as addresses but
 * as symbolic handles ("object#1", "block#3+8", "surface:autobrake") that are
 * the same on every target, so a scenario gives the same trace from a .so and
 * from a 32-bit DLL; the address stays in the handle for whoever asks for it.
 *
 * A Trace either retains its events (the default: tests, the validator and
 * the view query them) or hands each finished event to a TraceSink and keeps
 * nothing, so a long run in the worker stays flat in memory. Who calls what:
 * the host core appends and commits; everything else reads.
 */
#ifndef GAUGE_HOST_CORE_TRACE_H
#define GAUGE_HOST_CORE_TRACE_H

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gauge/abi/message.h"

namespace gauge_host {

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
  kException,           /* a C++ exception left a plug-in's export or callback */
  kNoBlit,              /* a DrawGauge returned without handing its surface back (HostBlitSurface) */
};
inline constexpr int kReportCodeCount = int(ReportCode::kNoBlit) + 1;
const char* ReportCodeName(ReportCode code); /* "leak", "double-free", ... (stable, used in JSON) */
/* The code of a name ReportCodeName gives; false for any other text. */
bool ParseReportCode(std::string_view name, ReportCode* code);

/* What a pointer in the trace denotes. Every kind but kAddress is the same
 * on every target; kAddress is plug-in memory the host knows nothing about. */
enum class HandleKind : uint8_t {
  kNull,     /* "null" */
  kObject,   /* a HostCreateObject record: "object#N" (N from 1, in creation order) */
  kBlock,    /* a HostAllocate block, or a place inside one: "block#N", "block#N+OFFSET" */
  kSurface,  /* a gauge's surface record: "surface:NAME" */
  kTable,    /* a plug-in's callback table: "table#N" (N = plug-in index + 1) */
  kInfo,     /* a plug-in's info block: "info#N" */
  kServices, /* a plug-in's copy of the service table: "services#N" */
  kOut,      /* a word of the host's that a callback writes its answer into: "out#N" */
  kAddress,  /* anything else: "memory" (the plug-in's own) */
};

/* Whether two names are the same text. Most names of events are short and
 * differ in their length, or not at all: this is done in line, 8 bytes at a
 * time, without the call a compare of strings makes. */
inline bool SameText(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  const char* x = a.data();
  const char* y = b.data();
  const auto word = [](const char* at) {
    uint64_t w;
    std::memcpy(&w, at, sizeof w);
    return w;
  };
  if (n >= 8) {
    for (size_t i = 0; i + 8 < n; i += 8)
      if (word(x + i) != word(y + i)) return false;
    return word(x + n - 8) == word(y + n - 8); /* the last 8, overlapping */
  }
  for (size_t i = 0; i < n; ++i)
    if (x[i] != y[i]) return false;
  return true;
}

/* One typed value of an event. */
struct TraceValue {
  enum class Type : uint8_t { kNone, kInt, kHex, kReal, kCode, kBool, kText, kHandle };
  Type type = Type::kNone;
  HandleKind handle = HandleKind::kNull; /* kHandle */
  uint8_t digits = 8;                    /* kHex: at least this many digits */
  int64_t number = 0;   /* kInt; kHex, kCode: the bits; kBool: 0/1; kHandle: N */
  int64_t offset = 0;   /* kHandle kBlock: bytes from the block's start */
  double real = 0;      /* kReal */
  std::string text;     /* kText; kHandle kSurface: the gauge name */
  uint64_t address = 0; /* kHandle: the address as it was in the process */

  static TraceValue Int(int64_t value);
  static TraceValue HexValue(uint64_t value, int digits = 8);
  static TraceValue Real(double value);
  static TraceValue Code(uint32_t code);
  static TraceValue Bool(bool value);
  static TraceValue Text(std::string value);
  static TraceValue Handle(HandleKind kind, int64_t number, uint64_t address, int64_t offset = 0, std::string name = {});

  /* As written in the trace: integers in decimal, kHex as 0x..., reals with
   * 17 significant digits, codes as their four characters, handles
   * symbolically (or, with rawAddresses, as 0x... of the process). */
  std::string ToText(bool rawAddresses = false) const;
  bool operator==(const TraceValue& other) const = default;
};

/* An argument's key: one of a fixed set of names, by index, so no event
 * copies or sends the text of its keys. A key written in code is checked
 * when it is compiled ("surfce" does not build). */
class TraceKey {
 public:
  static constexpr std::string_view kNames[] = {
      "arguments", "bitmap", "block", "bytes", "callbacks", "colour", "dataType", "destination", "fault",
      "font", "frame", "handle", "id", "info", "keyword", "message", "name", "object", "outcome",
      "reference", "resolved", "result", "seconds", "signature", "stream", "surface", "table", "tag",
      "text", "type", "value", "vehicle", "written", "x", "y",
      /* the arguments of a service the host does not provide, by position */
      "a0", "a1", "a2", "a3", "a4", "a5", "a6", "a7", "a8", "a9", "a10", "a11", "a12", "a13", "a14", "a15"};
  static constexpr int kCount = int(sizeof kNames / sizeof kNames[0]);
  static constexpr int kFirstPositional = kCount - 16;

  consteval TraceKey(const char* name) : index_(IndexOf(name)) {}
  constexpr TraceKey() : index_(0) {}
  /* The key of a name from elsewhere (false when it is none of kNames). */
  static bool Find(std::string_view name, TraceKey* key);
  static TraceKey AtIndex(int index) { return TraceKey(uint8_t(index)); } /* 0 <= index < kCount */
  static TraceKey Positional(int n) { return TraceKey(uint8_t(kFirstPositional + n)); } /* "a<n>", n < 16 */

  int index() const { return index_; }
  std::string_view name() const { return kNames[index_]; }
  operator std::string_view() const { return name(); }
  bool operator==(const TraceKey& other) const = default;
  friend bool operator==(const TraceKey& key, std::string_view text) { return key.name() == text; }
  friend bool operator==(const TraceKey& key, const char* text) { return key.name() == text; }

 private:
  explicit constexpr TraceKey(uint8_t index) : index_(index) {}
  static consteval uint8_t IndexOf(const char* name) {
    for (int i = 0; i < kCount; ++i)
      if (kNames[i] == name) return uint8_t(i);
    throw "not a trace argument key: add it to TraceKey::kNames";
  }
  uint8_t index_;
};

struct TraceArg {
  TraceKey key;
  TraceValue value;
};

/* Names kept once each by whoever reads many events that repeat them (the
 * supervisor's decoder of the worker's stream), with the JSON string of each
 * (quoted and escaped) made once: an event that points into the table is
 * decoded without copying its names and written without escaping them. */
class TraceNameTable {
 public:
  /* A name's index; the table only grows, so an index stays good. */
  int32_t Add(std::string_view name);
  int32_t size() const { return int32_t(names_.size()); }
  const std::string& Name(int32_t index) const { return names_[size_t(index)]; }
  std::string_view Json(int32_t index) const { return json_[size_t(index)]; } /* "..." as TraceJsonLine writes it */

 private:
  std::vector<std::string> names_, json_;
};

/* Where an event's names are in its table (-1: not there, the text alone counts). */
struct TraceNameIndexes {
  int32_t plugin = -1, gauge = -1, during = -1, name = -1;
};

/* One entry of the trace. Which fields mean something depends on kind. */
struct TraceEvent {
  enum class Kind {
    kFrame,           /* a frame begins (frame = its number) */
    kCall,            /* the host calls a plug-in export or callback (name = "DLLInit", "DrawGauge", ...) */
    kReturn,          /* that call returned (args "result" when it has one) */
    kService,         /* a plug-in called a host service (slot, name, args) */
    kMessageSent,     /* HostSendMessage: the record as it arrived */
    kMessageAnswered, /* HostSendMessage: the record as the host left it; args "outcome" */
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
  std::vector<TraceArg> args; /* in order: kService "surface", "x", "text", ... */
  HostMessage message{}; /* kMessageSent, kMessageAnswered: the 72-byte record */
  Severity severity = Severity::kInfo; /* kReport */
  ReportCode code = ReportCode::kNoGauge; /* kReport */
  std::string text; /* kReport: one line */
  /* Set only by a decoder: each name above with an index here is that entry
   * of nameTable, text for text. Whoever changes a name clears its index. */
  TraceNameIndexes nameIndexes;
  std::shared_ptr<const TraceNameTable> nameTable;

  /* The value of argument key, or null when absent. */
  const TraceValue* Value(std::string_view key) const;
  /* The same as written in the trace, or "" when absent. */
  std::string Arg(std::string_view key) const;
  void Add(TraceKey key, TraceValue value) {
    /* Field by field: most values have no text, whose move would cost more than the rest. */
    TraceArg& arg = args.emplace_back();
    arg.key = key;
    TraceValue& to = arg.value;
    to.type = value.type;
    to.handle = value.handle;
    to.digits = value.digits;
    to.number = value.number;
    to.offset = value.offset;
    to.real = value.real;
    to.address = value.address;
    if (!value.text.empty()) to.text = std::move(value.text);
  }
  /* A kText value, its text copied once, straight into the argument. */
  void AddText(TraceKey key, std::string_view text) {
    TraceArg& arg = args.emplace_back();
    arg.key = key;
    arg.value.type = TraceValue::Type::kText;
    arg.value.text.assign(text.data(), text.size());
  }
};
const char* TraceKindName(TraceEvent::Kind kind); /* "frame", "call", "return", "service", ... */
/* The service slots' names as the slot table has them, measured when compiled. */
namespace slot_table {
extern const std::string_view* const names;
extern const int count;
}  // namespace slot_table
/* A service slot's name as the slot table has it; "" for no slot. */
inline std::string_view SlotName(int slot) {
  return slot >= 0 && slot < slot_table::count ? slot_table::names[slot] : std::string_view();
}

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

/* The views of single events, for whoever reads a trace as it streams by
 * (the queries of Trace below are made of them): a kMessageSent with the
 * kMessageAnswered right after it (null when none), a kSound, a kReport. */
MessageExchange ExchangeOf(const TraceEvent& sent, const TraceEvent* answered);
SoundEvent SoundOf(const TraceEvent& event);
Report ReportOf(const TraceEvent& event);

/* Where a streaming trace's finished events go (the worker's channel, a
 * file). Called by the host core, on its thread, once per event in order. */
class TraceSink {
 public:
  virtual ~TraceSink() = default;
  virtual void Write(const TraceEvent& event) = 0;
  /* Events committed together, in order (a service's with the events it
   * made): one after another unless the sink takes them at once. */
  virtual void WriteAll(const TraceEvent* events, size_t count) {
    for (size_t i = 0; i < count; ++i) Write(events[i]);
  }
};

/* The JSON object of one event, without a line end. Keys: seq, kind, frame,
 * plugin, gauge, during, slot, name, args, message, severity, code, text.
 * Text that is not UTF-8 has its bad bytes replaced by U+FFFD. */
std::string TraceJsonLine(const TraceEvent& event, bool rawAddresses = false);
/* The same appended to *out, for a writer that reuses its buffer. */
void AppendTraceJsonLine(std::string* out, const TraceEvent& event, bool rawAddresses = false);
/* The same written at at, for a writer with memory of its own, which must
 * have room for TraceJsonLineBound(event) characters; returns the line's end. */
size_t TraceJsonLineBound(const TraceEvent& event);
char* WriteTraceJsonLine(char* at, const TraceEvent& event, bool rawAddresses = false);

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
  /* One TraceJsonLine per retained event, each ending in a line end. */
  std::string ToJsonLines(bool rawAddresses = false) const;

  /* Streaming: every committed event goes to sink (null: none); with retain
   * false nothing is kept once committed. Set before the first event. */
  void SetSink(TraceSink* sink, bool retain);
  bool retains() const { return retain_; }
  /* False when events go nowhere (neither kept nor streamed): the host then
   * skips building them. */
  bool enabled() const { return retain_ || sink_ != nullptr; }
  /* Events appended so far, committed or not (the next event's sequence). */
  uint64_t size() const { return next_; }

  /* For the host's own use. Append numbers the event; while a hold is on
   * (a service is running) events stay open so the service can finish them,
   * and they are committed when the last hold ends. A reference from At or
   * Append lasts only until the next Append. */
  TraceEvent& Append(TraceEvent event);
  /* The same built in place: Open gives a new numbered event with every
   * field cleared but its four names (pluginName, gaugeName, during, name),
   * which the opener sets, all of them: a streaming trace reuses the memory
   * of events it has written, whose names are mostly the next one's. Close
   * ends building it (committing it unless a hold is on). Only while the
   * trace is enabled(). */
  TraceEvent& Open();
  void Close() {
    if (holds_ == 0) Commit();
  }
  /* Numbers an event the host did not build because the trace goes nowhere. */
  void Skip() {
    ++next_;
    committed_ = base_ = next_;
  }
  TraceEvent& At(uint64_t sequence) {
    if (sequence < base_) return scratch_;
    const uint64_t at = sequence - base_;
    if (retain_) return at < events_.size() ? events_[size_t(at)] : scratch_;
    return at < open_ ? pool_[size_t(at)] : scratch_;
  }
  void Hold() { ++holds_; }
  void Release();
  void Commit();
  /* A decoded event from elsewhere (the worker), kept with its own sequence. */
  void Record(TraceEvent event);
  void Clear();

 private:
  std::vector<TraceEvent> events_; /* retained; a streaming trace keeps none */
  /* A streaming trace's events not yet committed (the first open_), and
   * the memory of earlier ones, reused. */
  std::vector<TraceEvent> pool_;
  size_t open_ = 0;
  uint64_t base_ = 0;      /* sequence of events_.front() (streaming: of pool_.front()) */
  uint64_t next_ = 0;      /* sequence of the next event */
  uint64_t committed_ = 0; /* events below this have gone to the sink */
  int holds_ = 0;
  TraceSink* sink_ = nullptr;
  bool retain_ = true;
  TraceEvent scratch_; /* a streaming trace's last committed event */
};

}  // namespace gauge_host

#endif
