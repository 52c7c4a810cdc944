/* host_panel_test.cpp - the panel definition: placing gauges, reading their
 * keywords through the read services, syntax errors with file:line:column,
 * refused keywords with file:line, compositing and click routing. */
#include <bit>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <vector>

#include "host_test_support.h"
#include "core/panel.h"

using gauge_host::Host;
using gauge_host::ReportCode;
using gauge_host::TraceEvent;
using namespace host_test;

namespace {

// The fields must match the probe's own struct in type and order, because the tests read its
// memory directly through this view. A change on one side alone would give wrong values, not a
// compile error.
struct GaugeInstanceView { /* the probe's GaugeInstance */
  HostMessage message;
  int32_t intValue;
  float floatValue;
};

// Valid only for gauges of host_probe: the instance pointer carries no type, so the cast cannot
// notice another plug-in's data. The result refers to the gauge's own memory and must not be used
// once the gauge is gone.
const GaugeInstanceView& InstanceOf(const gauge_host::Gauge* gauge) {
  return *static_cast<const GaugeInstanceView*>(gauge->object()->instance);
}

TEST(Panel, PlacesGaugesAndReadsKeywordsInFileOrder) {
  TempDir dir;
  // The text uses '#' in two ways: it starts a comment, on a line of its own or after a value, but
  // in `#102030` it belongs to the colour. The first gauge has a name and a pitch and the second
  // has neither, which tests the defaults.
  std::string panel = dir.Write("panel.txt",
                                "# two probes\n"
                                "panel 120 60 background #102030\n"
                                "gauge host_probe signature prob at 10 5 size 40 30 pitch 48 name left\n"
                                "  intv 0x7FFFFFFF   # a comment after the value\n"
                                "  flov 0.1\n"
                                "  mesg setd real AB_C host 0x0102030405060708\n"
                                "end\n"
                                "gauge host_probe type gage signature prob at 60 5 size 40 30\n"
                                "  intv -12\n"
                                "end\n");
  Host host(Options());
  std::string error;
  ASSERT_TRUE(host.LoadPanel(panel, &error)) << error;
  ASSERT_EQ(host.gauges().size(), 2u);
  EXPECT_EQ(host.plugins().size(), 1u) << "one plug-in serves both gauges";
  const gauge_host::Gauge* left = host.FindGauge("left");
  // A gauge without a name is found under the name of its plug-in.
  const gauge_host::Gauge* right = host.FindGauge("host_probe");
  ASSERT_TRUE(left && right);
  // Without a pitch clause the pitch equals the width: 40 for the right gauge, against the 48
  // written for the left one.
  EXPECT_EQ(left->surface().pitch, 48u);
  EXPECT_EQ(right->surface().pitch, 40u);
  EXPECT_EQ(host.panel().width, 120u);
  // The corner lies outside both gauges, so it shows the background.
  EXPECT_EQ(host.panel().At(0, 0), 0x102030u);

  EXPECT_EQ(InstanceOf(left).intValue, 0x7FFFFFFF);
  // 0x3DCCCCCD is the float nearest to 0.1. Comparing bits shows that the text was converted
  // without an extra rounding error.
  EXPECT_EQ(std::bit_cast<uint32_t>(InstanceOf(left).floatValue), 0x3DCCCCCDu);
  EXPECT_EQ(InstanceOf(right).intValue, -12);
  const HostMessage& m = InstanceOf(left).message;
  EXPECT_EQ(m.id, Code("setd")) << "the probe keeps the id the definition gave";
  EXPECT_EQ(m.dataType, Code("real"));
  EXPECT_EQ(m.dataTag, Code("AB_C"));
  // The 16 hex digits are 8 bytes. The first four fill hostDefined0, the next four the start of
  // hostDefined1, and the bytes that were not given become zero.
  const uint8_t expected0[4] = {1, 2, 3, 4}, expected1[8] = {5, 6, 7, 8, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(m.hostDefined0, expected0, 4), 0);
  EXPECT_EQ(std::memcmp(m.hostDefined1, expected1, 8), 0);
  EXPECT_EQ(m.result, 0u);

  std::vector<std::string> calls;
  for (const TraceEvent& e : host.trace().events())
    if (e.kind == TraceEvent::Kind::kCall && e.gaugeName == "left") calls.push_back(e.name + " " + e.Arg("keyword"));
  // InstantiateGauge and InitGaugeDefaults have no keyword, hence the space at the end of their
  // entries. The defaults must be set before the first keyword is read, or they would overwrite
  // the values from the file.
  EXPECT_EQ(calls, (std::vector<std::string>{"InstantiateGauge ", "InitGaugeDefaults ", "ReadGaugeTag intv",
                                             "ReadGaugeTag flov", "ReadGaugeTag mesg"}));
  // Reports of other kinds are allowed here; only a refused keyword or a bad value fails the
  // check.
  EXPECT_TRUE(host.trace().Reports().empty() ||
              CountReports(host, ReportCode::kRefusedKeyword) + CountReports(host, ReportCode::kBadValue) == 0);
}

struct SyntaxCase {
  const char* label;
  const char* text;
  const char* expected; /* the whole prefix file:line:column: and a fragment */
};

class PanelSyntax : public ::testing::TestWithParam<SyntaxCase> {};

// The text is parsed as a whole before the first library is loaded, so an error far down leaves
// the host as it was. `p.txt` is no real file, just the name used in the messages. rfind with
// position 0 means "starts with", so the location must be right to the column.
TEST_P(PanelSyntax, NamesFileLineAndColumnAndKeepsNothing) {
  Host host(Options());
  std::string error;
  EXPECT_FALSE(host.LoadPanelText(GetParam().text, "p.txt", ".", &error));
  EXPECT_EQ(error.rfind(GetParam().expected, 0), 0u) << error;
  EXPECT_TRUE(host.plugins().empty());
  EXPECT_TRUE(host.gauges().empty());
  EXPECT_TRUE(CallNames(host).empty()) << "no plug-in is touched for a definition that does not parse";
}

INSTANTIATE_TEST_SUITE_P(
    Errors, PanelSyntax,
    ::testing::Values(
        SyntaxCase{"noPanel", "gauge autobrake signature absw at 0 0 size 10 10\nend\n", "p.txt:1:1: no 'panel"},
        SyntaxCase{"badSize", "panel 0 80\n", "p.txt:1:7: 'panel' needs"},
        SyntaxCase{"badColour", "panel 10 10 background #12345\n", "p.txt:1:24: 'background' needs"},
        SyntaxCase{"unknownStatement", "panel 10 10\n  widget 1\n", "p.txt:2:3: unknown statement 'widget'"},
        SyntaxCase{"unknownClause", "panel 10 10\ngauge autobrake signature absw at 0 0 size 9 9 colour red\nend\n",
                   "p.txt:2:48: unknown 'colour'"},
        SyntaxCase{"badNumber", "panel 10 10\ngauge autobrake signature absw at 0 x size 9 9\nend\n",
                   "p.txt:2:37: 'at' needs"},
        SyntaxCase{"badCode", "panel 10 10\ngauge autobrake signature abswx at 0 0 size 9 9\nend\n",
                   "p.txt:2:27: 'abswx' is no four-character code"},
        SyntaxCase{"noSignature", "panel 10 10\ngauge autobrake at 0 0 size 9 9\nend\n",
                   "p.txt:2:1: gauge needs 'signature"},
        SyntaxCase{"pitchBelowWidth", "panel 10 10\ngauge autobrake signature absw at 0 0 size 9 9 pitch 8\nend\n",
                   "p.txt:2:1: pitch 8 is less than the width 9"},
        SyntaxCase{"badKeyword", "panel 10 10\ngauge autobrake signature absw at 0 0 size 9 9\n  maximum 1\nend\n",
                   "p.txt:3:3: 'maximum' is no four-character keyword"},
        SyntaxCase{"missingEnd", "panel 10 10\n\ngauge autobrake signature absw at 0 0 size 9 9\n  maxG 1\n",
                   "p.txt:3:1: the gauge block opened here has no 'end'"},
        SyntaxCase{"nestedGauge",
                   "panel 10 10\ngauge autobrake signature absw at 0 0 size 9 9\n gauge autobrake signature absw at 0 "
                   "0 size 9 9\nend\n",
                   "p.txt:3:2: 'gauge' inside the gauge block opened on line 2"},
        SyntaxCase{"quote", "panel 10 10\ngauge \"auto brake signature absw\n", "p.txt:2:7: unterminated quote"}),
    [](const auto& info) { return std::string(info.param.label); });

// This text parses without error, so the failure comes only while loading, after autobrake has
// been started. Everything done for the panel has to be undone.
TEST(Panel, PluginThatDoesNotLoadFailsThePanelAndRollsBack) {
  Host host(Options());
  std::string error;
  const char* text =
      "panel 200 60\n"
      "gauge autobrake signature absw at 0 0 size 100 40\nend\n"
      "gauge nosuchgauge signature absw at 100 0 size 100 40\nend\n";
  EXPECT_FALSE(host.LoadPanelText(text, "p.txt", ".", &error));
  // A load error carries the file and the line of the gauge, 4 here, but no column.
  EXPECT_EQ(error.rfind("p.txt:4: nosuchgauge: no plug-in of that name", 0), 0u) << error;
  EXPECT_TRUE(host.plugins().empty());
  EXPECT_TRUE(host.gauges().empty());
  std::vector<std::string> calls = CallNames(host);
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), "DLLKill") << "the plug-in loaded for this panel is shut down again";
  EXPECT_EQ(host.LiveAllocations(), 0u);
}

