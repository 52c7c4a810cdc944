/* host_trace_test.cpp - the trace as the host core records it: symbolic
 * handles instead of addresses, service names from the slot table, a
 * streaming trace that keeps nothing yet hands on exactly what a retaining
 * one holds, JSON text safety, and the report of a draw that never blits. */
#include <algorithm>
#include <bit>
#include <cstdio>
#include <limits>

#include <nlohmann/json.hpp>

#include "gauge/abi/services.h"
#include "host_test_support.h"

using gauge_host::Host;
using gauge_host::ReportCode;
using gauge_host::TraceEvent;
using gauge_host::TraceValue;
using namespace host_test;

namespace {

/* A panel with the probe plug-in, which performs the action stored in "act ". */
struct ProbeHost {
  // Builds the host and loads nothing, so that a test can set a trace sink before Start records
  // its first events. Loading also needs ASSERT_, which cannot be used in a constructor.
  explicit ProbeHost(gauge_host::HostOptions options = Options()) : host(options) {}
  void Start() {
    std::string error;
    plugin = host.LoadPlugin(TestPluginPath("host_probe"), &error);
    ASSERT_NE(plugin, nullptr) << error;
    gauge_host::GaugeSpec spec;
    spec.name = "probe";
    spec.signature = Code("prob");
    spec.width = 20, spec.height = 10;
    gauge = host.AddGauge(plugin, spec, &error);
    ASSERT_NE(gauge, nullptr) << error;
    // The background differs from both 0 and the probe's 0x336699, so one pixel tells whether the
    // gauge was composited.
    host.SetPanel(30, 12, 0x000102u);
  }
  void Act(int32_t action) {
    host.data().SetInt(Code("act "), action);
    host.DrawFrame();
  }
  Host host;
  gauge_host::Plugin* plugin = nullptr;
  gauge_host::Gauge* gauge = nullptr;
};

// Action numbers understood by the probe plug-in; they have to agree with it.
constexpr int32_t kActDoubleFree = 1;
constexpr int32_t kActLeak = 3;
constexpr int32_t kActNoBlit = 15;

// Eight digits is a minimum width: longer addresses are written in full.
std::string Address(const void* pointer) { return Hex(uint64_t(reinterpret_cast<uintptr_t>(pointer)), 8); }

TEST(TraceHandles, PointersAreNamedByWhatTheyAreNotWhereTheyAre) {
  ProbeHost p;
  p.Start();
  p.Act(kActDoubleFree);
  const std::vector<TraceEvent> frees = p.host.trace().ServiceCalls("HostFree");
  ASSERT_EQ(frees.size(), 2u);
  /* The second free of the same block still names it, though it is gone. */
  EXPECT_EQ(frees[0].Arg("block"), frees[1].Arg("block"));
  // rfind with position 0 can match at the start alone, so this is a prefix test.
  EXPECT_EQ(frees[0].Arg("block").rfind("block#", 0), 0u) << frees[0].Arg("block");
  const auto doubles = p.host.trace().ReportsWith(ReportCode::kDoubleFree);
  ASSERT_EQ(doubles.size(), 1u);
  EXPECT_NE(doubles[0].text.find(frees[0].Arg("block")), std::string::npos) << doubles[0].text;

  TraceEvent draw;
  // Keeps overwriting the copy, so the last DrawGauge call is the one examined.
  for (const TraceEvent& e : p.host.trace().events())
    if (e.kind == TraceEvent::Kind::kCall && e.name == "DrawGauge") draw = e;
  EXPECT_EQ(draw.Arg("surface"), "surface:probe");
  EXPECT_EQ(draw.Arg("object"), "object#1");
  const TraceValue* surface = draw.Value("surface");
  ASSERT_NE(surface, nullptr);
  // The value still carries the real address; it is the written text that uses the symbolic name.
  EXPECT_EQ(surface->address, uint64_t(reinterpret_cast<uintptr_t>(&p.gauge->surface())));

  /* No address of the process reaches the written trace. */
  const std::string text = p.host.trace().ToJsonLines();
  EXPECT_EQ(text.find(Address(&p.gauge->surface())), std::string::npos);
  EXPECT_EQ(text.find(Address(p.gauge->object())), std::string::npos);
  // Asking for raw addresses must bring the address out. This also proves that Address formats it
  // as the trace does; otherwise the two searches above would find nothing whatever the trace
  // contained.
  EXPECT_NE(p.host.trace().ToJsonLines(true).find(Address(&p.gauge->surface())), std::string::npos);
}

TEST(TraceHandles, RawAddressesNameTheProcessAddressInReports) {
  gauge_host::HostOptions options = Options();
  options.rawAddresses = true;
  ProbeHost p(options);
  p.Start();
  p.Act(kActLeak);
  // Leaks are reported at shutdown, so the reports are read after it.
  p.host.Shutdown();
  const auto leaks = p.host.trace().ReportsWith(ReportCode::kLeak);
  ASSERT_EQ(leaks.size(), 1u);
  EXPECT_EQ(leaks[0].text.find("block#"), std::string::npos) << leaks[0].text;
  EXPECT_NE(leaks[0].text.find(" at 0x"), std::string::npos) << leaks[0].text;
}

TEST(TraceServices, EveryServiceEventIsNamedAsItsSlotIsInTheSlotTable) {
  auto host = HostWithPanel(
      "panel 236 64 background 0x000000\n"
      "gauge autobrake signature absw at 0 0 size 100 40 name ab\nend\n"
      "gauge autothrottle signature atsw at 120 0 size 116 64 name at\nend\n");
  for (int i = 0; i < 3; ++i) host->DrawFrame();
  // (20, 20) lies in the first gauge, so the click path adds its service calls to those of
  // loading, drawing and shutdown.
  host->ClickPanel(20, 20);
  host->Shutdown();
  size_t services = 0;
  for (const TraceEvent& e : host->trace().events()) {
    if (e.kind != TraceEvent::Kind::kService) continue;
    ++services;
    // These have to be ASSERT_, because the slot is used as an index into the table just below.
    ASSERT_GE(e.slot, 0);
    ASSERT_LT(e.slot, kHostSlotCount);
    EXPECT_EQ(e.name, kHostSlots[e.slot].name) << "event " << e.sequence;
  }
  // Without a minimum the loop would also pass on a trace with no service events.
  EXPECT_GT(services, 20u);
}

/* Keeps what it is handed, as the worker's channel would send it on. */
class KeepingSink : public gauge_host::TraceSink {
 public:
  // Turns the event into text at once, so nothing refers to it after the call returns.
  void Write(const TraceEvent& event) override { lines.push_back(gauge_host::TraceJsonLine(event)); }
  std::vector<std::string> lines;
};

/* The same actions on the probe, from loading to shutdown. The probe's
 * statics are shared by every load of the library, so one host at a time. */
void RunProbe(ProbeHost* p) {
  p->Start();
  // The leaked block stays live until Shutdown, which gives the trace a leak report, and the
  // ordinary draws at either end surround the faults.
  for (int32_t action : {0, kActDoubleFree, kActLeak, 0}) {
    p->Act(action);
    // Checked after each action, since a trace that kept events and dropped them at the end would
    // still look empty afterwards.
    if (!p->host.trace().retains()) {
      EXPECT_TRUE(p->host.trace().events().empty()) << "after action " << action;
    }
  }
  p->host.Shutdown();
}

TEST(TraceStreaming, AStreamingTraceKeepsNothingAndHandsOnWhatARetainingOneHolds) {
  std::vector<std::string> expected;
  {
    // The inner block ends this host before the next one is made, because the two would share the
    // probe's statics. Just the JSON lines outlive it.
    ProbeHost retained;
    RunProbe(&retained);
    for (const TraceEvent& e : retained.host.trace().events()) expected.push_back(gauge_host::TraceJsonLine(e));
  }
  // Declared before the host that writes to it, so it is destroyed after that host.
  KeepingSink sink;
  ProbeHost streamed;
  // Must come before Start: events from loading would otherwise miss the sink and the two runs
  // would not line up.
  streamed.host.SetTraceSink(&sink, false);
  RunProbe(&streamed);
  EXPECT_TRUE(streamed.host.trace().events().empty());
  // size() counts the events that passed through, even though events() holds none.
  EXPECT_EQ(streamed.host.trace().size(), expected.size());

  ASSERT_EQ(sink.lines.size(), expected.size());
  /* Reference numbers differ between the two hosts of one process; the rest must not. */
  const auto strip = [](std::string line) {
    // Cuts the first occurrence of each key with its value, up to the next comma or brace:
    // {"handle":7,"seq":3} becomes {,"seq":3}. The result is no longer JSON, but both sides are
    // cut alike and compared as text.
    for (const char* key : {"\"reference\":", "\"handle\":", "\"result\":"}) {
      size_t at = line.find(key);
      if (at != std::string::npos) line.erase(at, line.find_first_of(",}", at) - at);
    }
    return line;
  };
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(strip(sink.lines[i]), strip(expected[i])) << "line " << i;
    // Parses the uncut line; sequence numbers start at 0 and have no gaps.
    EXPECT_EQ(nlohmann::json::parse(sink.lines[i])["seq"].get<size_t>(), i);
  }
}

