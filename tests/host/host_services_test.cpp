/* host_services_test.cpp - the host's services against a plug-in that
 * misbehaves on request (the probe) and against the samples with missing or
 * malformed files: every fault is reported, none takes the host down. */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <bit>
#include <set>

#include "host_test_support.h"

using gauge_host::Host;
using gauge_host::ReportCode;
using gauge_host::TraceEvent;
using namespace host_test;

namespace {

// Each test starts with a fresh host that has loaded the probe plug-in and placed one gauge. Act
// picks the misbehaviour by storing a number in the host's data under "act " and drawing a frame.
// The outcome is then read from the trace's reports (Texts), from values in the host's data
// (Stored) or from panel pixels.
class Probe : public ::testing::Test {
 protected:
  // May be called again within a test to get a host with other options. The old host is then
  // destroyed, so earlier values of plugin and gauge must not be kept. A failed ASSERT_ leaves
  // just this function; when that happens under SetUp, gtest skips the test body.
  void Start(gauge_host::HostOptions options = Options()) {
    host = std::make_unique<Host>(options);
    std::string error;
    plugin = host->LoadPlugin(TestPluginPath("host_probe"), &error);
    ASSERT_NE(plugin, nullptr) << error;
    gauge_host::GaugeSpec spec;
    spec.signature = Code("prob");
    spec.x = 4, spec.y = 4;
    // The pitch is larger than the width, so code that steps through rows by width instead of
    // pitch would show up in the pixels.
    spec.width = 20, spec.height = 10, spec.pitch = 24;
    gauge = host->AddGauge(plugin, spec, &error);
    ASSERT_NE(gauge, nullptr) << error;
    // At (4, 4) with size 20 x 10 the gauge covers x 4 to 23 and y 4 to 13. Panel pixel (0, 0) is
    // therefore outside it and keeps the background 0.
    host->SetPanel(40, 20, 0);
  }
  void SetUp() override { Start(); }
  // The number has to be stored before the frame is drawn, since it is the draw that makes the
  // probe act on it.
  void Act(int32_t action) {
    host->data().SetInt(Code("act "), action);
    host->DrawFrame();
  }
  std::vector<std::string> Texts(ReportCode code) const {
    std::vector<std::string> texts;
    for (const auto& r : host->trace().ReportsWith(code)) texts.push_back(r.text);
    return texts;
  }
  // The tag must have been stored already: value() fails on an empty result rather than giving a
  // default. The array parameter takes exactly four characters and the terminator, hence padded
  // tags such as "vid ".
  int32_t Stored(const char (&tag)[5]) const { return host->data().Get(MakeFourCC(tag)).value().intValue; }