/* A front-end that loads each gauge line from a library of its own (the
 * view, from private copies) names them: the names written are not looked
 * up, and each placed gauge keeps the panel line it came from, even past a
 * gauge left out. */
TEST(Panel, EachGaugeLineLoadsTheLibraryTheCallerNames) {
  // Declared before both hosts, so it is destroyed after them and outlives the libraries they load
  // from it.
  TempDir dir;
  const std::string brake = dir.File("copy-of-brake" GAUGE_TEST_PLUGIN_SUFFIX);
  const std::string probe = dir.File("copy-of-probe" GAUGE_TEST_PLUGIN_SUFFIX);
  std::filesystem::copy_file(SamplePath("autobrake"), brake);
  std::filesystem::copy_file(TestPluginPath("host_probe"), probe);
  // None of the names written here leads to a library, so the panel can load only if the caller's
  // paths are used. The second gauge asks the probe for signature `none`, for which it writes no
  // object.
  const char* text =
      "panel 200 60\n"
      "gauge nosuchgauge signature absw at 0 0 size 100 40 name a\nend\n"
      "# left out: it writes no object\n"
      "gauge nosuchgauge signature none at 0 0 size 10 10\nend\n"
      "gauge other/path signature absw at 100 0 size 100 40 name b\nend\n";
  Host host(Options());
  std::string error;
  // One path for each gauge line, in the order of the text. The entry for the gauge that is left
  // out still counts, so the third line gets the third path.
  const std::vector<std::string> libraries = {brake, probe, brake};
  ASSERT_TRUE(host.LoadPanelText(text, "p.txt", dir.path(), &error, &libraries)) << error;
  ASSERT_EQ(host.gauges().size(), 2u);
  EXPECT_EQ(host.gauges()[0]->spec().line, 2);
  EXPECT_EQ(host.gauges()[1]->spec().line, 7);
  EXPECT_EQ(host.gauges()[0]->plugin(), host.gauges()[1]->plugin()) << "one library path is loaded once";
  EXPECT_EQ(host.gauges()[0]->plugin()->info().path, brake);
  // The probe's library stays loaded although its only gauge was left out.
  EXPECT_EQ(host.plugins().size(), 2u);

  // With fewer paths than gauge lines nothing can be matched up, so the host refuses before
  // loading anything. The error names the file but no line, since no single gauge is at fault.
  Host refused(Options());
  const std::vector<std::string> one = {brake};
  EXPECT_FALSE(refused.LoadPanelText(text, "p.txt", dir.path(), &error, &one));
  EXPECT_EQ(error, "p.txt: 3 gauges but 1 plug-ins to load");
  EXPECT_TRUE(refused.plugins().empty());
  EXPECT_EQ(CountReports(refused, ReportCode::kLoadFailed), 1u);
}

