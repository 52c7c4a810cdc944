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

// The setting is held by the host with its sign reversed: a stored -0.3 is shown as 0.3, and a
// step up makes the stored value more negative.
constexpr FourCC kSetting = MakeFourCC("AB_C");
constexpr FourCC kSwitch = MakeFourCC("swAB");
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr float kInfinity = std::numeric_limits<float>::infinity();

// GoogleTest builds a new fixture object for each test and each parameter, so a setting, switch or
// query stored by one case does not carry over into the next.
class Autobrake : public SampleTest {
 protected:
  Autobrake() : SampleTest("autobrake", "absw", "ab_panel_l.pbg", "setd real AB_C") {}
};

/* ---- drawing ------------------------------------------------------------------ */

TEST_F(Autobrake, DrawGetsTheSettingAndSwitchThenDrawsAndBlits) {
  h.host.data().SetReal(kSetting, -0.3);
  h.host.data().SetInt(kSwitch, 1);
  // 45 is above the release threshold of 30, so this frame sends the two gets and no set. Other
  // tests use the same value to keep the release out of the way.
  h.host.SetVehicleQuery(45.0f, std::nullopt);
  CallTrace frame = h.Draw();
  // The first two sends are the gets, setting before switch. The bitmap is drawn before the
  // vehicle is queried, and the text after it.
  EXPECT_EQ(frame.Services(), (Lines{"HostSendMessage", "HostSendMessage", "HostDrawBitmap", "HostGetUserVehicle",
                                     "HostVehicleQueryA", "HostDrawFontText", "HostBlitSurface"}));
  EXPECT_EQ(Describe(frame.Sent()), (Lines{GetReal("AB_C"), GetInt("swAB")}));
  ExpectHostBytesKept(frame);

  ExpectPicture(frame, "0", "0.3");
}

class AutobrakeDisplay : public Autobrake, public ::testing::WithParamInterface<AnswerCase> {};

// The answer is stored as the host would hold it, real, integer or missing, and the drawn text is
// compared whole, sign included.
TEST_P(AutobrakeDisplay, ShowsTheNegatedSettingWithOneDecimal) {
  Store(h.host.data(), kSetting, GetParam().answer);
  h.host.SetVehicleQuery(45.0f, std::nullopt);
  EXPECT_EQ(h.Draw().DrawnText(), GetParam().expected);
}

// Ties round away from zero: 0.25 is exact in binary, so it gives 0.3 or -0.3. The rounding sees
// the single-precision value, which is why 123.45 ends in .4. A small non-zero value keeps its
// minus, so a stored 0.04 shows as -0.0, while an exact zero of either sign shows as 0.0. A
// missing answer reads as zero.
INSTANTIATE_TEST_SUITE_P(
    Texts, AutobrakeDisplay,
    ::testing::Values(AnswerCase{"minus_0_3", Real(-0.3), "0.3"}, AnswerCase{"minus_1", Real(-1.0), "1.0"},
                      AnswerCase{"plus_0_5", Real(0.5), "-0.5"}, AnswerCase{"minus_0_05", Real(-0.05), "0.1"},
                      AnswerCase{"zero", Real(0.0), "0.0"}, AnswerCase{"negative_zero", Real(-0.0), "0.0"},
                      AnswerCase{"half_up", Real(-0.25), "0.3"}, AnswerCase{"half_down", Real(0.25), "-0.3"},
                      /* Held in single precision: 0.15f is 0.150000006, 123.45f is 123.449997. */
                      AnswerCase{"single_0_15", Real(-0.15), "0.2"},
                      AnswerCase{"single_123_45", Real(-123.45), "123.4"},
                      AnswerCase{"small_negative", Real(0.04), "-0.0"},
                      AnswerCase{"integer_answer", Int(-2), "2.0"}, AnswerCase{"negative_integer", Int(3), "-3.0"},
                      AnswerCase{"unanswered", kUnanswered, "0.0"}),
    [](const auto& info) { return std::string(info.param.label); });

class AutobrakeFrame : public Autobrake, public ::testing::WithParamInterface<AnswerCase> {};