  std::unique_ptr<Host> host;
  // Points into the host, like gauge below; neither is owned here, and both go stale when Start
  // replaces the host.
  gauge_host::Plugin* plugin = nullptr;
  gauge_host::Gauge* gauge = nullptr;
};

TEST_F(Probe, DoubleFreeAndUnknownFreeAreReportedAndSurvived) {
  size_t live = host->LiveAllocations();
  Act(1);
  EXPECT_EQ(Texts(ReportCode::kDoubleFree).size(), 1u);
  EXPECT_NE(Texts(ReportCode::kDoubleFree)[0].find("already freed"), std::string::npos);
  // The refused second free must not lower the count again, or the number of live blocks would
  // drift below the real one.
  EXPECT_EQ(host->LiveAllocations(), live);
  Act(2);
  ASSERT_EQ(Texts(ReportCode::kUnknownFree).size(), 1u);
  EXPECT_NE(Texts(ReportCode::kUnknownFree)[0].find("never returned"), std::string::npos);
  // Action 0 is an ordinary draw. Pixel (4, 4) is the gauge's top left corner on the panel, so the
  // probe's colour there shows that drawing and compositing still work.
  Act(0);
  EXPECT_EQ(host->panel().At(4, 4), 0x336699u) << "the host goes on drawing";
}

TEST_F(Probe, EachFreeNamesTheBlockLastAllocatedThereEvenWhenTheAddressComesBack) {
  Act(19);
  Act(19);
  const std::vector<TraceEvent> allocations = host->trace().ServiceCalls("HostAllocate");
  const std::vector<TraceEvent> frees = host->trace().ServiceCalls("HostFree");
  ASSERT_EQ(frees.size(), 6u);
  ASSERT_GE(allocations.size(), frees.size());
  const size_t first = allocations.size() - frees.size(); /* those of placing the gauge come before */
  std::set<std::string> names;
  for (size_t i = first; i < allocations.size(); ++i) names.insert(allocations[i].Arg("result"));
  EXPECT_EQ(names.size(), frees.size()) << "every allocation is a block of its own, wherever it lies";
  for (size_t i = 0; i < frees.size(); ++i) {
    SCOPED_TRACE("free " + std::to_string(i));
    EXPECT_EQ(frees[i].Arg("block"), allocations[first + i].Arg("result"));
    EXPECT_EQ(frees[i].Arg("bytes"), "16") << "freed as the live block it is, not as one freed before";
  }
  EXPECT_TRUE(Texts(ReportCode::kDoubleFree).empty());
  EXPECT_TRUE(Texts(ReportCode::kUnknownFree).empty());
}

TEST_F(Probe, UnprovidedServicesAnswerZeroAndAreReportedOncePerSlot) {
  Act(4);
  // The second frame repeats the same calls, which is what puts "once per slot" to the test.
  Act(4);
  std::vector<std::string> texts = Texts(ReportCode::kUnprovidedService);
  // Sorting makes the comparison independent of call order. It sorts as text, not by number, so
  // 184 comes before 2 and 244 before 73.
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"service 1 is not provided by this host",
                                             "service 184 is not provided by this host",
                                             "service 2 is not provided by this host",
                                             "service 244 is not provided by this host",
                                             "service 73 is not provided by this host"}));
  size_t slot1 = 0, slot73 = 0;
  for (const TraceEvent& e : host->trace().events()) {
    if (e.kind != TraceEvent::Kind::kService) continue;
    if (e.slot == 1) {
      ++slot1;
      EXPECT_EQ(e.name, "HostService001");
    }
    if (e.slot == 73) ++slot73;
  }
  // Four calls over two frames means that the action calls slot 1 twice per frame and slot 73
  // once.
  EXPECT_EQ(slot1, 4u) << "every call is traced, though reported once";
  EXPECT_EQ(slot73, 2u);
  EXPECT_EQ(Stored("r184"), 0) << "a record-result slot answers a zeroed record";
  EXPECT_EQ(CountReports(*host, ReportCode::kReferenceMismatch), 0u) << "slot 2 got the probe's own number appended";
}

TEST_F(Probe, OddRequestIsLeftUnansweredAndReportedOnce) {
  Act(16);
  EXPECT_EQ(Texts(ReportCode::kUnknownRequest).size(), 1u);
  // SetUp draws nothing, so the first Act is frame 1.
  auto messages = host->MessagesOfFrame(1);
  ASSERT_EQ(messages.size(), 3u) << "act, then the two odd requests";
  // Index 0 is the probe's own query for "act ", which is answered; the odd requests follow it.
  for (int i : {1, 2}) {
    EXPECT_EQ(messages[i].sent.id, Code("xxxx"));
    EXPECT_FALSE(messages[i].wasAnswered);
    // An unanswered message must come back byte for byte as it was sent, so the whole record is
    // compared and not just its value.
    EXPECT_EQ(std::memcmp(&messages[i].sent, &messages[i].answered, sizeof(HostMessage)), 0);
  }
  EXPECT_FALSE(host->data().Get(Code("odd1")));
}

TEST_F(Probe, RefusedNamesAreNeverLookedUp) {
  Act(5);
  std::vector<std::string> texts = Texts(ReportCode::kRefusedName);
  // The checks below go by position, so the count has to be exact before they index.
  ASSERT_EQ(texts.size(), 5u);
  EXPECT_NE(texts[0].find("'../ab_panel_l.pbg' refused"), std::string::npos) << texts[0];
  EXPECT_NE(texts[1].find("'sub/ab_panel_l.pbg' refused"), std::string::npos) << texts[1];
  // The doubled backslash is a single one in the name: both kinds of separator are refused, not
  // just the forward slash.
  EXPECT_NE(texts[2].find("'sub\\ab_panel_l.pbg' refused"), std::string::npos) << texts[2];
  EXPECT_NE(texts[3].find("no terminator within 64 bytes"), std::string::npos) << texts[3];
  EXPECT_NE(texts[4].find("sound name '../switchup.wav' refused"), std::string::npos) << texts[4];
  // A name that had been searched for and not found would have left a missing-file report; none
  // shows that refusal comes before the lookup.
  EXPECT_EQ(CountReports(*host, ReportCode::kMissingFile), 0u);
}

