/* autobrake_test.cpp - the auto-brake gauge's frames and clicks as the host
 * sees them: the messages of each draw step in order, the text and bitmap
 * frame drawn, the low-value release, the quadrants, and the single-precision
 * step arithmetic down to the bits of the double each click sends.
 *
 * Expected values are literals: texts as they must be drawn, and the bit
 * patterns of the negated single-precision results, worked out by hand. */
#include <cmath>
#include <limits>
#include <optional>

#include "gauge_test_support.h"

using gauge_host::Gauge;
using namespace gauge_test;

namespace {

constexpr FourCC kSetting = MakeFourCC("AB_C");
constexpr FourCC kSwitch = MakeFourCC("swAB");
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr float kInfinity = std::numeric_limits<float>::infinity();

class Autobrake : public ::testing::Test {
 protected:
  void SetUp() override {
    gauge = Add(100, 60, {});
    ASSERT_NE(gauge, nullptr);
  }
  /* A gauge with a message definition whose host bytes are 1..48, so every send shows they survived. */
  Gauge* Add(uint32_t width, uint32_t height, std::vector<gauge_host::Keyword> keywords) {
    keywords.push_back(Keywords({{"mesg", ("setd real AB_C host " + CountingHostHex()).c_str()}})[0]);
    return h.Place("autobrake", MakeFourCC("absw"), width, height, std::move(keywords));
  }
  static void ExpectHostBytesKept(const CallTrace& call) {
    for (const HostMessage& m : call.Sent()) EXPECT_EQ(HostDefinedBytes(m), CountingHostBytes()) << Describe(m);
  }