// Frame 0 is the picture for a switch that is on, frame 1 for one that is off; a negative switch
// counts as off.
TEST_P(AutobrakeFrame, DrawsFrameZeroOnlyWhileTheSwitchIsAboveZero) {
  h.host.data().SetReal(kSetting, -0.3);
  Store(h.host.data(), kSwitch, GetParam().answer);
  h.host.SetVehicleQuery(45.0f, std::nullopt);
  EXPECT_EQ(h.Draw().DrawnFrame(), GetParam().expected);
}

// Real answers are cut toward zero before the test against zero: 0.9 becomes 0 and draws frame 1,
// 1.5 becomes 1 and draws frame 0. A missing answer draws frame 1 like a zero.
INSTANTIATE_TEST_SUITE_P(
    States, AutobrakeFrame,
    ::testing::Values(AnswerCase{"one", Int(1), "0"}, AnswerCase{"two", Int(2), "0"}, AnswerCase{"zero", Int(0), "1"},
                      AnswerCase{"minus_one", Int(-1), "1"}, AnswerCase{"largest", Int(INT32_MAX), "0"},
                      AnswerCase{"smallest", Int(INT32_MIN), "1"}, AnswerCase{"real_0_9", Real(0.9), "1"},
                      AnswerCase{"real_1_5", Real(1.5), "0"}, AnswerCase{"real_minus", Real(-0.5), "1"},
                      AnswerCase{"unanswered", kUnanswered, "1"}),
    [](const auto& info) { return std::string(info.param.label); });

// One value written by the vehicle query, and whether the draw must then set the switch to 0.
struct ReleaseCase {
  const char* label;
  float query;
  bool releases;
  // GoogleTest finds PrintTo by argument lookup and prints the label when a case fails, instead of
  // the bytes of the struct.
  friend void PrintTo(const ReleaseCase& c, std::ostream* out) { *out << c.label; }
};

class AutobrakeRelease : public Autobrake, public ::testing::WithParamInterface<ReleaseCase> {};

TEST_P(AutobrakeRelease, SetsTheSwitchOffUnlessTheQueryIsAtLeastThirty) {
  h.host.data().SetReal(kSetting, -0.3);
  h.host.data().SetInt(kSwitch, 1);
  h.host.SetVehicleQuery(GetParam().query, std::nullopt);
  CallTrace frame = h.Draw();
  // The two gets are sent whatever the query says; a release adds one set after them, so the
  // comparison also fails on an extra or misplaced message.
  Lines expected{GetReal("AB_C"), GetInt("swAB")};
  if (GetParam().releases) expected.push_back(SetInt("swAB", 0));
  EXPECT_EQ(Describe(frame.Sent()), expected);
  ExpectHostBytesKept(frame);
  // Looks at what the host holds afterwards, so the set must have taken effect as well as been
  // sent.
  EXPECT_EQ(h.host.data().Get(kSwitch)->AsInt(), GetParam().releases ? 0 : 1);
}

// The nextafter cases are the floats directly beside 30, which pin the limit to exactly 30 with 30
// itself included. Not-a-number releases because it is not at least 30; rewriting the condition as
// "below 30" would change that case, since every ordered comparison with it is false.
INSTANTIATE_TEST_SUITE_P(
    Queries, AutobrakeRelease,
    ::testing::Values(ReleaseCase{"zero", 0.0f, true}, ReleaseCase{"just_below", 29.99f, true},
                      ReleaseCase{"one_ulp_below", std::nextafter(30.0f, 0.0f), true}, ReleaseCase{"thirty", 30.0f, false},
                      ReleaseCase{"one_ulp_above", std::nextafter(30.0f, 100.0f), false}, ReleaseCase{"huge", 1e30f, false},
                      ReleaseCase{"infinite", kInfinity, false}, ReleaseCase{"minus_infinite", -kInfinity, true},
                      ReleaseCase{"minus_thirty", -30.0f, true},
                      ReleaseCase{"not_a_number", std::numeric_limits<float>::quiet_NaN(), true}),
    [](const auto& info) { return std::string(info.param.label); });