TEST_F(Probe, ServiceEventsKeepTheirArgumentsWhileReportsGrowTheTrace) {
  /* Each refused name is reported from inside the service that is tracing
   * the call. Bring the trace to just below its capacity (a missed click adds
   * one report) so that one of those reports makes it grow: the call's own
   * event must still receive its arguments. */
  const std::vector<TraceEvent>& events = host->trace().events();
  // Each pass leaves a different number of free places, so the growth falls on a different event
  // of the frame. With a capacity of 64 and room 4, clicks fill the trace to 60 events. If it
  // already holds 62, the clicks run on past 64, the capacity grows, and the loop stops 4 short of
  // the new one.
  for (size_t room = 4; room <= 9; ++room) {
    while (events.size() != events.capacity() - room) host->ClickPanel(-100, -100);
    Act(5);
  }
  auto loads = host->trace().ServiceCalls("HostLoadBitmap");
  // Six passes (room 4 to 9) with four refused bitmap names each, the fifth refused name being a
  // sound, and one further load: 25 in total.
  ASSERT_EQ(loads.size(), 6u * 4 + 1);
  for (const TraceEvent& e : loads) EXPECT_FALSE(e.Arg("bitmap").empty()) << "event " << e.sequence;
}

TEST_F(Probe, MissingBitmapDrawsNothingAndIsReportedOnce) {
  Act(6);
  std::vector<std::string> missing = Texts(ReportCode::kMissingFile);
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_NE(missing[0].find("bitmap 'nothere.pbg' not found"), std::string::npos) << missing[0];
  EXPECT_EQ(Texts(ReportCode::kUnloadedRecord).size(), 1u) << "two draws, one report";
}

TEST_F(Probe, BitmapAfterFreeDrawsNothingAndASecondFreeIsReported) {
  Act(7);
  std::vector<std::string> texts = Texts(ReportCode::kDrawAfterFree);
  // The draw and the second free share one report code, so their order tells them apart.
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_NE(texts[0].find("HostDrawBitmap with bitmap 'ab_panel_l.pbg' after HostFreeBitmap"), std::string::npos);
  EXPECT_NE(texts[1].find("a second time"), std::string::npos);
}

TEST_F(Probe, WritesAroundTheSurfaceAreCaughtByTheCanariesAndRepaired) {
  Act(8);
  std::vector<std::string> texts = Texts(ReportCode::kCanaryDamaged);
  // Damage on both sides of the surface in one frame is gathered into a single report.
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_NE(texts[0].find("1 guard word(s) before it and 2 after it"), std::string::npos) << texts[0];
  // This frame does no stray writes. Had the guard words stayed damaged, the check would find them
  // again and the count would be 2.
  Act(0);
  EXPECT_EQ(Texts(ReportCode::kCanaryDamaged).size(), 1u) << "the canaries were restored";
}

TEST_F(Probe, SurfaceRecordWrittenByThePluginIsRestored) {
  Act(9);
  EXPECT_EQ(Texts(ReportCode::kSurfaceRecordChanged).size(), 1u);
  EXPECT_EQ(gauge->surface().width, 20u);
  Act(0);
  // x = 23 is the gauge's last column (4 + 20 - 1). It would stay background if a narrower width
  // written by the plug-in were still in force.
  EXPECT_EQ(host->panel().At(23, 4), 0x336699u) << "the whole width composites again";
}

/* A plug-in that kept another gauge's Surface record writes it in a later
 * call: the write is reported as the other gauge's, right after the call that
 * made it, on a panel of two and on one of more gauges than the host keeps
 * records in one block, with either surface guard. */
struct OtherRecordCase {
  size_t gauges;
  gauge_host::HostOptions::SurfaceGuard guard;
  friend void PrintTo(const OtherRecordCase& c, std::ostream* out) {
    *out << c.gauges << " gauges, "
         << (c.guard == gauge_host::HostOptions::SurfaceGuard::kCanaryWords ? "canaries" : "guard pages");
  }
};

