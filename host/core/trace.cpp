/* trace.cpp - the trace: the names of its severities, codes and kinds, typed
 * values and their text, retaining or streaming storage, the queries, and
 * the JSON-lines form (see trace.h).
 *
 * The JSON is written by hand rather than through a JSON library: the
 * supervisor formats every event of a long run, and building a document
 * object per event cost more than the plug-in calls it describes.
 */
#include "core/trace.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <climits>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "core/core_text.h"
#include "core/four_cc.h"
#include "gauge/abi/services.h"

namespace gauge_host {

/* ---- names ------------------------------------------------------------------ */

const char* SeverityName(Severity severity) {
  switch (severity) {
    case Severity::kInfo: return "info";
    case Severity::kWarning: return "warning";
    case Severity::kError: return "error";
  }
  // There is no default case, so a compiler can warn when an enumerator is added without a name.
  return "?";
}

// The texts go into the "code" field of the JSON lines and are what ParseReportCode accepts, so a
// changed spelling changes both.
const char* ReportCodeName(ReportCode code) {
  switch (code) {
    case ReportCode::kLoadFailed: return "load-failed";
    case ReportCode::kInitResult: return "init-result";
    case ReportCode::kReferenceMismatch: return "reference-mismatch";
    case ReportCode::kMissingCallback: return "missing-callback";
    case ReportCode::kUnregisteredKind: return "unregistered-kind";
    case ReportCode::kNoObject: return "no-object";
    case ReportCode::kRefusedKeyword: return "refused-keyword";
    case ReportCode::kBadValue: return "bad-value";
    case ReportCode::kUnknownStream: return "unknown-stream";
    case ReportCode::kMissingFile: return "missing-file";
    case ReportCode::kMalformedFile: return "malformed-file";
    case ReportCode::kRefusedName: return "refused-name";
    case ReportCode::kUnloadedRecord: return "unloaded-record";
    case ReportCode::kDrawAfterFree: return "draw-after-free";
    case ReportCode::kUnknownSurface: return "unknown-surface";
    case ReportCode::kBadArgument: return "bad-argument";
    case ReportCode::kUnknownRequest: return "unknown-request";
    case ReportCode::kUnprovidedService: return "unprovided-service";
    case ReportCode::kCanaryDamaged: return "canary-damaged";
    case ReportCode::kSurfaceRecordChanged: return "surface-record-changed";
    case ReportCode::kDoubleFree: return "double-free";
    case ReportCode::kUnknownFree: return "unknown-free";
    case ReportCode::kAllocationFailed: return "allocation-failed";
    case ReportCode::kLeak: return "leak";
    case ReportCode::kNoGauge: return "no-gauge";
    case ReportCode::kException: return "exception";
    case ReportCode::kNoBlit: return "no-blit";
  }
  return "?";
}

// The enumerators must run from 0 without gaps up to kReportCodeCount, or the scan misses some.
// *code is written only on a match.
bool ParseReportCode(std::string_view name, ReportCode* code) {
  for (int i = 0; i < kReportCodeCount; ++i)
    if (name == ReportCodeName(ReportCode(i))) {
      *code = ReportCode(i);
      return true;
    }
  return false;
}

// AppendTraceJsonLine calls this once per kind to fill its table, then writes the names without
// escaping, so they must stay plain ASCII.
const char* TraceKindName(TraceEvent::Kind kind) {
  switch (kind) {
    case TraceEvent::Kind::kFrame: return "frame";
    case TraceEvent::Kind::kCall: return "call";
    case TraceEvent::Kind::kReturn: return "return";
    case TraceEvent::Kind::kService: return "service";
    case TraceEvent::Kind::kMessageSent: return "message-sent";
    case TraceEvent::Kind::kMessageAnswered: return "message-answered";
    case TraceEvent::Kind::kSound: return "sound";
    case TraceEvent::Kind::kReport: return "report";
  }
  return "?";
}

/* ---- values ---------------------------------------------------------------- */

TraceValue TraceValue::Int(int64_t value) {
  // Like the factories below, this sets the type and the fields that go with it; the others keep
  // their defaults. ToText and JsonWriter::Value choose the fields to read by type.
  TraceValue v;
  v.type = Type::kInt;
  v.number = value;
  return v;
}
TraceValue TraceValue::HexValue(uint64_t value, int digits) {
  TraceValue v;
  v.type = Type::kHex;
  // The bit pattern is kept in the signed field and cast back when written: all 64 bits set is
  // stored as -1 and still prints as sixteen F digits.
  v.number = int64_t(value);
  v.digits = uint8_t(digits);
  return v;
}
TraceValue TraceValue::Real(double value) {
  TraceValue v;
  v.type = Type::kReal;
  v.real = value;
  return v;
}
TraceValue TraceValue::Code(uint32_t code) {
  TraceValue v;
  v.type = Type::kCode;
  // Widening an unsigned 32-bit code keeps it non-negative, and the readers cast it back to 32
  // bits without loss.
  v.number = code;
  return v;
}
TraceValue TraceValue::Bool(bool value) {
  TraceValue v;
  v.type = Type::kBool;
  // Stored as 1 or 0 in number, which is where SoundOf reads "resolved" from.
  v.number = value;
  return v;
}
TraceValue TraceValue::Text(std::string value) {
  TraceValue v;
  v.type = Type::kText;
  v.text = std::move(value);
  return v;
}
TraceValue TraceValue::Handle(HandleKind kind, int64_t number, uint64_t address, int64_t offset, std::string name) {
  // Number, offset and name give the readable form, while the address is written only when raw
  // addresses are asked for. The name shares the text field and is shown for surfaces alone.
  TraceValue v;
  v.type = Type::kHandle;
  v.handle = kind;
  v.number = number;
  v.address = address;
  v.offset = offset;
  v.text = std::move(name);
  return v;
}

namespace {

// Names a handle by its number or name instead of its address, so the text does not depend on
// where memory happened to lie. JsonWriter::Value writes the same forms by itself; change both
// together.
std::string HandleText(HandleKind kind, int64_t number, int64_t offset, const std::string& name) {
  switch (kind) {
    case HandleKind::kNull: return "null";
    case HandleKind::kObject: return "object#" + std::to_string(number);
    case HandleKind::kBlock:
      // Only a positive offset needs its sign added, since to_string writes the minus itself:
      // block 3 gives "block#3", "block#3+16" or "block#3-4".
      return "block#" + std::to_string(number) + (offset != 0 ? (offset > 0 ? "+" : "") + std::to_string(offset) : "");
    case HandleKind::kSurface: return "surface:" + name;
    case HandleKind::kTable: return "table#" + std::to_string(number);
    case HandleKind::kInfo: return "info#" + std::to_string(number);
    case HandleKind::kServices: return "services#" + std::to_string(number);
    case HandleKind::kOut: return "out#" + std::to_string(number);
    case HandleKind::kAddress: return "memory";
  }
  return "?";
}

}  // namespace

// JsonWriter::Value must produce the same text for every type, as it does not call this function.
std::string TraceValue::ToText(bool rawAddresses) const {
  switch (type) {
    case Type::kNone: return {};
    case Type::kInt: return std::to_string(number);
    case Type::kHex: return Hex(uint64_t(number), digits);
    case Type::kReal: return RealText17Digits(real);
    case Type::kCode: return FourCCText(uint32_t(number));
    case Type::kBool: return number != 0 ? "true" : "false";
    case Type::kText: return text;
    case Type::kHandle:
      // Raw mode replaces every handle's name by its address, except that a null handle remains
      // "null".
      if (rawAddresses && handle != HandleKind::kNull) return Hex(address, 8);
      return HandleText(handle, number, offset, text);
  }
  return {};
}

namespace slot_table {
namespace {
constexpr auto kNames = [] {
  std::array<std::string_view, kHostSlotCount> table;
  for (int i = 0; i < kHostSlotCount; ++i) table[size_t(i)] = kHostSlots[i].name;
  return table;
}();
}  // namespace
/* Constant: ready before any code runs. */
extern const std::string_view* const names = kNames.data();
extern const int count = kHostSlotCount;
}  // namespace slot_table

// A key is stored as its index into kNames, so a name missing from that list cannot become one.
// *key is written only on a match.
bool TraceKey::Find(std::string_view name, TraceKey* key) {
  for (int i = 0; i < kCount; ++i)
    if (name == kNames[i]) {
      *key = TraceKey(uint8_t(i));
      return true;
    }
  return false;
}

// Returns the first argument with that key, or null. The pointer leads into args and goes stale
// when args is changed or the event moves.
const TraceValue* TraceEvent::Value(std::string_view key) const {
  for (const TraceArg& arg : args)
    if (arg.key == key) return &arg.value;
  return nullptr;
}

// An absent key and an empty text both give an empty string; use Value where the difference
// matters.
std::string TraceEvent::Arg(std::string_view key) const {
  const TraceValue* value = Value(key);
  return value != nullptr ? value->ToText() : std::string();
}

/* ---- storage ------------------------------------------------------------------- */

void Trace::SetSink(TraceSink* sink, bool retain) {
  // Nothing is written here. retain_ decides whether Open and Commit work on events_, which keeps
  // everything until Clear, or on pool_, whose slots are reused after each commit.
  sink_ = sink;
  retain_ = retain;
}

TraceEvent& Trace::Append(TraceEvent event) {
  if (!enabled()) {
    /* Nobody will see it: numbered, then left for the next one to overwrite. */
    event.sequence = next_;
    Skip();
    scratch_ = std::move(event);
    return scratch_;
  }
  TraceEvent& slot = Open();
  /* Field by field, so the slot keeps the memory of its texts and arguments. */
  slot.kind = event.kind;
  slot.frame = event.frame;
  slot.plugin = event.plugin;
  slot.gauge = event.gauge;
  slot.pluginName.assign(event.pluginName);
  slot.gaugeName.assign(event.gaugeName);
  slot.during.assign(event.during);
  slot.slot = event.slot;
  slot.name.assign(event.name);
  slot.args.assign(std::make_move_iterator(event.args.begin()), std::make_move_iterator(event.args.end()));
  slot.message = event.message;
  slot.severity = event.severity;
  slot.code = event.code;
  slot.text.assign(event.text);
  slot.nameIndexes = event.nameIndexes;
  slot.nameTable = std::move(event.nameTable);
  Close();
  /* A streaming trace has written it; its slot stays as it is until the
   * next Open, so the caller's reference stays good. */
  return slot;
}

TraceEvent& Trace::Open() {
  TraceEvent* event = nullptr;
  if (retain_) {
    event = &events_.emplace_back();
  } else if (open_ < pool_.size()) {
    event = &pool_[open_++];
    /* Cleared field by field, so the texts and arguments keep their memory;
     * the names stay, for the opener sets them all (most are what they were). */
    event->kind = TraceEvent::Kind::kReport;
    event->frame = 0;
    event->plugin = event->gauge = event->slot = -1;
    event->nameIndexes = TraceNameIndexes{};
    event->args.clear();
    event->message = HostMessage{};
    event->severity = Severity::kInfo;
    event->code = ReportCode::kNoGauge;
    event->text.clear();
  } else {
    event = &pool_.emplace_back();
    ++open_;
  }
  event->sequence = next_++;
  return *event;
}

// Holds nest: only the release that brings the count to zero commits. A release without a hold
// does nothing, which also covers holds still open when Clear reset the count.
void Trace::Release() {
  if (holds_ > 0 && --holds_ == 0) Commit();
}

void Trace::Commit() {
  std::vector<TraceEvent>& events = retain_ ? events_ : pool_;
  if (sink_ != nullptr && committed_ < next_) sink_->WriteAll(&events[size_t(committed_ - base_)], size_t(next_ - committed_));
  committed_ = next_;
  if (!retain_) {
    open_ = 0;
    base_ = next_;
  }
}

// Takes in an event that already carries its number and continues counting after it. Since
// committed_ moves along too, a later Commit does not send this event to the sink.
void Trace::Record(TraceEvent event) {
  next_ = event.sequence + 1;
  committed_ = next_;
  // The first event fixes base_, and this must be tested before the push. Sequence numbers have to
  // follow without gaps for s - base_ to find later events.
  if (events_.empty()) base_ = event.sequence;
  if (retain_) events_.push_back(std::move(event));
}

// Numbering starts again from 0. The pool's slots keep their memory for reuse, and the sink and
// the retain setting stay as they are.
void Trace::Clear() {
  events_.clear();
  open_ = 0;
  base_ = next_ = committed_ = 0;
  holds_ = 0;
}

/* ---- queries ---------------------------------------------------------------------- */

MessageExchange ExchangeOf(const TraceEvent& sent, const TraceEvent* answered) {
  MessageExchange m;
  m.sequence = sent.sequence;
  m.frame = sent.frame;
  m.plugin = sent.plugin;
  m.gauge = sent.gauge;
  m.during = sent.during;
  m.sent = sent.message;
  // Without an answer, the answered record equals the sent one, so a comparison of the two shows
  // no change.
  m.answered = sent.message;
  if (answered != nullptr) {
    m.answered = answered->message;
    const TraceValue* outcome = answered->Value("outcome");
    // Matches the outcome text that DoSendMessage writes. A "setd" that was stored has the outcome
    // "stored" and so counts as not answered here.
    m.wasAnswered = outcome != nullptr && outcome->text == "answered";
  }
  return m;
}

// Arguments missing from the event leave the matching fields at their defaults.
SoundEvent SoundOf(const TraceEvent& e) {
  SoundEvent s;
  s.sequence = e.sequence;
  s.frame = e.frame;
  s.plugin = e.plugin;
  s.gauge = e.gauge;
  if (const TraceValue* name = e.Value("name")) s.name = name->text;
  if (const TraceValue* resolved = e.Value("resolved")) s.resolved = resolved->number != 0;
  // Depends on the line before: a length is taken only for a sound that was resolved.
  if (const TraceValue* seconds = e.Value("seconds"); seconds != nullptr && s.resolved) s.seconds = seconds->real;
  return s;
}

// Aggregate initialization goes by position, so this order must match the order of the fields in
// Report.
Report ReportOf(const TraceEvent& e) { return {e.sequence, e.frame, e.plugin, e.gauge, e.severity, e.code, e.text}; }

// Reads events_, as the queries below do, so a trace that does not retain its events yields
// nothing.
std::vector<MessageExchange> Trace::Messages() const {
  std::vector<MessageExchange> out;
  for (size_t i = 0; i < events_.size(); ++i) {
    if (events_[i].kind != TraceEvent::Kind::kMessageSent) continue;
    // An answer is recognized only as the very next event, the order DoSendMessage keeps. If
    // another event follows, or the sent one is the last, the exchange is built without an answer.
    const bool answered = i + 1 < events_.size() && events_[i + 1].kind == TraceEvent::Kind::kMessageAnswered;
    out.push_back(ExchangeOf(events_[i], answered ? &events_[i + 1] : nullptr));
  }
  return out;
}

// Builds the full list of exchanges on each call and then filters it; the filter uses the frame of
// the sent event.
std::vector<MessageExchange> Trace::MessagesOfFrame(int frame) const {
  std::vector<MessageExchange> out;
  for (MessageExchange& m : Messages())
    if (m.frame == frame) out.push_back(m);
  return out;
}

std::vector<SoundEvent> Trace::Sounds() const {
  std::vector<SoundEvent> out;
  for (const TraceEvent& e : events_)
    if (e.kind == TraceEvent::Kind::kSound) out.push_back(SoundOf(e));
  return out;
}

std::vector<Report> Trace::Reports() const {
  std::vector<Report> out;
  for (const TraceEvent& e : events_)
    if (e.kind == TraceEvent::Kind::kReport) out.push_back(ReportOf(e));
  return out;
}

// Like MessagesOfFrame, this filters a complete fresh list, so the results are copies that outlive
// later changes to the trace.
std::vector<Report> Trace::ReportsWith(ReportCode code) const {
  std::vector<Report> out;
  for (Report& r : Reports())
    if (r.code == code) out.push_back(r);
  return out;
}

// The name must match exactly, including case. Whole events are copied, arguments and all.
std::vector<TraceEvent> Trace::ServiceCalls(const std::string& name) const {
  std::vector<TraceEvent> out;
  for (const TraceEvent& e : events_)
    if (e.kind == TraceEvent::Kind::kService && e.name == name) out.push_back(e);
  return out;
}

// Every line ends in a newline, the last one too, and an empty trace gives an empty string.
std::string Trace::ToJsonLines(bool rawAddresses) const {
  std::string out;
  for (const TraceEvent& e : events_) {
    out += TraceJsonLine(e, rawAddresses);
    out += '\n';
  }
  return out;
}

/* ---- JSON ------------------------------------------------------------------------ */

namespace {

/* Length of the valid UTF-8 sequence at text[i], or 0 when it is not one. */
size_t Utf8Length(std::string_view text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = byte(i);
  // The lead byte's high bits give the length: 0xC3 is 110 in its top three bits, so n is 2. A
  // continuation byte, or anything from 0xF8 up, matches no pattern and gives 0.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  // A sequence cut off by the end of the text is invalid. This check also keeps the byte(i + 1)
  // reads below within the text.
  if (n == 0 || i + n > text.size()) return 0;
  for (size_t k = 1; k < n; ++k)
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  if (n == 2 && c < 0xC2) return 0;                                 /* overlong */
  if (n == 3 && c == 0xE0 && byte(i + 1) < 0xA0) return 0;          /* overlong */
  if (n == 3 && c == 0xED && byte(i + 1) >= 0xA0) return 0;         /* surrogate */
  // Refuses four-byte forms of characters below U+10000, which would be overlong, and anything
  // above U+10FFFF, where Unicode ends.
  if (n == 4 && (c > 0xF4 || (c == 0xF0 && byte(i + 1) < 0x90) || (c == 0xF4 && byte(i + 1) >= 0x90))) return 0;
  return n;
}

/* The longest a string can become as JSON: every byte an escape, and quotes. */
constexpr size_t StringBound(size_t size) { return 6 * size + 2; }

/* n bytes from from to to. Most pieces of a line are a few bytes long, for
 * which a call of memcpy costs more than the copy: up to 32 bytes go as two
 * overlapping loads and stores of a fixed size, which stay within both. */
[[gnu::always_inline]] inline void CopyShort(char* to, const char* from, size_t n) {
  const auto copy = [&]<size_t W>(std::integral_constant<size_t, W>) {
    char head[W], tail[W];
    std::memcpy(head, from, W);
    std::memcpy(tail, from + n - W, W);
    std::memcpy(to, head, W);
    std::memcpy(to + n - W, tail, W);
  };
  if (n >= 16 && n <= 32) return copy(std::integral_constant<size_t, 16>());
  if (n >= 8 && n < 16) return copy(std::integral_constant<size_t, 8>());
  if (n >= 4 && n < 8) return copy(std::integral_constant<size_t, 4>());
  if (n > 32) return void(std::memcpy(to, from, n));
  for (size_t i = 0; i < n; ++i) to[i] = from[i];
}

/* Writes one line into memory that is known to be large enough (the caller
 * reserves a bound first), so no write checks for room. */
class JsonWriter {
 public:
  explicit JsonWriter(char* at) : at_(at) {}
  char* at() const { return at_; }