// The switch is read before the release, so the frame that releases still draws bitmap frame 0.
// The next draw gets the 0 just stored and shows frame 1.
TEST_F(Autobrake, ReleaseComesBetweenBitmapAndTextAndShowsFromTheNextFrame) {
  h.host.data().SetReal(kSetting, -0.5);
  h.host.data().SetInt(kSwitch, 1);
  h.host.SetVehicleQuery(10.0f, std::nullopt);
  CallTrace first = h.Draw();
  // The third HostSendMessage, after the vehicle query, is the release.
  EXPECT_EQ(first.Services(), (Lines{"HostSendMessage", "HostSendMessage", "HostDrawBitmap", "HostGetUserVehicle",
                                     "HostVehicleQueryA", "HostSendMessage", "HostDrawFontText", "HostBlitSurface"}));
  EXPECT_EQ(first.DrawnFrame(), "0");
  EXPECT_EQ(first.DrawnText(), "0.5");
  EXPECT_EQ(h.Draw().DrawnFrame(), "1");
}

TEST_F(Autobrake, QueryValueStartsAtZeroAndKeepsWhatTheHostLastWrote) {
  /* This fixture's host loaded the plug-in afresh: nothing has written the query yet. */
  h.host.data().SetInt(kSwitch, 1);
  // Three messages are the two gets and the release; two, as in the draws below, mean no release.
  EXPECT_EQ(h.Draw().Sent().size(), 3u) << "an unwritten query reads as zero and releases";
  h.host.SetVehicleQuery(45.0f, std::nullopt);
  EXPECT_EQ(h.Draw().Sent().size(), 2u);
  h.host.SetVehicleQuery(std::nullopt, std::nullopt);
  EXPECT_EQ(h.Draw().Sent().size(), 2u) << "45 is still held from the frame before";
}

/* ---- clicks ------------------------------------------------------------------- */

/* What a click does with a host setting of -0.5 and the defaults. */
Lines ExpectedClick(Action action) {
  const std::string get = "message " + GetReal("AB_C");
  switch (action) {
    case Action::kStepDown:
      // The bits are a float widened to double, so the low 29 are zero: 0.5f - 0.1f gives 0.4f,
      // sent as 0xBFD99999A0000000. Arithmetic done in double would send -0.4 as
      // 0xBFD999999999999A and fail here.
      return {get, "sound switchdn.wav", "message " + SetRealBits("AB_C", 0xBFD99999A0000000ull)}; /* -(0.4f) */
    case Action::kSwitchOff: return {get, "sound switchdn.wav", "message " + SetInt("swAB", 0)};
    case Action::kStepUp:
      return {get, "sound switchup.wav", "message " + SetRealBits("AB_C", 0xBFE3333340000000ull)}; /* -(0.6f) */
    case Action::kSwitchOn: return {get, "sound switchup.wav", "message " + SetInt("swAB", 1)};
  }
  // Reached only when the action is none of the four above; no message or sound is expected then.
  return {};
}

class AutobrakeQuadrant : public Autobrake, public ::testing::WithParamInterface<QuadrantCase> {};

// The setting starts at -0.5, away from both limits, so a step in either direction changes it by a
// full step and no clamp hides a wrong direction.
TEST_P(AutobrakeQuadrant, ActsByTheQuadrantOfTheClick) {
  EXPECT_EQ(QuadrantClick(GetParam(), kSetting, Real(-0.5)).MessagesAndSounds(), ExpectedClick(GetParam().action));
}

INSTANTIATE_TEST_SUITE_P(Positions, AutobrakeQuadrant, ::testing::ValuesIn(QuadrantCases()),
                         [](const auto& info) { return std::string(info.param.label); });

class AutobrakeStep : public Autobrake, public ::testing::WithParamInterface<StepCase> {};

// Expects exactly two messages, the get and then the set. The case gives the limits, the host's
// answer, the direction (true is up) and the double sent.
TEST_P(AutobrakeStep, SendsTheNegatedSinglePrecisionResult) {
  EXPECT_EQ(Describe(StepClick(GetParam(), kSetting).Sent()), (Lines{GetReal("AB_C"), SetReal("AB_C", GetParam().sent)}));
}

// These three values are exact in binary, so clamped results have no rounding in them. An empty
// list in a case leaves the defaults, which the cases show as maximum 1.0, minimum 0.1 and step
// 0.1.
const std::vector<std::pair<const char*, const char*>> kWideLimits = {{"maxG", "2.5"}, {"minG", "-1"}, {"step", "0.25"}};