class OtherRecord : public ::testing::TestWithParam<OtherRecordCase> {};

TEST_P(OtherRecord, IsNamedRightAfterTheCallThatWroteIt) {
  const size_t n = GetParam().gauges;
  gauge_host::HostOptions options = Options();
  options.surfaceGuard = GetParam().guard;
  Host host(options);
  std::string error;
  gauge_host::Plugin* plugin = host.LoadPlugin(TestPluginPath("host_probe"), &error);
  ASSERT_NE(plugin, nullptr) << error;
  std::vector<gauge_host::Gauge*> gauges;
  std::vector<const Surface*> records;
  for (size_t i = 0; i < n; ++i) {
    gauge_host::GaugeSpec place;
    place.signature = Code("prob");
    place.name = "p" + std::to_string(i);
    place.x = int32_t(i % 10) * 22, place.y = int32_t(i / 10) * 12;
    place.width = 20, place.height = 10, place.pitch = 24;
    gauges.push_back(host.AddGauge(plugin, place, &error));
    ASSERT_NE(gauges.back(), nullptr) << error;
    records.push_back(&gauges.back()->surface());
  }
  host.SetPanel(220, uint32_t(n + 9) / 10 * 12, 0);
  host.data().SetInt(Code("act "), 18);
  host.DrawFrame(); /* the first gauge has seen no other record yet; each after it writes its neighbour's */
  host.DrawFrame(); /* now the first writes the last one's too */

  const std::vector<TraceEvent>& events = host.trace().events();
  std::vector<size_t> found;
  for (size_t i = 0; i < events.size(); ++i)
    if (events[i].kind == TraceEvent::Kind::kReport && events[i].code == ReportCode::kSurfaceRecordChanged)
      found.push_back(i);
  ASSERT_EQ(found.size(), 2 * n - 1);
  for (size_t k = 0; k < found.size(); ++k) {
    const size_t writer = (k + 1) % n, written = (k + n) % n; /* frame 1: writers 1..n-1; frame 2: 0..n-1 */
    const TraceEvent& report = events[found[k]];
    const TraceEvent& call = events[found[k] - 1];
    SCOPED_TRACE("report " + std::to_string(k) + ": " + report.text);
    EXPECT_EQ(report.gauge, int(written));
    EXPECT_NE(report.text.find("gauge 'p" + std::to_string(written) + "'"), std::string::npos);
    EXPECT_EQ(report.during, "DrawGauge");
    EXPECT_EQ(call.kind, TraceEvent::Kind::kReturn);
    EXPECT_EQ(call.name, "DrawGauge");
    EXPECT_EQ(call.gauge, int(writer));
  }
  for (size_t i = 0; i < n; ++i) {
    SCOPED_TRACE("gauge p" + std::to_string(i));
    EXPECT_EQ(&gauges[i]->surface(), records[i]) << "a record stays where the plug-in was handed it";
    EXPECT_EQ(gauges[i]->surface().height, 10u) << "restored";
    EXPECT_EQ(host.panel().At(uint32_t(i % 10) * 22 + 19, uint32_t(i / 10) * 12 + 9), 0x336699u)
        << "its own blit still finds it";
  }
  auto lastDraw = std::find_if(events.rbegin(), events.rend(), [](const TraceEvent& e) {
    return e.kind == TraceEvent::Kind::kCall && e.name == "DrawGauge";
  });
  ASSERT_NE(lastDraw, events.rend());
  EXPECT_EQ(lastDraw->Arg("surface"), "surface:p" + std::to_string(n - 1)) << "the trace names the record";
  host.data().SetInt(Code("act "), 0);
  host.DrawFrame();
  size_t after = 0;
  for (const TraceEvent& e : host.trace().events()) after += e.code == ReportCode::kSurfaceRecordChanged;
  EXPECT_EQ(after, found.size()) << "nothing further to find once restored";
}