TEST(TraceJson, TextIsEscapedAndMadeValidUtf8) {
  struct Case {
    std::string text;
    std::string decoded;
  };
  // Each byte that is not part of valid UTF-8 becomes its own replacement character, EF BF BD: one
  // for FF, two for the cut E2 82 and two for the overlong C0 AF. The valid pair C3 A9 passes
  // unchanged.
  const Case cases[] = {
      {"plain", "plain"},
      {"quote \" and backslash \\", "quote \" and backslash \\"},
      {"line\nbreak\ttab\x01", "line\nbreak\ttab\x01"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},
      {"cut \xE2\x82", "cut \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong \xC0\xAF", "overlong \xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    TraceEvent event;
    event.kind = TraceEvent::Kind::kReport;
    event.text = c.text;
    // The same text also goes in as an argument, so both places where text is written are checked.
    event.Add("name", TraceValue::Text(c.text));
    const std::string line = gauge_host::TraceJsonLine(event);
    SCOPED_TRACE(line);
    // The trace is one event per line, so a raw newline inside a text would split an event in two.
    EXPECT_EQ(line.find('\n'), std::string::npos);
    const nlohmann::json parsed = nlohmann::json::parse(line);
    EXPECT_EQ(parsed["text"].get<std::string>(), c.decoded);
    EXPECT_EQ(parsed["args"]["name"].get<std::string>(), c.decoded);
  }
}

TEST(TraceValues, TypedValuesAreWrittenAsTheHostAlwaysWroteThem) {
  // Handles take kind, number, address, offset and name: number 3 with offset 8 reads block#3+8,
  // while a named surface uses its name. A code with unprintable bytes falls back to hex.
  const std::pair<TraceValue, std::string> cases[] = {
      {TraceValue::Int(-12), "-12"},
      {TraceValue::HexValue(0xAB), "0x000000AB"},
      {TraceValue::HexValue(0x1234, 4), "0x1234"},
      {TraceValue::Real(0.1), "0.10000000000000001"},
      {TraceValue::Code(MakeFourCC("getd")), "getd"},
      {TraceValue::Code(0x01020304u), "0x01020304"},
      {TraceValue::Bool(true), "true"},
      {TraceValue::Handle(gauge_host::HandleKind::kBlock, 3, 0x1000, 8), "block#3+8"},
      {TraceValue::Handle(gauge_host::HandleKind::kSurface, 0, 0x1000, 0, "ab"), "surface:ab"},
      {TraceValue::Handle(gauge_host::HandleKind::kNull, 0, 0), "null"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(value.ToText(), text);
  // The raw form writes the address as given and does not add the offset: 0x0000BEEF, not
  // 0x0000BEF7.
  EXPECT_EQ(TraceValue::Handle(gauge_host::HandleKind::kBlock, 3, 0xBEEF, 8).ToText(true), "0x0000BEEF");
}

TEST(NoBlit, ADrawThatNeverBlitsIsAWarningOncePerGauge) {
  ProbeHost p;
  p.Start();
  p.Act(kActNoBlit);
  // The same fault again, to show that the second frame adds no second warning; the one kept names
  // frame 1.
  p.Act(kActNoBlit);
  const auto warnings = p.host.trace().ReportsWith(ReportCode::kNoBlit);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].severity, gauge_host::Severity::kWarning);
  EXPECT_EQ(warnings[0].frame, 1);
  EXPECT_EQ(warnings[0].gauge, p.gauge->index());
  EXPECT_NE(warnings[0].text.find("'probe'"), std::string::npos) << warnings[0].text;
  EXPECT_EQ(p.host.panel().At(0, 0), 0x000102u) << "nothing was composited";
  // An ordinary draw afterwards composites the gauge again and adds no warning.
  p.Act(0);
  EXPECT_EQ(p.host.trace().ReportsWith(ReportCode::kNoBlit).size(), 1u);
  EXPECT_EQ(p.host.panel().At(0, 0), 0x336699u);
}

}  // namespace