  void Char(char c) { *at_++ = c; }
  template <size_t N>
  void Literal(const char (&text)[N]) {
    std::memcpy(at_, text, N - 1);
    at_ += N - 1;
  }
  [[gnu::always_inline]] void Raw(std::string_view text) {
    CopyShort(at_, text.data(), text.size());
    at_ += text.size();
  }
  /* ,"key": */
  template <size_t N>
  void Key(const char (&key)[N]) {
    *at_++ = ',';
    *at_++ = '"';
    Literal(key);
    *at_++ = '"';
    *at_++ = ':';
  }
  void Integer(int64_t value) { at_ = std::to_chars(at_, at_ + 24, value).ptr; }
  void Unsigned(uint64_t value) { at_ = std::to_chars(at_, at_ + 24, value).ptr; }
  /* 0x and at least digits upper-case hex digits, as Hex() writes them. */
  void HexNumber(uint64_t value, int digits) { at_ = PutHex(at_, value, digits); }
  void Number(double value) { at_ = PutRealText17Digits(at_, value); }
  void Quoted(std::string_view text) {
    *at_++ = '"';
    StringBody(text);
    *at_++ = '"';
  }
  /* The text escaped, without quotes; bytes that are not UTF-8 become U+FFFD. */
  void StringBody(std::string_view text);
  /* A four-character code as FourCCText writes it, quoted. */
  void Code(uint32_t code) {
    char text[4];
    for (int i = 0; i < 4; ++i) {
      const unsigned char c = uint8_t(code >> (24 - 8 * i));
      if (c < 0x20 || c > 0x7e) {
        *at_++ = '"';
        HexNumber(code, 8);
        *at_++ = '"';
        return;
      }
      text[i] = char(c);
    }
    Quoted(std::string_view(text, 4));
  }
  void Message(const HostMessage& m);
  void Value(const TraceValue& value, bool rawAddresses);