// Neither fault stops the panel from loading; each gives one report. A refused keyword is one the
// plug-in does not accept, while a bad value belongs to an accepted keyword whose text cannot be
// read.
TEST(Panel, RefusedKeywordAndBadValueAreReportedWithFileAndLine) {
  auto host = HostWithPanel(
      "panel 200 60\n"
      "gauge autobrake signature absw at 0 0 size 100 40\n"
      "  maxG 2.5\n"
      "  maxS 5\n"
      "  minG abc\n"
      "end\n");
  auto refused = host->trace().ReportsWith(ReportCode::kRefusedKeyword);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].text.rfind("p.txt:4: keyword 'maxS' refused", 0), 0u) << refused[0].text;
  auto bad = host->trace().ReportsWith(ReportCode::kBadValue);
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(bad[0].text.rfind("p.txt:5: minG:8: 'abc' is not a number", 0), 0u) << bad[0].text;
  auto reads = host->trace().ServiceCalls("HostReadFloat");
  // Only maxG and minG reach HostReadFloat. The plug-in turns maxS down without asking for its
  // value, while the failed read of minG still counts as a call.
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0].Arg("value"), "2.5");
}

TEST(Panel, InstantiateWritingNoObjectIsReportedAndLeftOut) {
  auto host = HostWithPanel(
      "panel 100 40\n"
      "gauge host_probe signature none at 0 0 size 10 10\nend\n"
      "gauge host_probe signature prob at 20 0 size 10 10\nend\n");
  ASSERT_EQ(host->gauges().size(), 1u);
  // The position 20 shows that the gauge left is the second one.
  EXPECT_EQ(host->gauges()[0]->spec().x, 20);
  auto reports = host->trace().ReportsWith(ReportCode::kNoObject);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].text.find("wrote no object"), std::string::npos);
  /* The dropped gauge lends its index to no placed gauge, in its report or its calls. */
  const int placed = host->gauges()[0]->index();
  EXPECT_NE(reports[0].gauge, placed);
  // Both instantiate calls are in the trace, the failed one first, each with the index its gauge
  // had at that moment.
  std::vector<int> instantiated;
  for (const TraceEvent& e : host->trace().events())
    if (e.kind == TraceEvent::Kind::kCall && e.name == "InstantiateGauge") instantiated.push_back(e.gauge);
  ASSERT_EQ(instantiated.size(), 2u);
  EXPECT_NE(instantiated[0], placed);
}