INSTANTIATE_TEST_SUITE_P(Panels, OtherRecord,
                         ::testing::Values(OtherRecordCase{2, gauge_host::HostOptions::SurfaceGuard::kPagesAfter},
                                           OtherRecordCase{2, gauge_host::HostOptions::SurfaceGuard::kCanaryWords},
                                           OtherRecordCase{70, gauge_host::HostOptions::SurfaceGuard::kPagesAfter},
                                           OtherRecordCase{70, gauge_host::HostOptions::SurfaceGuard::kCanaryWords}),
                         [](const auto& info) {
                           return std::to_string(info.param.gauges) + "Gauges" +
                                  (info.param.guard == gauge_host::HostOptions::SurfaceGuard::kCanaryWords ? "Canaries"
                                                                                                         : "Pages");
                         });

TEST_F(Probe, SoundsAreEventsAndUnresolvedNamesAreReported) {
  Act(10);
  auto sounds = host->trace().Sounds();
  ASSERT_EQ(sounds.size(), 3u);
  EXPECT_EQ(sounds[0].name, "switchup.wav");
  EXPECT_TRUE(sounds[0].resolved);
  EXPECT_GT(sounds[0].seconds, 0.0);
  EXPECT_EQ(sounds[1].name, "missing.wav");
  EXPECT_FALSE(sounds[1].resolved);
  EXPECT_FALSE(sounds[2].resolved);
  EXPECT_EQ(sounds[1].frame, 1);
  // Two of the three sounds are unresolved yet one missing-file report is expected, so an
  // unresolved event does not imply a report of this code.
  EXPECT_EQ(Texts(ReportCode::kMissingFile).size(), 1u);
}

TEST_F(Probe, ForeignSurfaceIsNeitherCompositedNorDrawnInto) {
  Act(11);
  EXPECT_EQ(Texts(ReportCode::kUnknownSurface).size(), 2u);
  // (0, 0) lies outside the gauge, so a value other than the background would mean that something
  // else had been composited there.
  EXPECT_EQ(host->panel().At(0, 0), 0u);
}

TEST_F(Probe, AllocationsCarryTheFillPattern) {
  Act(12);
  // The value is stored signed, and the cast lets the four fill bytes be compared as a bit
  // pattern.
  EXPECT_EQ(uint32_t(Stored("fill")), 0xCDCDCDCDu);
  gauge_host::HostOptions options = Options();
  options.allocationFill = 0x5A;
  // The fill byte is given when the host is built, so a new host is needed. Its data is new too,
  // so "fill" cannot be left over from the first half.
  Start(options);
  Act(12);
  EXPECT_EQ(uint32_t(Stored("fill")), 0x5A5A5A5Au);
}

TEST_F(Probe, VehicleValuesAreScriptedAndUnsetMeansUntouched) {
  host->SetVehicleRecord(std::nullopt);
  Act(13);
  EXPECT_EQ(uint32_t(Stored("vid ")), 0xAAAAAAAAu) << "a record the host does not write keeps its contents";
  host->SetVehicleRecord(VehicleRecord{9, 8, 7});
  Act(13);
  EXPECT_EQ(Stored("vid "), 9);
  EXPECT_EQ(Stored("vfrm"), 8);
  host->ResetVehicleRecord();
  struct Case {
    std::optional<float> a;
    std::optional<int32_t> b;
    double expectedA;
    int32_t expectedB;
  };
  // Where a value is unset, -1.5 and -7 are what the probe is expected to store, which tells "not
  // written" from a scripted 0. The expected 29.99f is widened from float because the stored real
  // is a double, and the double 29.99 is a different number.
  for (Case c : {Case{std::nullopt, std::nullopt, -1.5, -7}, Case{29.99f, 0, double(29.99f), 0},
                 Case{std::numeric_limits<float>::quiet_NaN(), -3, std::nan(""), -3}}) {
    host->SetVehicleQuery(c.a, c.b);
    Act(13);
    double a = host->data().Get(Code("vqa "))->realValue;
    // NaN never compares equal, not even to itself, so EXPECT_EQ could not check this case.
    if (std::isnan(c.expectedA)) EXPECT_TRUE(std::isnan(a));
    else EXPECT_EQ(a, c.expectedA);
    EXPECT_EQ(Stored("vqb "), c.expectedB);
    // After the reset the record is back to its defaults: id 1 and the current frame number.
    EXPECT_EQ(Stored("vid "), 1);
    EXPECT_EQ(Stored("vfrm"), host->frame());
  }
}