namespace {

/* Reals and hex numbers are written without printf now; every digit must
 * still be printf's, on this target's own printf. */
TEST(TraceValues, RealsAndHexAreWrittenDigitForDigitAsPrintfWritesThem) {
  // Covers signed zeros, subnormals, the extremes and both ends of %.17g's fixed notation: 1e-4
  // and 1e16 are written out, 1e-5 and 1e17 with an exponent.
  std::vector<double> reals = {0.0, -0.0, 0.1, -0.3, 1.0 / 3.0, 251.00000000000003, 1e-320, 5e-324, 1e300, -1.7976931348623157e308,
                               123456789012345678.0, 1e16, 1e17, 0.5, 2.5e-5, 1e-4, 1e-5, 45.0f, -29.99f,
                               std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                               std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::quiet_NaN()};
  // A fixed start makes the run repeatable. It must not be zero, because the shifts and xors below
  // would then give zero for ever.
  uint64_t bits = 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < 2000; ++i) {
    bits ^= bits << 13, bits ^= bits >> 7, bits ^= bits << 17;
    // The bits are taken as a double directly, which spreads the values over the whole range of
    // exponents rather than around ordinary sizes.
    reals.push_back(std::bit_cast<double>(bits));
  }
  for (double real : reals) {
    char expected[64];
    std::snprintf(expected, sizeof expected, "%.17g", real);
    EXPECT_EQ(TraceValue::Real(real).ToText(), expected) << std::hex << std::bit_cast<uint64_t>(real);
  }
  // The digit count is a minimum: 0 with 8 is padded to 0x00000000, while 0xCAFE with 1 is not
  // cut.
  const std::pair<uint64_t, int> hexes[] = {{0, 8}, {0xAB, 8}, {0x1234, 4}, {0x123456789ABCDEFull, 16},
                                            {~uint64_t(0), 8}, {0xCAFE, 1}, {0xBFD3333340000000ull, 16}};
  for (const auto& [value, digits] : hexes) {
    char expected[64];
    std::snprintf(expected, sizeof expected, "0x%0*llX", digits, static_cast<unsigned long long>(value));
    EXPECT_EQ(TraceValue::HexValue(value, digits).ToText(), expected);
  }
}