// `value` counts only when `read` is true; for a refused token it is ignored.
struct IntCase {
  const char* token;
  bool read;
  int32_t value;
};

TEST(Panel, ReadIntTakesDecimalOrHexAndNothingElse) {
  // A leading zero does not mean octal: "010" is 10, and "08" is valid. Decimal numbers must fit a
  // signed 32-bit int, but hex gives the 32 bits themselves, so 0xFFFFFFFF is -1 while 4294967295
  // is refused. A sign does not go with hex, and anything left over after the digits, as in
  // "12abc", refuses the whole token.
  const IntCase cases[] = {
      {"010", true, 10},           {"08", true, 8},
      {"-12", true, -12},          {"+7", true, 7},
      {"2147483647", true, INT32_MAX}, {"-2147483648", true, INT32_MIN},
      {"0x7FFFFFFF", true, 0x7FFFFFFF}, {"0xFFFFFFFF", true, -1},
      {"0Xff", true, 255},         {"4294967295", false, 0},
      {"2147483648", false, 0},    {"-2147483649", false, 0},
      {"0x100000000", false, 0},   {"-0x1", false, 0},
      {"0x", false, 0},            {"1e3", false, 0},
      {"12abc", false, 0},         {"--1", false, 0},
  };
  for (const IntCase& c : cases) {
    SCOPED_TRACE(c.token);
    // Every token gets a new host, so the count of bad values starts from zero each time.
    auto host = HostWithPanel(std::string("panel 50 40\ngauge host_probe signature prob at 0 0 size 40 30\n  intv ") +
                              c.token + "\nend\n");
    ASSERT_EQ(host->gauges().size(), 1u);
    // 0xFFFFFFFF also gives -1, so the value alone would not tell success from failure there. The
    // report count on the last line of the loop does.
    const int32_t before = -1; /* the probe's default */
    EXPECT_EQ(InstanceOf(host->gauges()[0].get()).intValue, c.read ? c.value : before);
    // A refused token gives exactly one report and leaves the gauge placed with its default.
    EXPECT_EQ(CountReports(*host, ReportCode::kBadValue), c.read ? 0u : 1u);
  }
}