  GaugeHost h;
  Gauge* gauge = nullptr;
};

/* ---- drawing ------------------------------------------------------------------ */

TEST_F(Autobrake, DrawGetsTheSettingAndSwitchThenDrawsAndBlits) {
  h.host.data().SetReal(kSetting, -0.3);
  h.host.data().SetInt(kSwitch, 1);
  h.host.SetVehicleQuery(45.0f, std::nullopt);
  CallTrace frame = h.Draw();
  EXPECT_EQ(frame.Services(), (Lines{"HostSendMessage", "HostSendMessage", "HostDrawBitmap", "HostGetUserVehicle",
                                     "HostVehicleQueryA", "HostDrawFontText", "HostBlitSurface"}));
  EXPECT_EQ(Describe(frame.Sent()), (Lines{GetReal("AB_C"), GetInt("swAB")}));
  ExpectHostBytesKept(frame);

  const gauge_host::TraceEvent bitmap = frame.ServiceCalls("HostDrawBitmap").at(0);
  EXPECT_EQ(bitmap.Arg("bitmap"), "ab_panel_l.pbg");
  EXPECT_EQ(bitmap.Arg("x") + "," + bitmap.Arg("y") + "," + bitmap.Arg("frame"), "0,0,0");
  const gauge_host::TraceEvent text = frame.ServiceCalls("HostDrawFontText").at(0);
  EXPECT_EQ(text.Arg("font"), "FTASCI10.RAW");
  EXPECT_EQ(text.Arg("x") + "," + text.Arg("y"), "23,8");
  EXPECT_EQ(text.Arg("colour"), "0x00FF0000");
  EXPECT_EQ(text.Arg("text"), "0.3");
  EXPECT_EQ(text.Arg("surface"), bitmap.Arg("surface"));
  EXPECT_EQ(frame.ServiceCalls("HostBlitSurface").at(0).Arg("surface"), bitmap.Arg("surface"));
}

struct DisplayCase {
  const char* label;
  Answer setting;
  const char* text;
};

class AutobrakeDisplay : public Autobrake, public ::testing::WithParamInterface<DisplayCase> {};

TEST_P(AutobrakeDisplay, ShowsTheNegatedSettingWithOneDecimal) {
  Store(h.host.data(), kSetting, GetParam().setting);
  h.host.SetVehicleQuery(45.0f, std::nullopt);
  EXPECT_EQ(h.Draw().DrawnText(), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, AutobrakeDisplay,
    ::testing::Values(DisplayCase{"minus_0_3", Real(-0.3), "0.3"}, DisplayCase{"minus_1", Real(-1.0), "1.0"},
                      DisplayCase{"plus_0_5", Real(0.5), "-0.5"}, DisplayCase{"minus_0_05", Real(-0.05), "0.1"},
                      DisplayCase{"zero", Real(0.0), "0.0"}, DisplayCase{"negative_zero", Real(-0.0), "0.0"},
                      DisplayCase{"half_up", Real(-0.25), "0.3"}, DisplayCase{"half_down", Real(0.25), "-0.3"},
                      /* Held in single precision: 0.15f is 0.150000006, 123.45f is 123.449997. */
                      DisplayCase{"single_0_15", Real(-0.15), "0.2"},
                      DisplayCase{"single_123_45", Real(-123.45), "123.4"},
                      DisplayCase{"small_negative", Real(0.04), "-0.0"},
                      DisplayCase{"integer_answer", Int(-2), "2.0"}, DisplayCase{"negative_integer", Int(3), "-3.0"},
                      DisplayCase{"unanswered", kUnanswered, "0.0"}),
    [](const auto& info) { return std::string(info.param.label); });

struct FrameCase {
  const char* label;
  Answer state;
  const char* frame;
};

class AutobrakeFrame : public Autobrake, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(AutobrakeFrame, DrawsFrameZeroOnlyWhileTheSwitchIsAboveZero) {
  h.host.data().SetReal(kSetting, -0.3);
  Store(h.host.data(), kSwitch, GetParam().state);
  h.host.SetVehicleQuery(45.0f, std::nullopt);
  EXPECT_EQ(h.Draw().DrawnFrame(), GetParam().frame);
}

INSTANTIATE_TEST_SUITE_P(
    States, AutobrakeFrame,
    ::testing::Values(FrameCase{"one", Int(1), "0"}, FrameCase{"two", Int(2), "0"}, FrameCase{"zero", Int(0), "1"},
                      FrameCase{"minus_one", Int(-1), "1"}, FrameCase{"largest", Int(INT32_MAX), "0"},
                      FrameCase{"smallest", Int(INT32_MIN), "1"}, FrameCase{"real_0_9", Real(0.9), "1"},
                      FrameCase{"real_1_5", Real(1.5), "0"}, FrameCase{"real_minus", Real(-0.5), "1"},
                      FrameCase{"unanswered", kUnanswered, "1"}),
    [](const auto& info) { return std::string(info.param.label); });

struct ReleaseCase {
  const char* label;
  float query;
  bool releases;
};

class AutobrakeRelease : public Autobrake, public ::testing::WithParamInterface<ReleaseCase> {};

TEST_P(AutobrakeRelease, SetsTheSwitchOffUnlessTheQueryIsAtLeastThirty) {
  h.host.data().SetReal(kSetting, -0.3);
  h.host.data().SetInt(kSwitch, 1);
  h.host.SetVehicleQuery(GetParam().query, std::nullopt);
  CallTrace frame = h.Draw();
  Lines expected{GetReal("AB_C"), GetInt("swAB")};
  if (GetParam().releases) expected.push_back(SetInt("swAB", 0));
  EXPECT_EQ(Describe(frame.Sent()), expected);
  ExpectHostBytesKept(frame);
  EXPECT_EQ(h.host.data().Get(kSwitch)->AsInt(), GetParam().releases ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(
    Queries, AutobrakeRelease,
    ::testing::Values(ReleaseCase{"zero", 0.0f, true}, ReleaseCase{"just_below", 29.99f, true},
                      ReleaseCase{"one_ulp_below", std::nextafter(30.0f, 0.0f), true}, ReleaseCase{"thirty", 30.0f, false},
                      ReleaseCase{"one_ulp_above", std::nextafter(30.0f, 100.0f), false}, ReleaseCase{"huge", 1e30f, false},
                      ReleaseCase{"infinite", kInfinity, false}, ReleaseCase{"minus_infinite", -kInfinity, true},
                      ReleaseCase{"minus_thirty", -30.0f, true},
                      ReleaseCase{"not_a_number", std::numeric_limits<float>::quiet_NaN(), true}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(Autobrake, ReleaseComesBetweenBitmapAndTextAndShowsFromTheNextFrame) {
  h.host.data().SetReal(kSetting, -0.5);
  h.host.data().SetInt(kSwitch, 1);
  h.host.SetVehicleQuery(10.0f, std::nullopt);
  CallTrace first = h.Draw();
  EXPECT_EQ(first.Services(), (Lines{"HostSendMessage", "HostSendMessage", "HostDrawBitmap", "HostGetUserVehicle",
                                     "HostVehicleQueryA", "HostSendMessage", "HostDrawFontText", "HostBlitSurface"}));
  EXPECT_EQ(first.DrawnFrame(), "0");
  EXPECT_EQ(first.DrawnText(), "0.5");
  EXPECT_EQ(h.Draw().DrawnFrame(), "1");
}

TEST_F(Autobrake, QueryValueStartsAtZeroAndKeepsWhatTheHostLastWrote) {
  /* This fixture's host loaded the plug-in afresh: nothing has written the query yet. */
  h.host.data().SetInt(kSwitch, 1);
  EXPECT_EQ(h.Draw().Sent().size(), 3u) << "an unwritten query reads as zero and releases";
  h.host.SetVehicleQuery(45.0f, std::nullopt);
  EXPECT_EQ(h.Draw().Sent().size(), 2u);
  h.host.SetVehicleQuery(std::nullopt, std::nullopt);
  EXPECT_EQ(h.Draw().Sent().size(), 2u) << "45 is still held from the frame before";
}

/* ---- clicks ------------------------------------------------------------------- */

enum class Action { kStepDown, kSwitchOff, kStepUp, kSwitchOn };

/* What a click does with a host setting of -0.5 and the defaults. */
Lines ExpectedClick(Action action) {
  const std::string get = "message " + GetReal("AB_C");
  switch (action) {
    case Action::kStepDown:
      return {get, "sound switchdn.wav", "message " + SetRealBits("AB_C", 0xBFD99999A0000000ull)}; /* -(0.4f) */
    case Action::kSwitchOff: return {get, "sound switchdn.wav", "message " + SetInt("swAB", 0)};
    case Action::kStepUp:
      return {get, "sound switchup.wav", "message " + SetRealBits("AB_C", 0xBFE3333340000000ull)}; /* -(0.6f) */
    case Action::kSwitchOn: return {get, "sound switchup.wav", "message " + SetInt("swAB", 1)};
  }
  return {};
}

struct QuadrantCase {
  const char* label;
  uint32_t width, height;
  int32_t x, y;
  Action action;
};

class AutobrakeQuadrant : public Autobrake, public ::testing::WithParamInterface<QuadrantCase> {};

TEST_P(AutobrakeQuadrant, ActsByTheQuadrantOfTheClick) {
  const QuadrantCase& c = GetParam();
  Gauge* sized = Add(c.width, c.height, {});
  ASSERT_NE(sized, nullptr);
  h.host.data().SetReal(kSetting, -0.5);
  CallTrace click = h.Click(sized, c.x, c.y);
  EXPECT_EQ(click.MessagesAndSounds(), ExpectedClick(c.action));
  EXPECT_EQ(click.Result(), "1");
  ExpectHostBytesKept(click);
}

INSTANTIATE_TEST_SUITE_P(
    Positions, AutobrakeQuadrant,
    ::testing::Values(QuadrantCase{"upper_left", 100, 60, 49, 29, Action::kSwitchOn},
                      QuadrantCase{"upper_right", 100, 60, 50, 29, Action::kStepUp},
                      QuadrantCase{"lower_left", 100, 60, 49, 30, Action::kSwitchOff},
                      QuadrantCase{"lower_right", 100, 60, 50, 30, Action::kStepDown},
                      QuadrantCase{"origin", 100, 60, 0, 0, Action::kSwitchOn},
                      QuadrantCase{"far_corner", 100, 60, 99, 59, Action::kStepDown},
                      QuadrantCase{"odd_width_left", 101, 60, 49, 0, Action::kSwitchOn},
                      QuadrantCase{"odd_width_middle", 101, 60, 50, 0, Action::kStepUp},
                      QuadrantCase{"odd_height_upper", 100, 61, 0, 29, Action::kSwitchOn},
                      QuadrantCase{"odd_height_middle", 100, 61, 0, 30, Action::kSwitchOff},
                      QuadrantCase{"single_pixel", 1, 1, 0, 0, Action::kStepDown},
                      QuadrantCase{"negative", 1, 1, -1, -1, Action::kSwitchOn},
                      QuadrantCase{"outside_right_above", 100, 60, 1000, -5, Action::kStepUp},
                      QuadrantCase{"outside_left_below", 100, 60, -5, 1000, Action::kSwitchOff},
                      QuadrantCase{"extremes", 100, 60, INT32_MIN, INT32_MAX, Action::kSwitchOff}),
    [](const auto& info) { return std::string(info.param.label); });

struct StepCase {
  const char* label;
  std::vector<std::pair<const char*, const char*>> keywords;
  Answer setting;
  bool up;
  uint64_t sentBits;
};

class AutobrakeStep : public Autobrake, public ::testing::WithParamInterface<StepCase> {};

TEST_P(AutobrakeStep, SendsTheNegatedSinglePrecisionResult) {
  const StepCase& c = GetParam();
  std::vector<gauge_host::Keyword> keywords;
  for (const auto& [code, value] : c.keywords) keywords.push_back(Keywords({{code, value}})[0]);
  Gauge* stepped = Add(100, 60, keywords);
  ASSERT_NE(stepped, nullptr);
  Store(h.host.data(), kSetting, c.setting);
  CallTrace click = c.up ? h.Click(stepped, 75, 10) : h.Click(stepped, 75, 50);
  EXPECT_EQ(Describe(click.Sent()), (Lines{GetReal("AB_C"), SetRealBits("AB_C", c.sentBits)}));
}

const std::vector<std::pair<const char*, const char*>> kWideLimits = {{"maxG", "2.5"}, {"minG", "-1"}, {"step", "0.25"}};

INSTANTIATE_TEST_SUITE_P(
    Values, AutobrakeStep,
    ::testing::Values(
        StepCase{"up_from_0_3", {}, Real(-0.3), true, 0xBFD99999A0000000ull},      /* -(0.4f) */
        StepCase{"up_from_0_9", {}, Real(-0.9), true, 0xBFF0000000000000ull},      /* 0.9f + 0.1f is 1.0f */
        StepCase{"up_at_maximum", {}, Real(-1.0), true, 0xBFF0000000000000ull},
        StepCase{"up_above_maximum", {}, Real(-2.0), true, 0xBFF0000000000000ull},
        StepCase{"up_below_minimum", {}, Real(-0.05), true, 0xBFC3333340000000ull}, /* -(0.15f): no lower clamp */
        StepCase{"up_from_negative", {}, Real(0.2), true, 0x3FB99999A0000000ull},   /* -0.2 + 0.1 sends +0.1f */
        StepCase{"up_unanswered", {}, kUnanswered, true, 0xBFB99999A0000000ull},     /* -(step) */
        StepCase{"up_integer_answer", {}, Int(-1), true, 0xBFF0000000000000ull},
        StepCase{"down_to_minimum", {}, Real(-0.1), false, 0xBFB99999A0000000ull},
        StepCase{"down_above_maximum", {}, Real(-2.0), false, 0xBFFE666660000000ull}, /* -(1.9f): no upper clamp */
        StepCase{"down_from_0_5", {}, Real(-0.5), false, 0xBFD99999A0000000ull},
        StepCase{"down_from_0_35", {}, Real(-0.35), false, 0xBFD0000000000000ull},   /* 0.35f - 0.1f is 0.25 */
        StepCase{"down_from_1", {}, Real(-1.0), false, 0xBFECCCCCC0000000ull},       /* -(0.9f) */
        StepCase{"down_unanswered", {}, kUnanswered, false, 0xBFB99999A0000000ull},
        StepCase{"down_not_a_number", {}, Real(kNaN), false, 0xBFB99999A0000000ull},
        StepCase{"down_integer_answer", {}, Int(-1), false, 0xBFECCCCCC0000000ull},
        StepCase{"wide_up_clamped", kWideLimits, Real(-2.4), true, 0xC004000000000000ull}, /* -2.5 */
        StepCase{"wide_down_clamped", kWideLimits, Real(0.9), false, 0x3FF0000000000000ull}, /* min -1 sends +1 */
        StepCase{"wide_down", kWideLimits, Real(-0.3), false, 0xBFA9999A00000000ull}),    /* -(0.3f - 0.25f) */
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(Autobrake, StepUpFromNotANumberSendsNotANumber) {
  h.host.data().SetReal(kSetting, kNaN);
  CallTrace click = h.Click(gauge, 75, 10);
  ASSERT_EQ(click.Sent().size(), 2u);
  EXPECT_EQ(click.Sent()[1].dataType, kDataTypeReal);
  EXPECT_TRUE(std::isnan(click.Sent()[1].realData));
}

TEST_F(Autobrake, RepeatedStepUpsAddInSinglePrecisionAndDrift) {
  h.host.data().SetReal(kSetting, -0.1);
  /* What the host holds after each step-up, the negated single-precision running sum. */
  const double expected[] = {-0.20000000298023224, -0.30000001192092896, -0.4000000059604645,
                             -0.5,                 -0.6000000238418579,  -0.7000000476837158,
                             -0.8000000715255737,  -0.9000000953674316,  -1.0};
  for (double value : expected) {
    CallTrace click = h.Click(gauge, 75, 10);
    ASSERT_EQ(click.Sent().size(), 2u);
    EXPECT_EQ(Describe(click.Sent()[1]), SetReal("AB_C", value));
    EXPECT_EQ(DoubleBits(h.host.data().Get(kSetting)->realValue), DoubleBits(value));
  }
}

TEST_F(Autobrake, AnsweredSwitchAndSettingDriveTheNextFrame) {
  h.host.data().SetReal(kSetting, -0.5);
  h.host.data().SetInt(kSwitch, 0);
  h.host.SetVehicleQuery(45.0f, std::nullopt);
  EXPECT_EQ(h.Draw().DrawnFrame(), "1");
  h.Click(gauge, 10, 10); /* switch on */
  h.Click(gauge, 90, 10); /* step up to 0.6 */
  CallTrace frame = h.Draw();
  EXPECT_EQ(frame.DrawnFrame(), "0");
  EXPECT_EQ(frame.DrawnText(), "0.6");
  h.Click(gauge, 10, 50); /* switch off */
  h.Click(gauge, 90, 50); /* step down to 0.5 */
  frame = h.Draw();
  EXPECT_EQ(frame.DrawnFrame(), "1");
  EXPECT_EQ(frame.DrawnText(), "0.5");
}

}  // namespace