// A step up is clamped at the maximum only and a step down at the minimum only, so a value already
// outside the other limit stays outside: 2.0 down gives 1.9. Limits apply before the sign is
// reversed: a stored 0.9 is held as -0.9, less 0.25 is -1.15, clamped to -1 and sent as +1. A
// missing answer starts from 0, so up sends -0.1f, and down falls below the minimum and sends
// -0.1f too. Down from not-a-number also ends at the minimum.
INSTANTIATE_TEST_SUITE_P(
    Values, AutobrakeStep,
    ::testing::Values(
        StepCase{"up_from_0_3", {}, Real(-0.3), true, FromBits(0xBFD99999A0000000ull)},      /* -(0.4f) */
        StepCase{"up_from_0_9", {}, Real(-0.9), true, FromBits(0xBFF0000000000000ull)},      /* 0.9f + 0.1f is 1.0f */
        StepCase{"up_at_maximum", {}, Real(-1.0), true, FromBits(0xBFF0000000000000ull)},
        StepCase{"up_above_maximum", {}, Real(-2.0), true, FromBits(0xBFF0000000000000ull)},
        StepCase{"up_below_minimum", {}, Real(-0.05), true, FromBits(0xBFC3333340000000ull)}, /* -(0.15f): no lower clamp */
        StepCase{"up_from_negative", {}, Real(0.2), true, FromBits(0x3FB99999A0000000ull)},   /* -0.2 + 0.1 sends +0.1f */
        StepCase{"up_unanswered", {}, kUnanswered, true, FromBits(0xBFB99999A0000000ull)},     /* -(step) */
        StepCase{"up_integer_answer", {}, Int(-1), true, FromBits(0xBFF0000000000000ull)},
        StepCase{"down_to_minimum", {}, Real(-0.1), false, FromBits(0xBFB99999A0000000ull)},
        StepCase{"down_above_maximum", {}, Real(-2.0), false, FromBits(0xBFFE666660000000ull)}, /* -(1.9f): no upper clamp */
        StepCase{"down_from_0_5", {}, Real(-0.5), false, FromBits(0xBFD99999A0000000ull)},
        StepCase{"down_from_0_35", {}, Real(-0.35), false, FromBits(0xBFD0000000000000ull)},   /* 0.35f - 0.1f is 0.25 */
        StepCase{"down_from_1", {}, Real(-1.0), false, FromBits(0xBFECCCCCC0000000ull)},       /* -(0.9f) */
        StepCase{"down_unanswered", {}, kUnanswered, false, FromBits(0xBFB99999A0000000ull)},
        StepCase{"down_not_a_number", {}, Real(kNaN), false, FromBits(0xBFB99999A0000000ull)},
        StepCase{"down_integer_answer", {}, Int(-1), false, FromBits(0xBFECCCCCC0000000ull)},
        StepCase{"wide_up_clamped", kWideLimits, Real(-2.4), true, FromBits(0xC004000000000000ull)}, /* -2.5 */
        StepCase{"wide_down_clamped", kWideLimits, Real(0.9), false, FromBits(0x3FF0000000000000ull)}, /* min -1 sends +1 */
        StepCase{"wide_down", kWideLimits, Real(-0.3), false, FromBits(0xBFA9999A00000000ull)}),    /* -(0.3f - 0.25f) */
    [](const auto& info) { return std::string(info.param.label); });

// Unlike a step down, a step up lets not-a-number through the clamp. It compares unequal even to
// itself, so the result is tested with isnan.
TEST_F(Autobrake, StepUpFromNotANumberSendsNotANumber) {
  h.host.data().SetReal(kSetting, kNaN);
  CallTrace click = h.Click(gauge, 75, 10);
  // Stops the test here if the set is missing, because the lines below index the second message.
  ASSERT_EQ(click.Sent().size(), 2u);
  EXPECT_EQ(click.Sent()[1].dataType, kDataTypeReal);
  EXPECT_TRUE(std::isnan(click.Sent()[1].realData));
}

// Each value sent is stored by the host and is the answer to the next click's get, so rounding
// builds up: the sixth step holds 0.70000005, not the nearest float to 0.7. The last sum would
// round to 1.00000012 and is clamped to 1.0.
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
    // Compares bits, so a stored value that was rounded or changed on the way is caught even where
    // it would print the same.
    EXPECT_EQ(DoubleBits(h.host.data().Get(kSetting)->realValue), DoubleBits(value));
  }
}

// Clicks change what the host stores, and the gauge picks it up through its gets at the next draw.
// The query stays at 45 so that no draw switches off what a click switched on.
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