TEST(Panel, BlitCompositesAtThePositionAndClicksReachTheTopmostGauge) {
  // `under` covers x 10 to 49 and y 20 to 49, `over` covers x 40 to 59 and y 30 to 49, so they
  // overlap at x 40 to 49, y 30 to 49. The pitch of 64 is wider than the gauge, so a copy that
  // took the width for the row length would go wrong.
  auto host = HostWithPanel(
      "panel 100 60 background 0x000010\n"
      "gauge host_probe signature prob at 10 20 size 40 30 pitch 64 name under\nend\n"
      "gauge host_probe signature prob at 40 30 size 20 20 name over\nend\n");
  host->DrawFrame();
  const gauge_host::Picture& panel = host->panel();
  // The points lie on the edges: 9 is one pixel left of `under` and 10 its first column, 60 is one
  // past `over`, and row 50 is one below `under`.
  EXPECT_EQ(panel.At(9, 20), 0x000010u);
  EXPECT_EQ(panel.At(10, 20), 0x336699u);
  EXPECT_EQ(panel.At(49, 49), 0x336699u);
  EXPECT_EQ(panel.At(50, 49), 0x336699u) << "the second gauge covers 40..59";
  EXPECT_EQ(panel.At(60, 30), 0x000010u);
  EXPECT_EQ(panel.At(10, 50), 0x000010u);

  struct Click {
    int32_t x, y;
    const char* gauge;
    int32_t gx, gy;
  };
  // The gauge receives the click relative to its own corner: (12, 21) less (10, 20) is (2, 1).
  // (45, 35) lies in both gauges and goes to the one placed later, as (5, 5). (39, 49) is one
  // pixel left of `over`, so `under` gets it as (29, 29).
  for (Click c : {Click{12, 21, "under", 2, 1}, Click{45, 35, "over", 5, 5}, Click{39, 49, "under", 29, 29}}) {
    ASSERT_TRUE(host->ClickPanel(c.x, c.y));
    // Searches from the end because the trace still holds the clicks of earlier rounds. The lambda
    // returns a reference and so has nothing to return when there is no click; it throws instead.
    const TraceEvent& call = [&]() -> const TraceEvent& {
      for (auto it = host->trace().events().rbegin(); it != host->trace().events().rend(); ++it)
        if (it->kind == TraceEvent::Kind::kCall && it->name == "GaugeMouseClick") return *it;
      throw std::runtime_error("no click");
    }();
    EXPECT_EQ(call.gaugeName, c.gauge);
    // The probe stores the position it was given under these two tags, so this checks what reached
    // the plug-in and not just what the host recorded.
    EXPECT_EQ(host->data().Get(Code("clkx"))->intValue, c.gx);
    EXPECT_EQ(host->data().Get(Code("clky"))->intValue, c.gy);
  }
  // (5, 5) is on the panel but on no gauge, and x 100 is one past the last column, 99. Both must
  // return false, and the unchanged count shows that no gauge sent a message because of them.
  size_t clicks = host->trace().ServiceCalls("HostSendMessage").size();
  EXPECT_FALSE(host->ClickPanel(5, 5));
  EXPECT_FALSE(host->ClickPanel(100, 59));
  EXPECT_EQ(host->trace().ServiceCalls("HostSendMessage").size(), clicks);
}