 private:
  char* at_;
};

/* The bytes that stand for themselves in a JSON string: printable ASCII but the quote and backslash. */
constexpr auto kPlainByte = [] {
  std::array<bool, 256> plain{};
  // 0x7F counts as plain too: JSON demands escapes only for the quote, the backslash and bytes
  // below 0x20.
  for (int c = 0x20; c < 0x80; ++c) plain[size_t(c)] = c != '"' && c != '\\';
  return plain;
}();

// Each turn takes a plain run, one multi-byte character or one escaped byte, so i moves forward
// every time and the loop ends.
void JsonWriter::StringBody(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    /* Most text needs no escape: copy each run of it in one go. */
    size_t run = i;
    while (run < text.size() && kPlainByte[static_cast<unsigned char>(text[run])]) ++run;
    if (run > i) {
      Raw(text.substr(i, run - i));
      i = run;
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const size_t n = Utf8Length(text, i);
      if (n == 0) {
        Literal("\xEF\xBF\xBD"); /* U+FFFD for a byte that starts no valid sequence */
        // Skips a single byte, so a valid character right after a broken one survives: the bytes
        // C3 41 become U+FFFD and "A". The three bytes written stay within the six per input byte
        // that StringBound allows.
        ++i;
      } else {
        Raw(text.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': Literal("\\\""); break;
      case '\\': Literal("\\\\"); break;
      case '\b': Literal("\\b"); break;
      case '\f': Literal("\\f"); break;
      case '\n': Literal("\\n"); break;
      case '\r': Literal("\\r"); break;
      case '\t': Literal("\\t"); break;
      default: {
        static const char kDigits[] = "0123456789abcdef";
        Literal("\\u00");
        *at_++ = kDigits[c >> 4];
        *at_++ = kDigits[c & 15];
      }
    }
    ++i;
  }
}

// The first field is written by hand because Key starts with a comma. The object has a bounded
// size, which the constant in LineBound has to cover.
void JsonWriter::Message(const HostMessage& m) {
  Literal("{\"id\":");
  Code(m.id);
  Key("dataType");
  Code(m.dataType);
  Key("tag");
  Code(m.dataTag);
  Key("int");
  Integer(m.intData);
  Key("real");
  Char('"');
  Number(m.realData);
  Char('"');
  Key("realBits");
  Char('"');
  // The exact bits stand beside the decimal text, which cannot tell one NaN from another. 1.0
  // gives 0x3FF0000000000000.
  HexNumber(std::bit_cast<uint64_t>(m.realData), 16);
  Char('"');
  Key("result");
  Integer(m.result);
  Key("hostBytes");
  static const char kDigits[] = "0123456789ABCDEF";
  Char('"');
  // Two digits per byte without prefix or separator; the four arrays run together in order as one
  // string.
  const auto add = [&](const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      *at_++ = kDigits[p[i] >> 4];
      *at_++ = kDigits[p[i] & 15];
    }
  };
  add(m.hostDefined0, sizeof m.hostDefined0);
  add(m.hostDefined1, sizeof m.hostDefined1);
  add(m.hostDefined2, sizeof m.hostDefined2);
  add(m.hostDefined3, sizeof m.hostDefined3);
  Literal("\"}");
}

/* A value as its JSON string: the text TraceValue::ToText gives, quoted. */
void JsonWriter::Value(const TraceValue& v, bool rawAddresses) {
  using Type = TraceValue::Type;
  // This first switch handles the values that write their own quotes, and returns. Whatever leaves
  // it by break is written by the second switch between one shared pair of quotes, so a case must
  // not do both.
  switch (v.type) {
    case Type::kText: return Quoted(v.text);
    case Type::kCode: return Code(uint32_t(v.number));
    case Type::kHandle:
      if (!rawAddresses || v.handle == HandleKind::kNull) {
        switch (v.handle) {
          case HandleKind::kNull: return Literal("\"null\"");
          case HandleKind::kAddress: return Literal("\"memory\"");
          case HandleKind::kSurface:
            /* "surface:" and the name, escaped as one string */
            Literal("\"surface:");
            StringBody(v.text);
            *at_++ = '"';
            return;
          default: break;
        }
      }
      break;
    default: break;
  }
  *at_++ = '"';
  switch (v.type) {
    case Type::kNone: break;
    case Type::kInt: Integer(v.number); break;
    case Type::kHex: HexNumber(uint64_t(v.number), v.digits); break;
    case Type::kReal: Number(v.real); break;
    case Type::kBool:
      if (v.number != 0) Literal("true");
      else Literal("false");
      break;
    case Type::kHandle:
      // Null handles returned above, so they do not come out as an address of zeros.
      if (rawAddresses) {
        HexNumber(v.address, 8);
        break;
      }
      switch (v.handle) {
        case HandleKind::kObject: Literal("object#"); Integer(v.number); break;
        case HandleKind::kBlock:
          Literal("block#");
          Integer(v.number);
          // Only the plus is added by hand; Integer writes the minus of a negative offset itself.
          if (v.offset > 0) Char('+');
          if (v.offset != 0) Integer(v.offset);
          break;
        case HandleKind::kTable: Literal("table#"); Integer(v.number); break;
        case HandleKind::kInfo: Literal("info#"); Integer(v.number); break;
        case HandleKind::kServices: Literal("services#"); Integer(v.number); break;
        case HandleKind::kOut: Literal("out#"); Integer(v.number); break;
        default: Literal("?"); break;
      }
      break;
    default: break;
  }
  *at_++ = '"';
}

/* How much one event's line can take at most. */
size_t LineBound(const TraceEvent& e) {
  // The writer has no checks of its own, so this sum must not fall short. The 1024 covers the
  // fixed field names, the numbers and the message; a new field of variable length needs its own
  // StringBound term.
  size_t bound = 1024 + StringBound(e.pluginName.size()) + StringBound(e.gaugeName.size()) +
                 StringBound(e.during.size()) + StringBound(e.name.size()) + StringBound(e.text.size());
  // The 96 covers an argument's key, punctuation and any number or address; the text is counted at
  // its worst-case escaped length.
  for (const TraceArg& arg : e.args) bound += 96 + StringBound(arg.value.text.size());
  return bound;
}

}  // namespace

int32_t TraceNameTable::Add(std::string_view name) {
  std::string json(StringBound(name.size()), '\0');
  JsonWriter out(json.data());
  out.Quoted(name);
  json.resize(size_t(out.at() - json.data()));
  names_.emplace_back(name);
  json_.push_back(std::move(json));
  return int32_t(names_.size() - 1);
}

std::string TraceJsonLine(const TraceEvent& e, bool rawAddresses) {
  std::string out;
  out.reserve(256);
  AppendTraceJsonLine(&out, e, rawAddresses);
  return out;
}

namespace {

/* Texts kept by key: four ways in each of 2^SetBits sets, a newcomer
 * taking its set's oldest way, so a panel's parts that fall into one set
 * all stay. What a look-up compares (the keys and their generations) lies
 * together, a set's in a cache line or few, apart from the texts, which
 * only a key found is read for. A key counts for the generation it was kept
 * under, 0 for none; keys are compared as bytes (they have no padding).
 * A key's set is the top bits of its hash. */
template <typename Key, size_t TextBytes, int SetBits>
class KeptTexts {
 public:
  bool Find(uint64_t hash, const Key& key, uint32_t generation, std::string_view* text) const {
    const size_t set = SetOf(hash);
    const Ways& ways = ways_[set];
    for (size_t way = 0; way < kWays; ++way)
      if (ways.generations[way] == generation && std::memcmp(&ways.keys[way], &key, sizeof key) == 0)
        return *text = std::string_view(texts_[set][way].bytes, texts_[set][way].size), true;
    return false;
  }
  void Keep(uint64_t hash, const Key& key, uint32_t generation, const char* text, size_t size) {
    if (size > TextBytes) return;
    const size_t set = SetOf(hash);
    Ways& ways = ways_[set];
    const size_t way = ways.oldest++ % kWays;
    ways.keys[way] = key;
    ways.generations[way] = generation;
    texts_[set][way].size = uint16_t(size);
    std::memcpy(texts_[set][way].bytes, text, size);
  }
  /* Every key no longer counts, whatever its generation. */
  void Forget() {
    for (Ways& ways : ways_) ways.generations.fill(0);
  }

