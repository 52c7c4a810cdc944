/* trace.cpp - the trace: typed values and their text, retaining or streaming
 * storage, the queries, and the JSON-lines form (see trace.h).
 *
 * The JSON is written by hand rather than through a JSON library: the
 * supervisor formats every event of a long run, and building a document
 * object per event cost more than the plug-in calls it describes.
 */
#include "trace.h"

#include <bit>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "host_internal.h"

namespace gauge_host {

/* ---- values ---------------------------------------------------------------- */

TraceValue TraceValue::Int(int64_t value) {
  TraceValue v;
  v.type = Type::kInt;
  v.number = value;
  return v;
}
TraceValue TraceValue::HexValue(uint64_t value, int digits) {
  TraceValue v;
  v.type = Type::kHex;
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
  v.number = code;
  return v;
}
TraceValue TraceValue::Bool(bool value) {
  TraceValue v;
  v.type = Type::kBool;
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
  TraceValue v;
  v.type = Type::kHandle;
  v.handle = kind;
  v.number = number;
  v.address = address;
  v.offset = offset;
  v.text = std::move(name);
  return v;
}

std::string HandleText(HandleKind kind, int64_t number, int64_t offset, const std::string& name) {
  switch (kind) {
    case HandleKind::kNull: return "null";
    case HandleKind::kObject: return "object#" + std::to_string(number);
    case HandleKind::kBlock:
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

std::string TraceValue::ToText(bool rawAddresses) const {
  switch (type) {
    case Type::kNone: return {};
    case Type::kInt: return std::to_string(number);
    case Type::kHex: return Hex(uint64_t(number), digits);
    case Type::kReal: return RealText(real);
    case Type::kCode: return FourCCText(uint32_t(number));
    case Type::kBool: return number != 0 ? "true" : "false";
    case Type::kText: return text;
    case Type::kHandle:
      if (rawAddresses && handle != HandleKind::kNull) return Hex(address, 8);
      return HandleText(handle, number, offset, text);
  }
  return {};
}

const TraceValue* TraceEvent::Value(std::string_view key) const {
  for (const TraceArg& arg : args)
    if (arg.key == key) return &arg.value;
  return nullptr;
}

std::string TraceEvent::Arg(std::string_view key) const {
  const TraceValue* value = Value(key);
  return value != nullptr ? value->ToText() : std::string();
}

/* ---- storage ------------------------------------------------------------------- */

void Trace::SetSink(TraceSink* sink, bool retain) {
  sink_ = sink;
  retain_ = retain;
}

TraceEvent& Trace::Append(TraceEvent event) {
  if (!enabled()) {
    /* Nobody will see it: numbered, then left for the next one to overwrite. */
    event.sequence = next_++;
    committed_ = next_;
    base_ = next_;
    scratch_ = std::move(event);
    return scratch_;
  }
  event.sequence = next_++;
  events_.push_back(std::move(event));
  if (holds_ == 0) {
    Commit();
    /* A streaming trace dropped it; keep it until the next Append so the
     * caller's reference stays good. */
    if (events_.empty()) return scratch_;
  }
  return events_.back();
}

void Trace::Release() {
  if (holds_ > 0 && --holds_ == 0) Commit();
}

void Trace::Commit() {
  if (sink_ != nullptr)
    for (uint64_t s = committed_; s < next_; ++s) sink_->Write(events_[size_t(s - base_)]);
  committed_ = next_;
  if (!retain_) {
    if (!events_.empty()) scratch_ = std::move(events_.back());
    events_.clear();
    base_ = next_;
  }
}

void Trace::Record(TraceEvent event) {
  next_ = event.sequence + 1;
  committed_ = next_;
  if (events_.empty()) base_ = event.sequence;
  if (retain_) events_.push_back(std::move(event));
}

void Trace::Clear() {
  events_.clear();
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
  m.answered = sent.message;
  if (answered != nullptr) {
    m.answered = answered->message;
    const TraceValue* outcome = answered->Value("outcome");
    m.wasAnswered = outcome != nullptr && outcome->text == "answered";
  }
  return m;
}

SoundEvent SoundOf(const TraceEvent& e) {
  SoundEvent s;
  s.sequence = e.sequence;
  s.frame = e.frame;
  s.plugin = e.plugin;
  s.gauge = e.gauge;
  if (const TraceValue* name = e.Value("name")) s.name = name->text;
  if (const TraceValue* resolved = e.Value("resolved")) s.resolved = resolved->number != 0;
  if (const TraceValue* seconds = e.Value("seconds"); seconds != nullptr && s.resolved) s.seconds = seconds->real;
  return s;
}

Report ReportOf(const TraceEvent& e) { return {e.sequence, e.frame, e.plugin, e.gauge, e.severity, e.code, e.text}; }

std::vector<MessageExchange> Trace::Messages() const {
  std::vector<MessageExchange> out;
  for (size_t i = 0; i < events_.size(); ++i) {
    if (events_[i].kind != TraceEvent::Kind::kMessageSent) continue;
    const bool answered = i + 1 < events_.size() && events_[i + 1].kind == TraceEvent::Kind::kMessageAnswered;
    out.push_back(ExchangeOf(events_[i], answered ? &events_[i + 1] : nullptr));
  }
  return out;
}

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

std::vector<Report> Trace::ReportsWith(ReportCode code) const {
  std::vector<Report> out;
  for (Report& r : Reports())
    if (r.code == code) out.push_back(r);
  return out;
}

std::vector<TraceEvent> Trace::ServiceCalls(const std::string& name) const {
  std::vector<TraceEvent> out;
  for (const TraceEvent& e : events_)
    if (e.kind == TraceEvent::Kind::kService && e.name == name) out.push_back(e);
  return out;
}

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
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > text.size()) return 0;
  for (size_t k = 1; k < n; ++k)
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  if (n == 2 && c < 0xC2) return 0;                                 /* overlong */
  if (n == 3 && c == 0xE0 && byte(i + 1) < 0xA0) return 0;          /* overlong */
  if (n == 3 && c == 0xED && byte(i + 1) >= 0xA0) return 0;         /* surrogate */
  if (n == 4 && (c > 0xF4 || (c == 0xF0 && byte(i + 1) < 0x90) || (c == 0xF4 && byte(i + 1) >= 0x90))) return 0;
  return n;
}

void PutString(std::string* out, std::string_view text) {
  out->push_back('"');
  for (size_t i = 0; i < text.size();) {
    /* Most text needs no escape: copy each run of it in one go. */
    size_t run = i;
    while (run < text.size()) {
      const unsigned char r = static_cast<unsigned char>(text[run]);
      if (r < 0x20 || r >= 0x80 || r == '"' || r == '\\') break;
      ++run;
    }
    if (run > i) {
      out->append(text.data() + i, run - i);
      i = run;
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const size_t n = Utf8Length(text, i);
      if (n == 0) {
        *out += "\xEF\xBF\xBD"; /* U+FFFD for a byte that starts no valid sequence */
        ++i;
      } else {
        out->append(text.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': *out += "\\\""; break;
      case '\\': *out += "\\\\"; break;
      case '\b': *out += "\\b"; break;
      case '\f': *out += "\\f"; break;
      case '\n': *out += "\\n"; break;
      case '\r': *out += "\\r"; break;
      case '\t': *out += "\\t"; break;
      default:
        if (c < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
          *out += escaped;
        } else {
          out->push_back(char(c));
        }
    }
    ++i;
  }
  out->push_back('"');
}

template <size_t N>
void PutKey(std::string* out, const char (&key)[N]) {
  char text[N + 4];
  text[0] = ',';
  text[1] = '"';
  std::memcpy(text + 2, key, N - 1);
  text[N + 1] = '"';
  text[N + 2] = ':';
  out->append(text, N + 3);
}

void PutNameOrNull(std::string* out, const std::string& name) {
  if (name.empty()) *out += "null";
  else PutString(out, name);
}

void PutMessage(std::string* out, const HostMessage& m) {
  *out += "{\"id\":";
  PutString(out, FourCCText(m.id));
  PutKey(out, "dataType");
  PutString(out, FourCCText(m.dataType));
  PutKey(out, "tag");
  PutString(out, FourCCText(m.dataTag));
  PutKey(out, "int");
  *out += std::to_string(m.intData);
  PutKey(out, "real");
  PutString(out, RealText(m.realData));
  PutKey(out, "realBits");
  PutString(out, Hex(std::bit_cast<uint64_t>(m.realData), 16));
  PutKey(out, "result");
  *out += std::to_string(m.result);
  PutKey(out, "hostBytes");
  static const char kDigits[] = "0123456789ABCDEF";
  char hex[2 * (sizeof m.hostDefined0 + sizeof m.hostDefined1 + sizeof m.hostDefined2 + sizeof m.hostDefined3) + 3];
  size_t at = 0;
  hex[at++] = '"';
  const auto add = [&](const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      hex[at++] = kDigits[p[i] >> 4];
      hex[at++] = kDigits[p[i] & 15];
    }
  };
  add(m.hostDefined0, sizeof m.hostDefined0);
  add(m.hostDefined1, sizeof m.hostDefined1);
  add(m.hostDefined2, sizeof m.hostDefined2);
  add(m.hostDefined3, sizeof m.hostDefined3);
  hex[at++] = '"';
  hex[at++] = '}';
  out->append(hex, at);
}

/* A value as its JSON string, without a temporary for the common kinds. */
void PutValue(std::string* out, const TraceValue& value, bool rawAddresses) {
  if (value.type == TraceValue::Type::kText) return PutString(out, value.text);
  if (value.type == TraceValue::Type::kInt) {
    out->push_back('"');
    *out += std::to_string(value.number);
    out->push_back('"');
    return;
  }
  PutString(out, value.ToText(rawAddresses));
}

}  // namespace

std::string TraceJsonLine(const TraceEvent& e, bool rawAddresses) {
  std::string out;
  out.reserve(256);
  AppendTraceJsonLine(&out, e, rawAddresses);
  return out;
}

void AppendTraceJsonLine(std::string* line, const TraceEvent& e, bool rawAddresses) {
  std::string& out = *line;
  out += "{\"seq\":";
  out += std::to_string(e.sequence);
  PutKey(&out, "kind");
  PutString(&out, TraceKindName(e.kind));
  PutKey(&out, "frame");
  out += std::to_string(e.frame);
  PutKey(&out, "plugin");
  PutNameOrNull(&out, e.pluginName);
  PutKey(&out, "gauge");
  PutNameOrNull(&out, e.gaugeName);
  if (!e.during.empty()) {
    PutKey(&out, "during");
    PutString(&out, e.during);
  }
  if (e.kind == TraceEvent::Kind::kService) {
    PutKey(&out, "slot");
    out += std::to_string(e.slot);
  }
  if (!e.name.empty()) {
    PutKey(&out, "name");
    PutString(&out, e.name);
  }
  if (!e.args.empty()) {
    PutKey(&out, "args");
    out.push_back('{');
    for (size_t i = 0; i < e.args.size(); ++i) {
      if (i > 0) out.push_back(',');
      PutString(&out, e.args[i].key);
      out.push_back(':');
      PutValue(&out, e.args[i].value, rawAddresses);
    }
    out.push_back('}');
  }
  if (e.kind == TraceEvent::Kind::kMessageSent || e.kind == TraceEvent::Kind::kMessageAnswered) {
    PutKey(&out, "message");
    PutMessage(&out, e.message);
  }
  if (e.kind == TraceEvent::Kind::kReport) {
    PutKey(&out, "severity");
    PutString(&out, SeverityName(e.severity));
    PutKey(&out, "code");
    PutString(&out, ReportCodeName(e.code));
    PutKey(&out, "text");
    PutString(&out, e.text);
  }
  out.push_back('}');
}

}  // namespace gauge_host