TEST(Panel, GaugeThatNeverBlitsShowsNothingNew) {
  auto host = HostWithPanel("panel 40 40 background #400000\ngauge host_probe signature prob at 0 0 size 20 20\nend\n");
  // Must be set before the frame is drawn, since the probe looks at it while drawing.
  host->data().SetInt(Code("act "), 15); /* fills its surface, never blits */
  host->DrawFrame();
  // The panel takes a gauge's pixels only when it blits. The surface picture below shows the fill
  // colour, so the drawing was not skipped.
  EXPECT_EQ(host->panel().At(5, 5), 0x400000u);
  EXPECT_EQ(host->gauges()[0]->SurfacePicture().At(5, 5), 0xFF00FFu) << "the gauge did draw into its own surface";
}

TEST(MessageDefinition, HostBytesFillTheHostDefinedFieldsInOrder) {
  // Builds the bytes 1 to 48, so that each byte's value is its position counted from 1. Hex puts
  // 0x in front of every number, and substr(2) takes it off again.
  std::string hex = "0x";
  for (int i = 1; i <= 48; ++i) hex += Hex(uint64_t(i), 2).substr(2);
  HostMessage m;
  // The fill makes the two zero checks below meaningful: result and realData can be 0 only if the
  // parser cleared them.
  std::memset(&m, 0xEE, sizeof m);
  std::string error;
  ASSERT_TRUE(gauge_host::ParseMessageDefinition("getd int swAB host " + hex, &m, &error)) << error;
  EXPECT_EQ(m.id, Code("getd"));
  EXPECT_EQ(m.dataType, Code("int ")) << "short codes end in spaces";
  EXPECT_EQ(m.dataTag, Code("swAB"));
  // The fields hold 4, 8, 24 and 12 bytes, 48 in all, so they begin with byte 1, 5, 13 and 37.
  EXPECT_EQ(m.hostDefined0[0], 1);
  EXPECT_EQ(m.hostDefined1[0], 5);
  EXPECT_EQ(m.hostDefined2[0], 13);
  EXPECT_EQ(m.hostDefined3[0], 37);
  EXPECT_EQ(m.hostDefined3[11], 48);
  EXPECT_EQ(m.result, 0u);
  EXPECT_EQ(m.realData, 0.0);

  // Columns count from 1 in the definition text. For `getd real`, nine characters long, the
  // missing tag is reported at column 10, just past the end. In the host bytes an odd or too large
  // number of digits points to the first digit after 0x, column 23, but a wrong digit points to
  // itself, column 25 for the first z.
  for (auto [text, fragment] : std::vector<std::pair<std::string, std::string>>{
           {"getd real", "column 10: a message definition is"},
           {"getd realx AB_C", "column 6: 'realx' is no four-character code"},
           {"getd real AB_C host 0x123", "column 23: host bytes need an even number"},
           {"getd real AB_C host 0x12zz", "column 25: 'z' is no hex digit"},
           {"getd real AB_C extra", "column 16: after the tag"},
           {"getd real AB_C host " + hex + "00", "column 23: more than 48 host bytes"}}) {
    HostMessage untouched{};
    EXPECT_FALSE(gauge_host::ParseMessageDefinition(text, &untouched, &error)) << text;
    EXPECT_EQ(error.rfind(fragment, 0), 0u) << text << " -> " << error;
  }
}

