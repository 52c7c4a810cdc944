/* frame_driver_test.cpp - the frame driver in process: what a frame is
 * (state changes, then the draw, then the clicks), and the clicks it
 * refuses before the first frame. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/frame_driver.h"

using gauge_engine::Click;
using gauge_engine::FrameDriver;
using gauge_engine::StateChange;
using gauge_engine::Timeline;
using gauge_host::TraceEvent;

namespace {

// Builds a fresh host for each call, so a test owns its own data and trace. The click cases rest
// on this layout: ab covers panel x 0 to 99 and at covers x 120 to 219, both y 0 to 39, with a gap
// at x 100 to 119 that belongs to no gauge. The load is checked with EXPECT, so a failed load
// still returns the host and the test runs on.
std::unique_ptr<gauge_host::Host> DemoHost() {
  gauge_host::HostOptions options;
  options.pluginDirs = {GAUGE_TEST_PLUGIN_DIR};
  options.assetDirs = {std::string(GAUGE_TEST_PLUGIN_DIR) + "/../assets"};
  auto host = std::make_unique<gauge_host::Host>(options);
  std::string error;
  EXPECT_TRUE(host->LoadPanelText("panel 236 64\n"
                                  "gauge autobrake signature absw at 0 0 size 100 40 name ab\nend\n"
                                  "gauge autothrottle signature atrv at 120 0 size 100 40 name at\nend\n",
                                  "p.txt", ".", &error))
      << error;
  return host;
}

TEST(FrameDriver, AFrameIsItsChangesThenTheDrawThenItsClicks) {
  auto host = DemoHost();
  StateChange change;
  change.data.push_back({MakeFourCC("AB_C"), gauge_host::DataValue::Real(-0.4)});
  // One click names its gauge and gives a position within it; the other has an empty name and
  // gives a panel position. TargetOf is later asked by the address of these elements, so the
  // vector must not be resized after this.
  std::vector<Click> clicks = {{"ab", 10, 10, "clicks[0]"}, {"", 130, 10, "clicks[1]"}};
  Timeline timeline;
  timeline.Add(2, &change, clicks);
  FrameDriver driver(host.get());
  std::string error;
  ASSERT_TRUE(driver.Resolve(timeline, "t", &error)) << error;
  EXPECT_EQ(driver.TargetOf(&clicks[0]), host->FindGauge("ab"));
  // A click by panel position gets no fixed target from Resolve, yet it is accepted, since (130,
  // 10) lies on a gauge.
  EXPECT_EQ(driver.TargetOf(&clicks[1]), nullptr);

  size_t eventsAtDrawEnd = 0;
  bool storedBeforeDraw = false;
  // Frame 1 serves as the control: the timeline's entry is for frame 2, so the value must still be
  // absent after it.
  EXPECT_EQ(driver.Frame(timeline), 1);
  EXPECT_FALSE(host->data().Get(MakeFourCC("AB_C")).has_value()) << "frame 1 changes nothing";
  EXPECT_EQ(driver.Frame(timeline, [&](int frame) {
              EXPECT_EQ(frame, 2);
              // The callback runs between the draw and the clicks. Events recorded by now have
              // indices below this count, which is how the loop below splits the trace.
              eventsAtDrawEnd = host->trace().events().size();
              storedBeforeDraw = host->data().Get(MakeFourCC("AB_C")).has_value();
            }),
            2);
  EXPECT_TRUE(storedBeforeDraw);
  std::vector<std::string> order;
  for (size_t i = 0; i < host->trace().events().size(); ++i) {
    const TraceEvent& e = host->trace().events()[i];
    // Keeps the calls of frame 2 alone, leaving out loading, frame 1 and other kinds of event.
    if (e.frame != 2 || e.kind != TraceEvent::Kind::kCall) continue;
    order.push_back(e.name + " " + e.gaugeName + (i < eventsAtDrawEnd ? " (before pictures)" : " (after)"));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"DrawGauge ab (before pictures)", "DrawGauge at (before pictures)",
                                             "GaugeMouseClick ab (after)", "GaugeMouseClick at (after)"}));
}

TEST(FrameDriver, RefusesClicksThePanelCannotTake) {
  auto host = DemoHost();
  struct Case {
    Click click;
    const char* error;
  };
  // The edges are exclusive: in a gauge 100 wide, x 99 is the last column and 100 is refused, as
  // is -1. Panel x 110 falls in the gap between the gauges. The messages join Resolve's "t" with
  // the click's own "c".
  const Case cases[] = {
      {{"zz", 1, 1, "c"}, "t: c.gauge: no gauge named \"zz\" on the panel (it has: ab, at)"},
      {{"ab", 100, 0, "c"}, "t: c: position (100, 0) is outside gauge \"ab\" (100 x 40)"},
      {{"at", 0, -1, "c"}, "t: c: position (0, -1) is outside gauge \"at\" (100 x 40)"},
      {{"", 110, 5, "c"}, "t: c: no gauge at panel position (110, 5)"},
  };
  for (const Case& c : cases) {
    Timeline timeline;
    timeline.AddClick(1, &c.click);
    FrameDriver driver(host.get());
    std::string error;
    EXPECT_FALSE(driver.Resolve(timeline, "t", &error));
    EXPECT_EQ(error, c.error);
  }
}

/* A click between frames is checked as a timeline's is and delivered at
 * once; it comes back as the gauge got it, so a recording can replay it. */