 private:
  static constexpr size_t kSets = size_t(1) << SetBits, kWays = 4;
  static size_t SetOf(uint64_t hash) { return size_t(hash >> (64 - SetBits)); }
  struct Ways {
    std::array<Key, kWays> keys{};
    std::array<uint32_t, kWays> generations{};
    uint8_t oldest = 0;
  };
  struct Text {
    uint16_t size = 0;
    char bytes[TextBytes];
  };
  std::array<Ways, kSets> ways_;
  std::array<std::array<Text, kWays>, kSets> texts_;
};

/* What the lines one thread writes repeat, kept as the text written the
 * first time: the names of an event (from "plugin" to "name") whose names
 * are entries of one decoder's table, and message records, most of which
 * are the same from frame to frame. Each is found by what it is made of
 * among the few ways of one set (KeptTexts), and a newcomer takes the place
 * of the set's oldest, so the memory stays as it is however long the run (about
 * 1 MB a thread, for the 2,000 events a frame of a cockpit's hundred
 * gauges: with fewer places than a frame has parts, every part pushed out
 * another before it came round again, and none was found). */
class JsonRepeats {
 public:
  /* What the names part of an event is made of: its kind's shape, the slot
   * and the table's entry of each name (-1: empty). False when a name is not
   * the table's (its text alone counts), so the part cannot be kept. */
  struct NamesKey {
    int32_t slot = 0, plugin = -1, gauge = -1, during = -1, name = -1;
  };
  static bool KeyOf(const TraceEvent& e, NamesKey* key) {
    const TraceNameTable* table = e.nameTable.get();
    if (table == nullptr) return false;
    const auto entry = [table](const std::string& text, int32_t index, int32_t* into) {
      if (text.empty()) return *into = -1, true;
      *into = index;
      return index >= 0 && index < table->size();
    };
    key->slot = e.kind == TraceEvent::Kind::kService ? e.slot : INT32_MIN;
    return entry(e.pluginName, e.nameIndexes.plugin, &key->plugin) && entry(e.gaugeName, e.nameIndexes.gauge, &key->gauge) &&
           entry(e.during, e.nameIndexes.during, &key->during) && entry(e.name, e.nameIndexes.name, &key->name);
  }
  /* The kept text of key's names (table: the event's), when there is one. */
  bool Names(const std::shared_ptr<const TraceNameTable>& table, const NamesKey& key, std::string_view* text) {
    if (table != table_) {
      /* Another stream's table: its entries mean other names, so the parts
       * kept for the one before no longer count (they are of an older
       * generation). Kept, so no other table can take its address. */
      table_ = table;
      if (++generation_ == 0) {
        names_.Forget();
        generation_ = 1;
      }
    }
    return names_.Find(NamesHash(key), key, generation_, text);
  }
  void KeepNames(const NamesKey& key, const char* text, size_t size) {
    names_.Keep(NamesHash(key), key, generation_, text, size);
  }
  /* Message records mean the same whatever the stream: always generation 1. */
  bool Message(const HostMessage& m, std::string_view* text) const { return messages_.Find(MessageHash(m), m, 1, text); }
  void KeepMessage(const HostMessage& m, const char* text, size_t size) { messages_.Keep(MessageHash(m), m, 1, text, size); }