TEST_F(Probe, ClicksArriveInGaugeCoordinatesAsGiven) {
  // ClickGauge passes gauge coordinates on without a bounds check, whereas ClickPanel subtracts
  // the gauge's position and tests for a hit. Panel (23, 13) becomes (19, 9), the last pixel
  // inside, and x = 24 is the first one to miss.
  EXPECT_TRUE(host->ClickGauge(gauge, -3, 500));
  EXPECT_EQ(Stored("clkx"), -3);
  EXPECT_EQ(Stored("clky"), 500);
  ASSERT_TRUE(host->ClickPanel(4 + 19, 4 + 9));
  EXPECT_EQ(Stored("clkx"), 19);
  EXPECT_EQ(Stored("clky"), 9);
  EXPECT_FALSE(host->ClickPanel(4 + 20, 4));
}

TEST_F(Probe, AllocationsBeyondTheLimitsAreRefusedWithAReportAndNothingElse) {
  // Eight blocks of 33554432 bytes come to exactly 268435456, the limit, so it is the instance
  // block that makes the eighth fail. The huge request fails earlier, on the limit for a single
  // block.
  Act(17);
  /* 4 GiB is refused; of 32 MiB blocks, 7 fit under 256 MiB live beside the gauge's own instance block. */
  EXPECT_EQ(Stored("allc"), 7);
  std::vector<std::string> texts = Texts(ReportCode::kAllocationFailed);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], "HostAllocate(4294967295) returned null (a block may have at most 67108864 bytes)");
  EXPECT_NE(texts[1].find("HostAllocate(33554432) returned null ("), std::string::npos) << texts[1];
  // The number of live bytes depends on the size of the instance block, so just the text around it
  // is compared.
  EXPECT_NE(texts[1].find("bytes are live already, of at most 268435456)"), std::string::npos) << texts[1];
  Act(17);
  EXPECT_EQ(Stored("allc"), 7) << "freed blocks count no more";
  EXPECT_EQ(host->panel().At(4, 4), 0x336699u) << "the host goes on drawing";
}

TEST_F(Probe, WrongKindWritesNothingAndAllocatesNothing) {
  ObjectRecord sentinel{};
  // SetUp has already created a gauge, so these counts are baselines and not zero.
  size_t objects = host->trace().ServiceCalls("HostCreateObject").size();
  size_t blocks = host->trace().ServiceCalls("HostAllocate").size();
  // Getting the sentinel back shows that no object was put in its place. This call has a signature
  // the probe does not know, the next one a wrong kind.
  EXPECT_EQ(host->CallInstantiateGauge(plugin, Code("gage"), Code("absw"), &sentinel), &sentinel);
  EXPECT_EQ(host->CallInstantiateGauge(plugin, Code("gauj"), Code("prob"), &sentinel), &sentinel);
  EXPECT_EQ(host->trace().ServiceCalls("HostCreateObject").size(), objects);
  EXPECT_EQ(host->trace().ServiceCalls("HostAllocate").size(), blocks);
  EXPECT_EQ(host->LiveObjects(), 1u);
}

TEST_F(Probe, ForcedNullObjectIsReportedAsNoObject) {
  // The fault is switched on after SetUp, so it hits the second gauge and leaves the fixture's own
  // intact.
  host->faults().nullObject = true;
  gauge_host::GaugeSpec spec = gauge->spec();
  spec.name = "second";
  std::string error;
  EXPECT_EQ(host->AddGauge(plugin, spec, &error), nullptr);
  EXPECT_NE(error.find("wrote no object"), std::string::npos) << error;
  EXPECT_EQ(CountReports(*host, ReportCode::kNoObject), 1u);
  // A gauge whose creation failed must not stay registered under its name.
  EXPECT_EQ(host->FindGauge("second"), nullptr);
}

