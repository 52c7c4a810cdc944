/* gauge_test_support.h - what the sample-gauge behaviour tests share.
 *
 * The tests meet the two sample plug-ins exactly as the stand-in host does:
 * each test makes its own gauge_host::Host, loads the built library by path,
 * places gauges, draws frames and clicks, and then reads what the plug-in did
 * from the host's trace. Nothing here calls plug-in code directly.
 *
 *   GaugeHost h;                                 // host with the committed assets
 *   gauge_host::Gauge* g = h.Place("autobrake", MakeFourCC("absw"), 100, 60, {});
 *   h.host.data().SetReal(MakeFourCC("AB_C"), -0.3);
 *   CallTrace frame = h.Draw();                  // the events of that DrawGauge call
 *   EXPECT_EQ(Describe(frame.Sent()), (Lines{GetReal("AB_C"), GetInt("swAB")}));
 *
 * Messages are compared as text lines ("setd real AB_C -0.4 [BFD99999A0000000]"),
 * which carry the exact bit pattern of a real value, so a failing case shows
 * the whole exchange at once.
 */
#ifndef GAUGE_TESTS_GAUGES_GAUGE_TEST_SUPPORT_H
#define GAUGE_TESTS_GAUGES_GAUGE_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <bit>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host.h"

namespace gauge_test {

using Lines = std::vector<std::string>;

inline std::string PluginPath(const std::string& name) {
  return std::string(GAUGE_TEST_PLUGIN_DIR) + "/" + name + GAUGE_TEST_PLUGIN_SUFFIX;
}
inline std::string AssetDir() { return std::string(GAUGE_TEST_SOURCE_DIR) + "/assets"; }

inline uint64_t DoubleBits(double value) { return std::bit_cast<uint64_t>(value); }
inline uint32_t FloatBits(float value) { return std::bit_cast<uint32_t>(value); }

/* "getd" -> 0x67657464, for codes given as four characters at run time. */
inline FourCC Code(const char* text) {
  return (FourCC(uint8_t(text[0])) << 24) | (FourCC(uint8_t(text[1])) << 16) | (FourCC(uint8_t(text[2])) << 8) |
         FourCC(uint8_t(text[3]));
}

/* One message as a line: request, data type, tag and the value as the data
 * type reads it; a real carries its bit pattern too. */
inline std::string Describe(const HostMessage& m) {
  std::string line = gauge_host::FourCCText(m.id) + " " + gauge_host::FourCCText(m.dataType) + " " +
                     gauge_host::FourCCText(m.dataTag) + " ";
  char value[64];
  if (m.dataType == kDataTypeReal)
    std::snprintf(value, sizeof value, "%.17g [%016llX]", m.realData, static_cast<unsigned long long>(DoubleBits(m.realData)));
  else
    std::snprintf(value, sizeof value, "%ld", static_cast<long>(m.intData));
  return line + value;
}
inline Lines Describe(const std::vector<HostMessage>& messages) {
  Lines lines;
  for (const HostMessage& m : messages) lines.push_back(Describe(m));
  return lines;
}

/* The lines a request is expected to make. */
inline std::string Line(FourCC id, FourCC type, const char* tag, int32_t intValue, double realValue) {
  HostMessage m{};
  m.id = id;
  m.dataType = type;
  m.dataTag = Code(tag);
  if (type == kDataTypeReal) m.realData = realValue;
  else m.intData = intValue;
  return Describe(m);
}
inline std::string GetReal(const char* tag) { return Line(kMessageGetData, kDataTypeReal, tag, 0, 0.0); }
inline std::string GetInt(const char* tag) { return Line(kMessageGetData, kDataTypeInt, tag, 0, 0.0); }
inline std::string SetInt(const char* tag, int32_t value) { return Line(kMessageSetData, kDataTypeInt, tag, value, 0.0); }
inline std::string SetReal(const char* tag, double value) { return Line(kMessageSetData, kDataTypeReal, tag, 0, value); }
inline std::string SetRealBits(const char* tag, uint64_t bits) {
  return SetReal(tag, std::bit_cast<double>(bits));
}

/* The 48 bytes of a message that only the message definition writes. */
inline std::vector<uint8_t> HostDefinedBytes(const HostMessage& m) {
  std::vector<uint8_t> bytes;
  bytes.insert(bytes.end(), std::begin(m.hostDefined0), std::end(m.hostDefined0));
  bytes.insert(bytes.end(), std::begin(m.hostDefined1), std::end(m.hostDefined1));
  bytes.insert(bytes.end(), std::begin(m.hostDefined2), std::end(m.hostDefined2));
  bytes.insert(bytes.end(), std::begin(m.hostDefined3), std::end(m.hostDefined3));
  return bytes;
}
/* Host bytes 0x01..0x30 for a "mesg" definition, and what they should read back as. */
inline std::string CountingHostHex() {
  std::string hex;
  char pair[3];
  for (int i = 1; i <= 48; ++i) std::snprintf(pair, sizeof pair, "%02X", i), hex += pair;
  return hex;
}
inline std::vector<uint8_t> CountingHostBytes() {
  std::vector<uint8_t> bytes;
  for (int i = 1; i <= 48; ++i) bytes.push_back(uint8_t(i));
  return bytes;
}

/* A host value for a tag: stored as a real or an integer, or never answered. */
struct Answer {
  enum Kind { kReal, kInt, kNone } kind;
  double real;
  int32_t integer;
};
inline Answer Real(double value) { return {Answer::kReal, value, 0}; }
inline Answer Int(int32_t value) { return {Answer::kInt, 0, value}; }
inline constexpr Answer kUnanswered{Answer::kNone, 0, 0};

/* Puts the answer in the host's data; an unanswered tag stays unanswered even after a "setd". */
inline void Store(gauge_host::DataStore& data, FourCC tag, const Answer& answer) {
  data.SetOverride(tag, answer.kind == Answer::kNone ? gauge_host::DataStore::Override::kUnanswered
                                                     : gauge_host::DataStore::Override::kNone);
  if (answer.kind == Answer::kReal) data.SetReal(tag, answer.real);
  if (answer.kind == Answer::kInt) data.SetInt(tag, answer.integer);
  if (answer.kind == Answer::kNone) data.Erase(tag);
}

/* The trace events of one call into the plug-in, from its kCall to its kReturn. */
struct CallTrace {
  std::vector<gauge_host::TraceEvent> events;