/* Composite across every edge of the panel, against a copy one pixel at a time
 * with a test per pixel: the clipped rectangle and the row copy must leave
 * exactly the same picture, top bytes cleared, nothing beyond the gauge written. */
TEST(Panel, CompositeClippedAtEveryEdgeEqualsThePixelByPixelCopy) {
  // Small enough to try every position near the edges, and not square, so that mixing up width and
  // height shows.
  constexpr uint32_t kPanelWidth = 21, kPanelHeight = 8;
  // A fixed seed gives the same pixels in every run, so a failure can be repeated. The words use
  // all 32 bits, which means that the top bytes are usually not zero and leaving them uncleared
  // would be noticed.
  uint32_t seed = 12345;
  const auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
  struct Size {
    uint32_t width, height, pitch;
  };
  // The sizes include a single pixel and a gauge larger than the panel in both directions. Where
  // the pitch is above the width, the words behind each row are random too and must not appear in
  // the picture.
  for (Size size : {Size{1, 1, 1}, Size{4, 2, 4}, Size{5, 3, 9}, Size{13, 4, 16}, Size{30, 9, 31}}) {
    std::vector<uint32_t> gauge(size_t(size.pitch) * size.height);
    for (uint32_t& word : gauge) word = next();
    // Far-off positions, where adding the size or changing the sign carelessly could wrap around
    // and bring the gauge back onto the panel.
    std::vector<int32_t> positions = {INT32_MIN, -70000, 70000, INT32_MAX - 40};
    // From completely outside on the left to completely outside on the right: for width 5 that is
    // -6 to 22. The same list serves for y, and it is long enough because neither the gauges nor
    // the panel are taller than they are wide.
    for (int32_t p = -int32_t(size.width) - 1; p <= int32_t(kPanelWidth) + 1; ++p) positions.push_back(p);
    const uint32_t background = next();
    for (int32_t x : positions)
      for (int32_t y : positions) {
        // Both pictures start from the same background, so a pixel written outside the gauge makes
        // them differ.
        gauge_host::Picture drawn{kPanelWidth, kPanelHeight, std::vector<uint32_t>(kPanelWidth * kPanelHeight, background)};
        gauge_host::Picture expected = drawn;
        gauge_host::Composite(&drawn, gauge.data(), size.width, size.height, size.pitch, x, y);
        for (uint32_t row = 0; row < size.height; ++row)
          for (uint32_t column = 0; column < size.width; ++column) {
            // Widened to 64 bits first. Adding the unsigned column to a negative 32-bit x would
            // turn -1 into 4294967295 and the test against 0 would never apply.
            const int64_t px = int64_t(x) + column, py = int64_t(y) + row;
            if (px < 0 || py < 0 || px >= kPanelWidth || py >= kPanelHeight) continue;
            // The panel's rows are kPanelWidth apart but the gauge's are `pitch` apart. The mask
            // clears the top byte, as Composite has to do.
            expected.pixels[size_t(py) * kPanelWidth + size_t(px)] = gauge[size_t(row) * size.pitch + column] & 0x00FFFFFFu;
          }
        // ASSERT ends the test at the first difference, as one mistake could otherwise fail at a
        // great many positions; the message gives the size and position to try again.
        ASSERT_EQ(drawn.pixels, expected.pixels) << size.width << "x" << size.height << " at (" << x << ", " << y << ")";
      }
  }
}

}  // namespace