TEST(Faults, SampleSurvivesAnAllocatorThatReturnsNull) {
  Host host(Options());
  std::string error;
  gauge_host::Plugin* brake = host.LoadPlugin(SamplePath("autobrake"), &error);
  ASSERT_NE(brake, nullptr) << error;
  // Set after loading, so the plug-in's start-up gets its memory and the gauge's instance block is
  // what fails. The gauge still exists, with a null instance that drawing, clicking and shutdown
  // must cope with.
  host.faults().nullAllocation = true;
  gauge_host::GaugeSpec spec;
  spec.signature = Code("absw");
  spec.width = 100, spec.height = 40;
  gauge_host::Gauge* gauge = host.AddGauge(brake, spec, &error);
  ASSERT_NE(gauge, nullptr) << error;
  EXPECT_EQ(gauge->object()->instance, nullptr);
  EXPECT_EQ(CountReports(host, ReportCode::kAllocationFailed), 1u);
  host.DrawFrame();
  EXPECT_TRUE(host.ClickGauge(gauge, 10, 10));
  host.Shutdown();
  EXPECT_EQ(CountReports(host, ReportCode::kLeak), 0u);
}

TEST(Assets, MissingAndMalformedFilesAreNamedAndThePluginGoesOn) {
  TempDir assets;
  assets.Write("FTASCI10.RAW", "this is no font");
  gauge_host::HostOptions options = Options();
  // Replaces the usual asset directory, so the font is found but malformed and the bitmap is not
  // found at all.
  options.assetDirs = {assets.path()};
  Host host(options);
  std::string error;
  gauge_host::Plugin* brake = host.LoadPlugin(SamplePath("autobrake"), &error);
  ASSERT_NE(brake, nullptr) << error;
  EXPECT_EQ(brake->info().initResult, 1);
  auto malformed = host.trace().ReportsWith(ReportCode::kMalformedFile);
  ASSERT_EQ(malformed.size(), 1u);
  EXPECT_NE(malformed[0].text.find("FTASCI10.RAW"), std::string::npos) << malformed[0].text;
  auto missing = host.trace().ReportsWith(ReportCode::kMissingFile);
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_NE(missing[0].text.find("ab_panel_l.pbg"), std::string::npos) << missing[0].text;

  gauge_host::GaugeSpec spec;
  spec.signature = Code("absw");
  spec.width = 100, spec.height = 40;
  gauge_host::Gauge* gauge = host.AddGauge(brake, spec, &error);
  ASSERT_NE(gauge, nullptr) << error;
  host.DrawFrame();
  // The second frame repeats the draws: two text calls are traced, while each unloaded record is
  // still reported once.
  host.DrawFrame();
  gauge_host::Picture picture = gauge->SurfacePicture();
  EXPECT_TRUE(std::all_of(picture.pixels.begin(), picture.pixels.end(), [](uint32_t p) { return p == 0; }))
      << "neither the text nor the bitmap drew anything";
  EXPECT_EQ(host.trace().ServiceCalls("HostDrawFontText").size(), 2u);
  EXPECT_EQ(CountReports(host, ReportCode::kUnloadedRecord), 2u) << "once for the font, once for the bitmap";
  host.Shutdown();
  // The plug-in frees its bitmap record although no file was loaded into it, and that leaves no
  // leak.
  EXPECT_EQ(host.trace().ServiceCalls("HostFreeBitmap").size(), 1u);
  EXPECT_EQ(CountReports(host, ReportCode::kLeak), 0u);
}

TEST(Assets, LoadedFilesDrawIntoTheSurface) {
  auto host = HostWithPanel("panel 100 40\ngauge autobrake signature absw at 0 0 size 100 40\nend\n");
  EXPECT_EQ(CountReports(*host, ReportCode::kMissingFile) + CountReports(*host, ReportCode::kMalformedFile), 0u);
  host->data().SetInt(Code("swAB"), 1);
  host->DrawFrame();
  gauge_host::Picture picture = host->gauges()[0]->SurfacePicture();
  size_t red = std::count_if(picture.pixels.begin(), picture.pixels.end(), [](uint32_t p) {
    // Counts pixels with red above 0x80 and green and blue below 0x40: 0xC02010 counts, 0x800000
    // does not because the comparison is strict.
    return (p & 0xFF0000u) > 0x800000u && (p & 0x00FF00u) < 0x004000u && (p & 0xFFu) < 0x40u;
  });
  EXPECT_GT(red, 10u) << "the value text is drawn in red";
  // Gauge and panel are both 100 x 40 at the origin, so the two pixel arrays can be compared
  // whole.
  EXPECT_EQ(host->panel().pixels, picture.pixels) << "the gauge covers the panel and blitted its surface";
}

}  // namespace