  std::vector<HostMessage> Sent() const {
    std::vector<HostMessage> out;
    for (const auto& e : events)
      if (e.kind == gauge_host::TraceEvent::Kind::kMessageSent) out.push_back(e.message);
    return out;
  }
  /* Service names in call order. */
  Lines Services() const {
    Lines out;
    for (const auto& e : events)
      if (e.kind == gauge_host::TraceEvent::Kind::kService) out.push_back(e.name);
    return out;
  }
  std::vector<gauge_host::TraceEvent> ServiceCalls(const std::string& name) const {
    std::vector<gauge_host::TraceEvent> out;
    for (const auto& e : events)
      if (e.kind == gauge_host::TraceEvent::Kind::kService && e.name == name) out.push_back(e);
    return out;
  }
  /* Sent messages and played sounds interleaved, as "message <line>" and "sound <name>". */
  Lines MessagesAndSounds() const {
    Lines out;
    for (const auto& e : events) {
      if (e.kind == gauge_host::TraceEvent::Kind::kMessageSent) out.push_back("message " + Describe(e.message));
      if (e.kind == gauge_host::TraceEvent::Kind::kSound) out.push_back("sound " + e.Arg("name"));
    }
    return out;
  }
  /* The text of the one HostDrawFontText of a frame ("" and a failure when not exactly one). */
  std::string DrawnText() const {
    auto calls = ServiceCalls("HostDrawFontText");
    EXPECT_EQ(calls.size(), 1u);
    return calls.size() == 1 ? calls[0].Arg("text") : std::string();
  }
  std::string DrawnFrame() const {
    auto calls = ServiceCalls("HostDrawBitmap");
    EXPECT_EQ(calls.size(), 1u);
    return calls.size() == 1 ? calls[0].Arg("frame") : std::string();
  }
  /* What the call returned ("" for a procedure). */
  std::string Result() const { return events.empty() ? std::string() : events.back().Arg("result"); }
};

/* The events of the most recent call named name (empty when there was none). */
inline CallTrace LastCall(const gauge_host::Host& host, const std::string& name) {
  const auto& events = host.trace().events();
  CallTrace out;
  size_t start = events.size();
  for (size_t i = events.size(); i-- > 0;)
    if (events[i].kind == gauge_host::TraceEvent::Kind::kCall && events[i].name == name) {
      start = i;
      break;
    }
  for (size_t i = start; i < events.size(); ++i) {
    out.events.push_back(events[i]);
    if (events[i].kind == gauge_host::TraceEvent::Kind::kReturn && events[i].name == name) break;
  }
  return out;
}

inline std::vector<gauge_host::Keyword> Keywords(std::initializer_list<std::pair<const char*, const char*>> list) {
  std::vector<gauge_host::Keyword> out;
  for (const auto& [code, value] : list) {
    gauge_host::Keyword k;
    k.code = *gauge_host::ParseFourCC(code);
    k.value = value;
    k.valueColumn = 1;
    out.push_back(k);
  }
  return out;
}

/* A host with the committed assets and the built plug-ins, for one test. */
struct GaugeHost {
  explicit GaugeHost(gauge_host::HostOptions options = Defaults()) : host(std::move(options)) {}

