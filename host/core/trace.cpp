/* trace.cpp - the host's record of events, its JSON-lines form, the data
 * store behind "getd"/"setd", and the small text helpers the host shares. */
#include <bit>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

#include "host_internal.h"

namespace gauge_host {

/* ---- codes and text ----------------------------------------------------- */

std::optional<FourCC> ParseFourCC(const std::string& text) {
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    if (text.size() > 10) return std::nullopt;
    FourCC value = 0;
    for (size_t i = 2; i < text.size(); ++i) {
      int digit = HexDigit(text[i]);
      if (digit < 0) return std::nullopt;
      value = value << 4 | FourCC(digit);
    }
    return value;
  }
  if (text.empty() || text.size() > 4) return std::nullopt;
  /* Shorter codes end in spaces: "int" is "int ". */
  FourCC value = 0;
  for (size_t i = 0; i < 4; ++i) value = value << 8 | uint8_t(i < text.size() ? text[i] : ' ');
  return value;
}

std::string FourCCText(FourCC code) {
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    unsigned char c = uint8_t(code >> shift);
    if (c < 0x20 || c > 0x7e) return Hex(code, 8);
    text += char(c);
  }
  return text;
}

std::string Hex(uint64_t value, int digits) {
  char buffer[32];
  snprintf(buffer, sizeof buffer, "0x%0*" PRIX64, digits, value);
  return buffer;
}

std::string RealText(double value) {
  char buffer[40];
  snprintf(buffer, sizeof buffer, "%.17g", value);
  return buffer;
}

std::string PointerText(const void* pointer) {
  return pointer == nullptr ? "null" : Hex(uint64_t(uintptr_t(pointer)), int(2 * sizeof(void*)));
}

std::string BoundedString(const char* text, size_t limit, bool* terminated) {
  size_t length = 0;
  while (length < limit && text[length] != '\0') ++length;
  if (terminated != nullptr) *terminated = length < limit;
  return std::string(text, length);
}

int HexDigit(char c) {
  return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

std::string KeywordPlace(const Keyword& keyword) {
  return keyword.file.empty() ? std::string("(keyword)") : keyword.file + ":" + std::to_string(keyword.line);
}

const char* SeverityName(Severity severity) {
  switch (severity) {
    case Severity::kInfo: return "info";
    case Severity::kWarning: return "warning";
    case Severity::kError: return "error";
  }
  return "?";
}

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
  }
  return "?";
}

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

std::string TraceEvent::Arg(const std::string& key) const {
  for (const auto& [k, v] : args)
    if (k == key) return v;
  return {};
}

/* ---- data store --------------------------------------------------------- */

double DataValue::AsReal() const { return type == Type::kReal ? realValue : double(intValue); }

int32_t DataValue::AsInt() const {
  if (type == Type::kInt) return intValue;
  if (!(std::fabs(realValue) < 2147483648.0)) return 0;
  return int32_t(realValue); /* toward zero */
}

void DataStore::SetInt(FourCC tag, int32_t value) { values_[tag] = DataValue::Int(value); }
void DataStore::SetReal(FourCC tag, double value) { values_[tag] = DataValue::Real(value); }
void DataStore::Set(FourCC tag, DataValue value) { values_[tag] = value; }
void DataStore::Erase(FourCC tag) { values_.erase(tag); }

