/* @NAME@_test.cpp - the switch lamp under test from C++, through the SDK's
 * test API (gauge/testing.h): the built plug-in on the panel that
 * scenario/panel.txt describes, driven frame by frame, clicked, and judged
 * by the messages it sends, the tag it sets, the sound it plays and the
 * picture it draws. The plug-in runs in gauge-host's worker process, so a
 * crash fails the test with gauge-host's verdict instead of ending the
 * test program.
 *
 * Built when GoogleTest is found; run with the scenario by `ctest --preset
 * native` (or win32, the DLL under Wine). GAUGE_UPDATE_GOLDENS=missing (or
 * changed, all) writes the golden pictures, as for the scenario.
 */
#include <gtest/gtest.h>

#include "gauge/testing_gtest.h"

using gauge::testing::GaugeSpec;
using gauge::testing::Panel;
using gauge::testing::Passed;
using gauge::testing::TagIs;
using gauge::testing::Value;

namespace {

/* The lamp as scenario/panel.txt places it, switched off. */
Panel LampPanel() {
  GaugeSpec lamp;
  lamp.plugin = GAUGE_TEST_PLUGIN; /* the built library's path, from gauge_add_plugin_test */
  lamp.signature = "@SIGNATURE@";
  lamp.name = "switch";
  lamp.x = 4;
  lamp.y = 4;
  lamp.width = 56;
  lamp.height = 24;
  lamp.keywords = {"mesg getd int SWCH"};
  Panel panel;
  panel.Size(64, 32).AddGauge(lamp).SetInt("SWCH", 0);
  return panel;
}

TEST(@NAME@, AClickOnTheUpperHalfSwitchesItOnAndItShowsOn) {
  Panel panel = LampPanel();
  ASSERT_TRUE(Passed(panel.Frame()));
  ASSERT_TRUE(Passed(panel.Click("switch", 20, 4)));
  EXPECT_TRUE(TagIs(panel, "SWCH", Value::Int(1)));
  ASSERT_EQ(panel.Sounds().size(), 1u);
  EXPECT_EQ(panel.Sounds()[0].name, "switchup.wav");
  /* The next frame draws it on. */
  ASSERT_TRUE(Passed(panel.Frame()));
  EXPECT_TRUE(Passed(panel.CompareGolden("tests/golden/switch-on.png")));
}

TEST(@NAME@, AClickOnTheLowerHalfSwitchesItOff) {
  Panel panel = LampPanel();
  panel.SetInt("SWCH", 1);
  ASSERT_TRUE(Passed(panel.Frame(2)));
  ASSERT_TRUE(Passed(panel.Click("switch", 20, 20)));
  EXPECT_TRUE(TagIs(panel, "SWCH", Value::Int(0)));
  const std::vector<gauge::testing::Message> sent = panel.MessagesOfFrame(2);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(ToString(sent.back()), "frame 2 switch GaugeMouseClick: setd SWCH int 0");
  EXPECT_TRUE(Passed(panel.Shutdown()));
  EXPECT_TRUE(panel.Reports().empty()) << panel.Reports()[0].text;
}

}  // namespace