  static gauge_host::HostOptions Defaults() {
    gauge_host::HostOptions options;
    options.pluginDirs = {GAUGE_TEST_PLUGIN_DIR};
    options.assetDirs = {AssetDir()};
    return options;
  }

  gauge_host::Plugin* Load(const std::string& name) {
    std::string error;
    gauge_host::Plugin* plugin = host.LoadPlugin(PluginPath(name), &error);
    EXPECT_NE(plugin, nullptr) << error;
    return plugin;
  }

  /* Loads the plug-in (once) and places a gauge of its kind at (0, 0). */
  gauge_host::Gauge* Place(const std::string& plugin, FourCC signature, uint32_t width, uint32_t height,
                           std::vector<gauge_host::Keyword> keywords) {
    gauge_host::Plugin* loaded = Load(plugin);
    if (loaded == nullptr) return nullptr;
    gauge_host::GaugeSpec spec;
    spec.signature = signature;
    spec.width = width;
    spec.height = height;
    spec.keywords = std::move(keywords);
    std::string error;
    gauge_host::Gauge* gauge = host.AddGauge(loaded, spec, &error);
    EXPECT_NE(gauge, nullptr) << error;
    return gauge;
  }

  /* One frame; the events of the last gauge's DrawGauge in it. */
  CallTrace Draw() {
    host.DrawFrame();
    return LastCall(host, "DrawGauge");
  }
  CallTrace Click(gauge_host::Gauge* gauge, int32_t x, int32_t y) {
    EXPECT_TRUE(host.ClickGauge(gauge, x, y));
    return LastCall(host, "GaugeMouseClick");
  }

  gauge_host::Host host;
};

/* The instance block a gauge's object record points at, as bytes. */
inline std::vector<uint8_t> InstanceBytes(const gauge_host::Gauge* gauge, size_t size) {
  const uint8_t* block = static_cast<const uint8_t*>(gauge->object()->instance);
  return std::vector<uint8_t>(block, block + size);
}
inline uint32_t InstanceWord(const gauge_host::Gauge* gauge, size_t offset) {
  uint32_t word;
  std::memcpy(&word, static_cast<const uint8_t*>(gauge->object()->instance) + offset, sizeof word);
  return word;
}

/* GaugeInstance: the 72-byte message, then maxValue, minValue, stepValue; 88
 * bytes in all, rounded up to the message's 8-byte alignment. */
constexpr size_t kMaxValueOffset = 72;
constexpr size_t kMinValueOffset = 76;
constexpr size_t kStepValueOffset = 80;
constexpr size_t kInstanceSize = 88;

}  // namespace gauge_test

#endif