std::optional<DataValue> DataStore::Get(FourCC tag) const {
  auto it = values_.find(tag);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

void DataStore::SetOverride(FourCC tag, Override how) {
  if (how == Override::kNone) overrides_.erase(tag);
  else overrides_[tag] = how;
}

DataStore::Override DataStore::OverrideOf(FourCC tag) const {
  auto it = overrides_.find(tag);
  return it == overrides_.end() ? Override::kNone : it->second;
}

DataStore::Outcome DataStore::Answer(HostMessage* message) {
  if (message->id == kMessageSetData) {
    if (message->dataType == kDataTypeInt) SetInt(message->dataTag, message->intData);
    else if (message->dataType == kDataTypeReal) SetReal(message->dataTag, message->realData);
    else return Outcome::kUnknownDataType;
    return Outcome::kStored;
  }
  if (message->id != kMessageGetData) return Outcome::kUnknownRequest;
  auto value = Get(message->dataTag);
  Override how = OverrideOf(message->dataTag);
  if (!value || how == Override::kUnanswered) return Outcome::kUnanswered;
  bool asReal = (value->type == DataValue::Type::kReal) != (how == Override::kOtherType);
  /* Only dataType, result and the value's own bytes: an int answer leaves 28-31 alone. */
  if (asReal) {
    message->dataType = kDataTypeReal;
    message->realData = value->AsReal();
  } else {
    message->dataType = kDataTypeInt;
    message->intData = value->AsInt();
  }
  message->result = 1;
  return Outcome::kAnswered;
}

/* ---- trace -------------------------------------------------------------- */

TraceEvent& Trace::Append(TraceEvent event) {
  event.sequence = events_.size();
  events_.push_back(std::move(event));
  return events_.back();
}

std::vector<MessageExchange> Trace::Messages() const {
  std::vector<MessageExchange> out;
  for (size_t i = 0; i < events_.size(); ++i) {
    const TraceEvent& e = events_[i];
    if (e.kind != TraceEvent::Kind::kMessageSent) continue;
    MessageExchange m;
    m.sequence = e.sequence;
    m.frame = e.frame;
    m.plugin = e.plugin;
    m.gauge = e.gauge;
    m.during = e.during;
    m.sent = e.message;
    m.answered = e.message;
    if (i + 1 < events_.size() && events_[i + 1].kind == TraceEvent::Kind::kMessageAnswered) {
      m.answered = events_[i + 1].message;
      m.wasAnswered = events_[i + 1].Arg("outcome") == "answered";
    }
    out.push_back(m);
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
  for (const TraceEvent& e : events_) {
    if (e.kind != TraceEvent::Kind::kSound) continue;
    SoundEvent s;
    s.sequence = e.sequence;
    s.frame = e.frame;
    s.plugin = e.plugin;
    s.gauge = e.gauge;
    s.name = e.Arg("name");
    s.resolved = e.Arg("resolved") == "true";
    s.seconds = s.resolved ? std::strtod(e.Arg("seconds").c_str(), nullptr) : 0.0;
    out.push_back(s);
  }
  return out;
}

std::vector<Report> Trace::Reports() const {
  std::vector<Report> out;
  for (const TraceEvent& e : events_)
    if (e.kind == TraceEvent::Kind::kReport)
      out.push_back({e.sequence, e.frame, e.plugin, e.gauge, e.severity, e.code, e.text});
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

namespace {

nlohmann::ordered_json MessageJson(const HostMessage& m) {
  nlohmann::ordered_json j;
  j["id"] = FourCCText(m.id);
  j["dataType"] = FourCCText(m.dataType);
  j["tag"] = FourCCText(m.dataTag);
  j["int"] = m.intData;
  j["real"] = RealText(m.realData);
  j["realBits"] = Hex(std::bit_cast<uint64_t>(m.realData), 16);
  j["result"] = m.result;
  std::string bytes;
  auto add = [&](const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      char b[3];
      snprintf(b, sizeof b, "%02X", p[i]);
      bytes += b;
    }
  };
  add(m.hostDefined0, sizeof m.hostDefined0);
  add(m.hostDefined1, sizeof m.hostDefined1);
  add(m.hostDefined2, sizeof m.hostDefined2);
  add(m.hostDefined3, sizeof m.hostDefined3);
  j["hostBytes"] = bytes;
  return j;
}

}  // namespace

std::string Trace::ToJsonLines() const {
  std::string out;
  for (const TraceEvent& e : events_) {
    nlohmann::ordered_json j;
    j["seq"] = e.sequence;
    j["kind"] = TraceKindName(e.kind);
    j["frame"] = e.frame;
    j["plugin"] = e.pluginName.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(e.pluginName);
    j["gauge"] = e.gaugeName.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(e.gaugeName);
    if (!e.during.empty()) j["during"] = e.during;
    if (e.kind == TraceEvent::Kind::kService) j["slot"] = e.slot;
    if (!e.name.empty()) j["name"] = e.name;
    if (!e.args.empty()) {
      nlohmann::ordered_json args = nlohmann::ordered_json::object();
      for (const auto& [k, v] : e.args) args[k] = v;
      j["args"] = args;
    }
    if (e.kind == TraceEvent::Kind::kMessageSent || e.kind == TraceEvent::Kind::kMessageAnswered)
      j["message"] = MessageJson(e.message);
    if (e.kind == TraceEvent::Kind::kReport) {
      j["severity"] = SeverityName(e.severity);
      j["code"] = ReportCodeName(e.code);
      j["text"] = e.text;
    }
    /* Plug-in text may hold any bytes; replace what is not UTF-8 rather than fail. */
    out += j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    out += '\n';
  }
  return out;
}

}  // namespace gauge_host