TEST(TraceKeys, EveryKeyIsFoundByItsNameAndNoOtherNameIsAKey) {
  for (int i = 0; i < gauge_host::TraceKey::kCount; ++i) {
    const gauge_host::TraceKey key = gauge_host::TraceKey::AtIndex(i);
    gauge_host::TraceKey found;
    ASSERT_TRUE(gauge_host::TraceKey::Find(key.name(), &found)) << key.name();
    // Going from index to name and back must give the same index, so two keys sharing a name would
    // fail here.
    EXPECT_EQ(found.index(), i);
  }
  EXPECT_EQ(gauge_host::TraceKey::Positional(3).name(), "a3");
  gauge_host::TraceKey unused;
  // Lookup is exact: case and a trailing space matter, and a16 is no key although it looks like a
  // positional one.
  for (const char* name : {"", "Surface", "a16", "surface "}) EXPECT_FALSE(gauge_host::TraceKey::Find(name, &unused)) << name;
}

/* With the trace going nowhere the host builds no event, but it still
 * counts them, so sequence numbers mean the same whoever listens. */
TEST(TraceStreaming, ATraceThatGoesNowhereCountsTheEventsARetainingOneHolds) {
  size_t retainedEvents = 0;
  {
    ProbeHost retained;
    RunProbe(&retained);
    // The count is taken before the block ends the host, again so that two hosts never share the
    // probe's statics.
    retainedEvents = retained.host.trace().events().size();
  }
  ProbeHost nowhere;
  // With no sink and nothing retained the trace is disabled. This too has to precede Start, so
  // that loading is counted under the same setting.
  nowhere.host.SetTraceSink(nullptr, false);
  EXPECT_FALSE(nowhere.host.trace().enabled());
  RunProbe(&nowhere);
  EXPECT_TRUE(nowhere.host.trace().events().empty());
  EXPECT_EQ(nowhere.host.trace().size(), retainedEvents);
  EXPECT_GT(retainedEvents, 20u);
}

}  // namespace