 private:
  static uint64_t NamesHash(const NamesKey& k) {
    uint64_t h = uint64_t(uint32_t(k.slot)) * 0x9E3779B97F4A7C15ull;
    h ^= (uint64_t(uint32_t(k.plugin)) << 40) ^ (uint64_t(uint32_t(k.gauge)) << 20) ^ uint64_t(uint32_t(k.during));
    return (h ^ uint64_t(uint32_t(k.name)) * 0xC2B2AE3D27D4EB4Full) * 0x9E3779B97F4A7C15ull;
  }
  /* From the words that differ among records: the request and type, the
   * result, the value and the tag. */
  static uint64_t MessageHash(const HostMessage& m) {
    uint64_t words[sizeof m / 8];
    std::memcpy(words, &m, sizeof words);
    uint64_t h = words[0] * 0x9E3779B97F4A7C15ull;
    h = (h ^ words[1]) * 0xC2B2AE3D27D4EB4Full;
    h = (h ^ words[2]) * 0x165667B19E3779F9ull;
    h = (h ^ words[3]) * 0x9E3779B97F4A7C15ull;
    return (h ^ words[7]) * 0xC2B2AE3D27D4EB4Full;
  }
  std::shared_ptr<const TraceNameTable> table_;
  uint32_t generation_ = 1;
  /* 512 sets of names parts, 256 of message records: about 1 MB a thread. */
  KeptTexts<NamesKey, 240, 9> names_;
  KeptTexts<HostMessage, 320, 8> messages_;
};
static_assert(std::has_unique_object_representations_v<JsonRepeats::NamesKey>, "names keys are compared as bytes");
static_assert(sizeof(HostMessage) == 9 * sizeof(uint64_t));

}  // namespace

void AppendTraceJsonLine(std::string* line, const TraceEvent& e, bool rawAddresses) {
  /* Written into a scratch buffer of the thread's that only grows, then
   * appended whole: no write checks for room, and nothing is zeroed first. */
  thread_local std::vector<char> scratch;
  const size_t bound = LineBound(e);
  if (scratch.size() < bound) scratch.resize(std::max(bound, size_t(4096)));
  line->append(scratch.data(), size_t(WriteTraceJsonLine(scratch.data(), e, rawAddresses) - scratch.data()));
}

size_t TraceJsonLineBound(const TraceEvent& e) { return LineBound(e); }

char* WriteTraceJsonLine(char* at, const TraceEvent& e, bool rawAddresses) {
  thread_local std::unique_ptr<JsonRepeats> repeats;
  if (!repeats) repeats = std::make_unique<JsonRepeats>();
  JsonWriter out(at);
  out.Literal("{\"seq\":");
  out.Unsigned(e.sequence);
  static const auto kKinds = [] {
    /* ,"kind":"...","frame": */
    std::array<std::string, size_t(TraceEvent::Kind::kReport) + 1> kinds;
    for (size_t k = 0; k < kinds.size(); ++k)
      kinds[k] = std::string(",\"kind\":\"") + TraceKindName(TraceEvent::Kind(k)) + "\",\"frame\":";
    return kinds;
  }();
  out.Raw(kKinds[size_t(e.kind)]);
  out.Integer(e.frame);
  /* A name the event's table holds is written as the table made it once. */
  const TraceNameTable* names = e.nameTable.get();
  const auto name = [&](int32_t index, const std::string& text) {
    if (names != nullptr && index >= 0 && index < names->size()) out.Raw(names->Json(index));
    else out.Quoted(text);
  };
  JsonRepeats::NamesKey namesKey;
  const bool keyed = JsonRepeats::KeyOf(e, &namesKey);
  if (std::string_view kept; keyed && repeats->Names(e.nameTable, namesKey, &kept)) {
    out.Raw(kept);
  } else {
    char* const from = out.at();
    out.Key("plugin");
    if (e.pluginName.empty()) out.Literal("null");
    else name(e.nameIndexes.plugin, e.pluginName);
    out.Key("gauge");
    if (e.gaugeName.empty()) out.Literal("null");
    else name(e.nameIndexes.gauge, e.gaugeName);
    if (!e.during.empty()) {
      out.Key("during");
      name(e.nameIndexes.during, e.during);
    }
    if (e.kind == TraceEvent::Kind::kService) {
      out.Key("slot");
      out.Integer(e.slot);
    }
    if (!e.name.empty()) {
      out.Key("name");
      name(e.nameIndexes.name, e.name);
    }
    if (keyed) repeats->KeepNames(namesKey, from, size_t(out.at() - from));
  }
  if (!e.args.empty()) {
    out.Key("args");
    out.Char('{');
    for (size_t i = 0; i < e.args.size(); ++i) {
      if (i > 0) out.Char(',');
      out.Char('"');
      out.Raw(e.args[i].key.name()); /* keys are plain ASCII words */
      out.Literal("\":");
      out.Value(e.args[i].value, rawAddresses);
    }
    out.Char('}');
  }
  if (e.kind == TraceEvent::Kind::kMessageSent || e.kind == TraceEvent::Kind::kMessageAnswered) {
    out.Key("message");
    if (std::string_view kept; repeats->Message(e.message, &kept)) {
      out.Raw(kept);
    } else {
      char* const from = out.at();
      out.Message(e.message);
      repeats->KeepMessage(e.message, from, size_t(out.at() - from));
    }
  }
  if (e.kind == TraceEvent::Kind::kReport) {
    out.Key("severity");
    out.Char('"');
    out.Raw(SeverityName(e.severity));
    out.Char('"');
    out.Key("code");
    out.Char('"');
    out.Raw(ReportCodeName(e.code));
    out.Char('"');
    out.Key("text");
    out.Quoted(e.text);
  }
  out.Char('}');
  return out.at();
}

}  // namespace gauge_host