TEST(FrameDriver, AClickBetweenFramesIsCheckedThenDeliveredAtOnce) {
  struct Case {
    Click click;
    Click delivered; /* gauge "" : refused */
    const char* error;
  };
  // Panel (130, 15) becomes (10, 15) in at, whose left edge is at 120; (99, 39) is the last pixel
  // of ab and stays as it is.
  const Case cases[] = {
      {{"", 130, 15, "mouse"}, {"at", 10, 15, "mouse"}, ""},
      {{"ab", 99, 39, "script:2"}, {"ab", 99, 39, "script:2"}, ""},
      {{"", 110, 5, "mouse"}, {}, "view: mouse: no gauge at panel position (110, 5)"},
      {{"ab", 100, 0, "script:3"}, {}, "view: script:3: position (100, 0) is outside gauge \"ab\" (100 x 40)"},
      {{"zz", 1, 1, "script:4"}, {}, "view: script:4.gauge: no gauge named \"zz\" on the panel (it has: ab, at)"},
  };
  for (const Case& c : cases) {
    // A new host for each case keeps earlier clicks out of the trace that is searched below.
    auto host = DemoHost();
    FrameDriver driver(host.get());
    // An empty timeline still runs frame 1, so the click comes after a completed frame.
    driver.Frame(Timeline());
    std::string error;
    Click delivered;
    const bool taken = driver.ClickNow(c.click, "view", &error, &delivered);
    EXPECT_EQ(taken, !c.delivered.gauge.empty()) << c.click.where;
    std::vector<std::string> clicks;
    for (const TraceEvent& e : host->trace().events())
      if (e.kind == TraceEvent::Kind::kCall && e.name == "GaugeMouseClick")
        clicks.push_back(e.gaugeName + " " + e.Arg("x") + " " + e.Arg("y"));
    if (taken) {
      EXPECT_EQ(delivered.gauge, c.delivered.gauge);
      EXPECT_EQ(delivered.x, c.delivered.x);
      EXPECT_EQ(delivered.y, c.delivered.y);
      EXPECT_EQ(delivered.where, c.click.where);
      // Comparing the whole list also proves that the click was delivered exactly once, in the
      // gauge's own coordinates.
      EXPECT_EQ(clicks, (std::vector<std::string>{c.delivered.gauge + " " + std::to_string(c.delivered.x) + " " +
                                                  std::to_string(c.delivered.y)}));
    } else {
      EXPECT_EQ(error, c.error);
      EXPECT_TRUE(clicks.empty()) << "a refused click reaches no gauge";
    }
  }
}

}  // namespace
