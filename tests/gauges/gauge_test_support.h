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
#include <ostream>
#include <string>
#include <vector>

#include "core/host.h"

namespace gauge_test {

using Lines = std::vector<std::string>;

inline std::string PluginPath(const std::string& name) {
  return std::string(GAUGE_TEST_PLUGIN_DIR) + "/" + name + GAUGE_TEST_PLUGIN_SUFFIX;
}
inline std::string AssetDir() { return std::string(GAUGE_TEST_SOURCE_DIR) + "/assets"; }

inline uint64_t DoubleBits(double value) { return std::bit_cast<uint64_t>(value); }
inline double FromBits(uint64_t bits) { return std::bit_cast<double>(bits); }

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
inline std::string SetRealBits(const char* tag, uint64_t bits) { return SetReal(tag, FromBits(bits)); }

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

/* Table cases the two gauges' tests share. */
struct AnswerCase { /* a host answer and the text or frame it must draw */
  const char* label;
  Answer answer;
  const char* expected;
  friend void PrintTo(const AnswerCase& c, std::ostream* out) { *out << c.label; }
};
enum class Action { kStepDown, kSwitchOff, kStepUp, kSwitchOn };
struct QuadrantCase { /* a click on a gauge of a size and the action it must take */
  const char* label;
  uint32_t width, height;
  int32_t x, y;
  Action action;
  friend void PrintTo(const QuadrantCase& c, std::ostream* out) { *out << c.label; }
};
struct StepCase { /* a step click from a setting, with some keywords, and the real it must send */
  const char* label;
  std::vector<std::pair<const char*, const char*>> keywords;
  Answer setting;
  bool up;
  double sent;
  friend void PrintTo(const StepCase& c, std::ostream* out) { *out << c.label; }
};
/* Where a click lands: the half lines are half the width and height rounded
 * down, and a click on one counts to the half of larger x or y. The same for
 * both gauges. */
inline const std::vector<QuadrantCase>& QuadrantCases() {
  static const std::vector<QuadrantCase> cases = {
      {"upper_left", 100, 60, 49, 29, Action::kSwitchOn},
      {"upper_right", 100, 60, 50, 29, Action::kStepUp},
      {"lower_left", 100, 60, 49, 30, Action::kSwitchOff},
      {"lower_right", 100, 60, 50, 30, Action::kStepDown},
      {"origin", 100, 60, 0, 0, Action::kSwitchOn},
      {"far_corner", 100, 60, 99, 59, Action::kStepDown},
      {"odd_width_left", 101, 60, 49, 0, Action::kSwitchOn},
      {"odd_width_middle", 101, 60, 50, 0, Action::kStepUp},
      {"odd_width_lower_middle", 101, 60, 50, 59, Action::kStepDown},
      {"odd_height_upper", 100, 61, 0, 29, Action::kSwitchOn},
      {"odd_height_middle", 100, 61, 0, 30, Action::kSwitchOff},
      {"odd_height_right_upper", 100, 61, 99, 29, Action::kStepUp},
      {"odd_height_right_middle", 100, 61, 99, 30, Action::kStepDown},
      {"single_pixel", 1, 1, 0, 0, Action::kStepDown},
      {"negative", 1, 1, -1, -1, Action::kSwitchOn},
      {"outside_right_above", 100, 60, 1000, -5, Action::kStepUp},
      {"outside_left_below", 100, 60, -5, 1000, Action::kSwitchOff},
      {"extremes_left_below", 100, 60, INT32_MIN, INT32_MAX, Action::kSwitchOff},
      {"extremes_right_above", 100, 60, INT32_MAX, INT32_MIN, Action::kStepUp},
  };
  return cases;
}

/* The fixture of one sample's draw and click tests: a host with one 100 x 60
 * gauge whose message definition carries host bytes 1..48, so every send
 * shows whether they survived. */
class SampleTest : public ::testing::Test {
 protected:
  SampleTest(const char* plugin, const char* signature, const char* bitmap, std::string definition)
      : plugin_(plugin), signature_(Code(signature)), bitmap_(bitmap), definition_(std::move(definition)) {}
  void SetUp() override {
    gauge = Add(100, 60, {});
    ASSERT_NE(gauge, nullptr);
  }
  gauge_host::Gauge* Add(uint32_t width, uint32_t height, const std::vector<std::pair<const char*, const char*>>& pairs) {
    std::vector<gauge_host::Keyword> keywords;
    for (const auto& [code, value] : pairs) keywords.push_back(Keywords({{code, value}})[0]);
    keywords.push_back(Keywords({{"mesg", (definition_ + " host " + CountingHostHex()).c_str()}})[0]);
    return h.Place(plugin_, signature_, width, height, std::move(keywords));
  }
  static void ExpectHostBytesKept(const CallTrace& call) {
    for (const HostMessage& m : call.Sent()) EXPECT_EQ(HostDefinedBytes(m), CountingHostBytes()) << Describe(m);
  }
  /* The bitmap frame at (0, 0) and the text in red at (23, 8), both on the gauge's surface, then the blit. */
  void ExpectPicture(const CallTrace& frame, const char* bitmapFrame, const char* text) {
    const auto bitmaps = frame.ServiceCalls("HostDrawBitmap");
    const auto texts = frame.ServiceCalls("HostDrawFontText");
    const auto blits = frame.ServiceCalls("HostBlitSurface");
    ASSERT_EQ(bitmaps.size() + texts.size() + blits.size(), 3u);
    const std::string surface = bitmaps[0].Arg("surface");
    EXPECT_EQ(bitmaps[0].Arg("bitmap"), bitmap_);
    EXPECT_EQ(bitmaps[0].Arg("x") + "," + bitmaps[0].Arg("y") + "," + bitmaps[0].Arg("frame"),
              std::string("0,0,") + bitmapFrame);
    EXPECT_EQ(texts[0].Arg("font"), "FTASCI10.RAW");
    EXPECT_EQ(texts[0].Arg("x") + "," + texts[0].Arg("y") + "," + texts[0].Arg("colour"), "23,8,0x00FF0000");
    EXPECT_EQ(texts[0].Arg("text"), text);
    EXPECT_EQ(texts[0].Arg("surface"), surface);
    EXPECT_EQ(blits[0].Arg("surface"), surface);
  }
  /* A click of the case on a gauge of its size, with the setting stored; checks what every click must do. */
  CallTrace QuadrantClick(const QuadrantCase& c, FourCC settingTag, const Answer& setting) {
    gauge_host::Gauge* sized = Add(c.width, c.height, {});
    EXPECT_NE(sized, nullptr);
    if (sized == nullptr) return {};
    Store(h.host.data(), settingTag, setting);
    CallTrace click = h.Click(sized, c.x, c.y);
    EXPECT_EQ(click.Result(), "1");
    ExpectHostBytesKept(click);
    for (const gauge_host::SoundEvent& sound : h.host.trace().Sounds()) EXPECT_TRUE(sound.resolved) << sound.name;
    return click;
  }
  /* A step click of the case: upper right (up) or lower right (down) of a fresh 100 x 60 gauge. */
  CallTrace StepClick(const StepCase& c, FourCC settingTag) {
    gauge_host::Gauge* stepped = Add(100, 60, c.keywords);
    EXPECT_NE(stepped, nullptr);
    if (stepped == nullptr) return {};
    Store(h.host.data(), settingTag, c.setting);
    return c.up ? h.Click(stepped, 75, 10) : h.Click(stepped, 75, 50);
  }

  GaugeHost h;
  gauge_host::Gauge* gauge = nullptr;

 private:
  std::string plugin_;
  FourCC signature_;
  std::string bitmap_;
  std::string definition_;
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
