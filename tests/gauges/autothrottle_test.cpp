/* autothrottle_test.cpp - the autothrottle gauge's frames and clicks as the
 * host sees them: the draw's gets, picture and four disengage conditions in
 * order, the display value (setting times 1.02, truncated), the quadrants
 * with their switch sequences and sounds, and the integer step arithmetic
 * with its step-up adjustment, down to the double each click sends.
 *
 * Expected values are literals worked out by hand (the products with the
 * single-precision 1.689 are noted beside the cases that depend on them). */
#include <cmath>
#include <limits>
#include <optional>

#include "gauge_test_support.h"

using gauge_host::Gauge;
using namespace gauge_test;

namespace {

// These constants address the host's data, while the expected message lines spell the same tags as
// strings, so a tag changed here must change in the GetReal, GetInt, SetInt and SetReal calls too.
constexpr FourCC kSetting = MakeFourCC("TASC");
constexpr FourCC kEngaged = MakeFourCC("__AT");
constexpr FourCC kAutopilot = MakeFourCC("apOn");
constexpr FourCC kClimb = MakeFourCC("clmb");
constexpr FourCC kSpeed = MakeFourCC("_IAS");
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Base of every suite here. Each test, and each case of a parameterised suite, gets its own
// fixture object and so its own host, starting from a frame that sends five gets and no set. A
// test then changes only the inputs it is about.
class Autothrottle : public SampleTest {
 protected:
  // The last argument becomes the gauge's "mesg" keyword, to which Add appends the 48 counting
  // host bytes. The signature is read as exactly four characters.
  Autothrottle() : SampleTest("autothrottle", "atrv", "at_panel_l.pbg", "getd real TASC") {}
  void SetUp() override {
    SampleTest::SetUp();
    /* A quiet frame: nothing disengages. */
    h.host.data().SetReal(kSetting, 250.0);
    // Starts engaged so that a disengage is visible in the stored value as a change from 1 to 0.
    h.host.data().SetInt(kEngaged, 1);
    h.host.data().SetInt(kAutopilot, 1);
    h.host.data().SetInt(kClimb, 0);
    h.host.data().SetInt(kSpeed, 0);
    // The empty first value is one the host does not write. The second is the query answer the
    // draw tests, and only an answer above zero disengages.
    h.host.SetVehicleQuery(std::nullopt, 0);
  }
};

/* ---- drawing ------------------------------------------------------------------ */

TEST_F(Autothrottle, DrawHandsThePictureOverBeforeItChecksTheConditions) {
  CallTrace frame = h.Draw();
  // The first two sends are the gets the picture needs, the setting and the engaged state. The
  // last three are the gets of the conditions, which come after the blit and the vehicle query. A
  // set sent in this frame would show up as an extra HostSendMessage.
  EXPECT_EQ(frame.Services(),
            (Lines{"HostSendMessage", "HostSendMessage", "HostDrawBitmap", "HostDrawFontText", "HostBlitSurface",
                   "HostGetUserVehicle", "HostVehicleQueryB", "HostSendMessage", "HostSendMessage", "HostSendMessage"}));
  // The lines include the value field, so a get has to leave with its value zero, down to the bit
  // pattern for the real one.
  EXPECT_EQ(Describe(frame.Sent()),
            (Lines{GetReal("TASC"), GetInt("__AT"), GetInt("apOn"), GetInt("clmb"), GetInt("_IAS")}));
  ExpectHostBytesKept(frame);

  // Frame 0 is the engaged picture, and 250 * 1.02 = 255 is the text.
  ExpectPicture(frame, "0", "255");
}

class AutothrottleDisplay : public Autothrottle, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(AutothrottleDisplay, ShowsTheSettingTimesOnePointZeroTwoTruncated) {
  Store(h.host.data(), kSetting, GetParam().answer);
  EXPECT_EQ(h.Draw().DrawnText(), GetParam().expected);
}

// The large values pin how the product becomes an integer: it keeps the low 32 bits of a wider
// result instead of saturating. 3e9 * 1.02 = 3060000000 is above INT32_MAX and appears as
// -1234967296. Not-a-number must come out as 0, which a conversion straight to 32 bits need not
// give.
INSTANTIATE_TEST_SUITE_P(
    Texts, AutothrottleDisplay,
    ::testing::Values(AnswerCase{"v250", Real(250.0), "255"}, AnswerCase{"v70", Real(70.0), "71"},
                      AnswerCase{"v310", Real(310.0), "316"}, AnswerCase{"v311", Real(311.0), "317"},
                      AnswerCase{"zero", Real(0.0), "0"}, AnswerCase{"unanswered", kUnanswered, "0"},
                      AnswerCase{"v49", Real(49.0), "49"},             /* 49.98 */
                      AnswerCase{"v50", Real(50.0), "51"},             /* exactly 51 in double precision */
                      AnswerCase{"v99_9", Real(99.9), "101"},          /* 99.9f * 1.02 = 101.898 */
                      AnswerCase{"below_one", Real(0.98), "0"},        /* 0.9996 */
                      /* Held in single precision: 196.0784314 becomes 196.07843017578125, times 1.02 just under 200. */
                      AnswerCase{"single_precision", Real(196.0784314), "199"},
                      AnswerCase{"negative", Real(-10.0), "-10"},      /* -10.2 toward zero */
                      AnswerCase{"small_negative", Real(-0.5), "0"},   /* -0.51 toward zero */
                      AnswerCase{"low_32_bits", Real(1e10), "1610065408"},   /* 10200000000 - 2 * 2^32 */
                      AnswerCase{"wraps_negative", Real(3e9), "-1234967296"}, /* 3060000000 - 2^32 */
                      AnswerCase{"not_a_number", Real(kNaN), "0"},
                      AnswerCase{"integer_answer", Int(100), "102"}),
    [](const auto& info) { return std::string(info.param.label); });

class AutothrottleFrame : public Autothrottle, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(AutothrottleFrame, DrawsFrameZeroOnlyWhileEngagedAboveZero) {
  Store(h.host.data(), kEngaged, GetParam().answer);
  EXPECT_EQ(h.Draw().DrawnFrame(), GetParam().expected);
}

// The state is read as an integer, so a real answer is truncated before the comparison with zero:
// 0.99 becomes 0 and draws frame 1, while 1.2 becomes 1 and draws frame 0. An unanswered get
// counts as 0.
INSTANTIATE_TEST_SUITE_P(
    States, AutothrottleFrame,
    ::testing::Values(AnswerCase{"one", Int(1), "0"}, AnswerCase{"two", Int(2), "0"}, AnswerCase{"zero", Int(0), "1"},
                      AnswerCase{"minus_one", Int(-1), "1"}, AnswerCase{"smallest", Int(INT32_MIN), "1"},
                      AnswerCase{"real_0_99", Real(0.99), "1"}, AnswerCase{"real_1_2", Real(1.2), "0"},
                      AnswerCase{"unanswered", kUnanswered, "1"}),
    [](const auto& info) { return std::string(info.param.label); });

// One frame's four inputs and the exact messages they lead to. Because afterGets lists gets and
// sets together, it fixes where each set falls and not just how many there are.
struct DisengageCase {
  const char* label;
  int32_t query;
  Answer autopilot, climb, speed;
  Lines afterGets; /* what follows the two gets of the picture */
  friend void PrintTo(const DisengageCase& c, std::ostream* out) { *out << c.label; }
};

class AutothrottleDisengage : public Autothrottle, public ::testing::WithParamInterface<DisengageCase> {};

// The conditions are checked in a fixed order: query above zero, autopilot equal to 0, climb equal
// to 1, speed equal to 1. Each one that holds sends its own set, even when an earlier one has
// already disengaged, and a query above zero also sets "apOn" to 0 first.
TEST_P(AutothrottleDisengage, SendsASetOfEngagedZeroForEachConditionThatHolds) {
  const DisengageCase& c = GetParam();
  h.host.SetVehicleQuery(std::nullopt, c.query);
  Store(h.host.data(), kAutopilot, c.autopilot);
  Store(h.host.data(), kClimb, c.climb);
  Store(h.host.data(), kSpeed, c.speed);
  CallTrace frame = h.Draw();
  Lines expected{GetReal("TASC"), GetInt("__AT")};
  expected.insert(expected.end(), c.afterGets.begin(), c.afterGets.end());
  EXPECT_EQ(Describe(frame.Sent()), expected);
  ExpectHostBytesKept(frame);
  // The five gets go out in every frame, so a sixth line means at least one set. Each case with a
  // set includes kOff, which is why the count alone decides the stored state expected below.
  bool disengaged = expected.size() > 5;
  EXPECT_EQ(h.host.data().Get(kEngaged)->AsInt(), disengaged ? 0 : 1);
}

// A get of an integer also ends in the value 0, so the request code is what tells a get of a tag
// from a set of it to zero.
const std::string kAutopilotGet = GetInt("apOn"), kClimbGet = GetInt("clmb"), kSpeedGet = GetInt("_IAS");
const std::string kOff = SetInt("__AT", 0);

// The integer cases separate "equals" from "at least": autopilot -1 and climb or speed 2 do not
// disengage. The real answers show truncation toward zero before the test, so autopilot 0.7 counts
// as 0 and climb 1.9 counts as 1. An unanswered tag reads as 0, which disengages for the autopilot
// but not for the climb.
INSTANTIATE_TEST_SUITE_P(
    Conditions, AutothrottleDisengage,
    ::testing::Values(
        DisengageCase{"none", 0, Int(1), Int(0), Int(0), {kAutopilotGet, kClimbGet, kSpeedGet}},
        DisengageCase{"negative_query", -1, Int(1), Int(0), Int(0), {kAutopilotGet, kClimbGet, kSpeedGet}},
        /* The "apOn" set reaches the host's data, so the get after it reads 0 and disengages again. */
        DisengageCase{"query_one", 1, Int(1), Int(0), Int(0),
                      {SetInt("apOn", 0), kOff, kAutopilotGet, kOff, kClimbGet, kSpeedGet}},
        DisengageCase{"query_large_autopilot_unanswered", INT32_MAX, kUnanswered, Int(0), Int(0),
                      {SetInt("apOn", 0), kOff, kAutopilotGet, kOff, kClimbGet, kSpeedGet}},
        DisengageCase{"autopilot_off", 0, Int(0), Int(0), Int(0), {kAutopilotGet, kOff, kClimbGet, kSpeedGet}},
        DisengageCase{"autopilot_unanswered", 0, kUnanswered, Int(0), Int(0),
                      {kAutopilotGet, kOff, kClimbGet, kSpeedGet}},
        DisengageCase{"autopilot_two", 0, Int(2), Int(0), Int(0), {kAutopilotGet, kClimbGet, kSpeedGet}},
        DisengageCase{"autopilot_minus_one", 0, Int(-1), Int(0), Int(0), {kAutopilotGet, kClimbGet, kSpeedGet}},
        DisengageCase{"autopilot_real_below_one", 0, Real(0.7), Int(0), Int(0),
                      {kAutopilotGet, kOff, kClimbGet, kSpeedGet}},
        DisengageCase{"climb_one", 0, Int(1), Int(1), Int(0), {kAutopilotGet, kClimbGet, kOff, kSpeedGet}},
        DisengageCase{"climb_two", 0, Int(1), Int(2), Int(0), {kAutopilotGet, kClimbGet, kSpeedGet}},
        DisengageCase{"climb_real_1_9", 0, Int(1), Real(1.9), Int(0), {kAutopilotGet, kClimbGet, kOff, kSpeedGet}},
        DisengageCase{"climb_unanswered", 0, Int(1), kUnanswered, Int(0), {kAutopilotGet, kClimbGet, kSpeedGet}},
        DisengageCase{"speed_one", 0, Int(1), Int(0), Int(1), {kAutopilotGet, kClimbGet, kSpeedGet, kOff}},
        DisengageCase{"speed_two", 0, Int(1), Int(0), Int(2), {kAutopilotGet, kClimbGet, kSpeedGet}},
        DisengageCase{"speed_real_minus_one", 0, Int(1), Int(0), Real(-1.0), {kAutopilotGet, kClimbGet, kSpeedGet}},
        /* Every condition at once: five gets and five sets, the most a frame sends. */
        DisengageCase{"all", 1, Int(0), Int(1), Int(1),
                      {SetInt("apOn", 0), kOff, kAutopilotGet, kOff, kClimbGet, kOff, kSpeedGet, kOff}}),
    [](const auto& info) { return std::string(info.param.label); });

// The picture is drawn from the state read at the start of the frame. The first draw reads 1,
// shows frame 0 and only then sends the set of zero, which the second draw reads back.
TEST_F(Autothrottle, ADisengagedStateShowsFromTheNextFrame) {
  h.host.data().SetInt(kAutopilot, 0);
  EXPECT_EQ(h.Draw().DrawnFrame(), "0");
  EXPECT_EQ(h.Draw().DrawnFrame(), "1");
}

TEST_F(Autothrottle, QueryValueKeepsWhatTheHostLastWrote) {
  h.host.SetVehicleQuery(std::nullopt, 3);
  // Five gets and three sets: "apOn" to 0, then "__AT" to 0 once for the query and once for the
  // autopilot that now reads 0.
  EXPECT_EQ(h.Draw().Sent().size(), 8u);
  // The frame before left the autopilot at 0. With it back at 1, only a held query value can add
  // sets, so a value that was not kept would give five messages here instead of eight.
  h.host.data().SetInt(kAutopilot, 1);
  h.host.SetVehicleQuery(std::nullopt, std::nullopt);
  EXPECT_EQ(h.Draw().Sent().size(), 8u) << "3 is still held from the frame before";
}

TEST_F(Autothrottle, QueryValueIsZeroBeforeTheHostWritesIt) {
  /* This fixture's host loaded the plug-in afresh. */
  h.host.SetVehicleQuery(std::nullopt, std::nullopt);
  // Five messages are the gets alone; a starting value above zero would bring the count to eight.
  EXPECT_EQ(h.Draw().Sent().size(), 5u);
}

/* ---- clicks ------------------------------------------------------------------- */

/* What a click does with a host setting of 100 and the defaults. */
Lines ExpectedClick(Action action) {
  // All four actions begin with this get, including the two switch actions, whose later messages
  // do not use the setting.
  const std::string get = "message " + GetReal("TASC");
  const std::string off = "message " + SetInt("__AT", 0);
  switch (action) {
    case Action::kStepDown: return {get, "sound switchdn.wav", "message " + SetReal("TASC", 99.0)};
    case Action::kSwitchOff: return {get, off, "sound switchdn.wav", off};
    /* 101 * 1.689 = 170.589 is more than 170.5: one more. */
    case Action::kStepUp: return {get, "sound switchup.wav", "message " + SetReal("TASC", 102.0)};
    // The order is part of the expectation: both clearing sets and "tMod" go out before the sound,
    // and "__AT" is set to 1 last. "apOn" is not touched.
    case Action::kSwitchOn:
      return {get,
              "message " + SetInt("_IAS", 0),
              "message " + SetInt("clmb", 0),
              "message " + SetInt("tMod", 1),
              "sound switchup.wav",
              "message " + SetInt("__AT", 1)};
  }
  return {};
}

class AutothrottleQuadrant : public Autothrottle, public ::testing::WithParamInterface<QuadrantCase> {};

// The click goes to a second gauge of the case's own size, added beside the fixture's 100 x 60
// one. QuadrantClick also checks the result, the host bytes and that each sound was found.
TEST_P(AutothrottleQuadrant, ActsByTheQuadrantOfTheClick) {
  EXPECT_EQ(QuadrantClick(GetParam(), kSetting, Real(100.0)).MessagesAndSounds(), ExpectedClick(GetParam().action));
}

INSTANTIATE_TEST_SUITE_P(Positions, AutothrottleQuadrant, ::testing::ValuesIn(QuadrantCases()),
                         [](const auto& info) { return std::string(info.param.label); });

class AutothrottleStep : public Autothrottle, public ::testing::WithParamInterface<StepCase> {};

// Comparing the whole exchange shows that a step sends one get and one set, and the bit pattern in
// the line makes the sent double match exactly.
TEST_P(AutothrottleStep, RoundsStepsClampsAndSendsAReal) {
  EXPECT_EQ(Describe(StepClick(GetParam(), kSetting).Sent()), (Lines{GetReal("TASC"), SetReal("TASC", GetParam().sent)}));
}

// With the default maximum of 310, the setting 499 would be clamped before the adjustment and
// could not reach the exact half at 500.
const std::vector<std::pair<const char*, const char*>> kHighMaximum = {{"maxS", "1000"}};
// Shows that the adjustment adds one, not another step: 100 + 10 = 110, then 111.
const std::vector<std::pair<const char*, const char*>> kCoarse = {{"maxS", "1000"}, {"minS", "0"}, {"step", "10"}};
// 0 - 7 = -7 is raised to -3, while 10 - 7 = 3 is left as it is.
const std::vector<std::pair<const char*, const char*>> kNegativeMinimum = {{"minS", "-3"}, {"step", "7"}};

// A step up rounds the setting, adds the step, clamps to the minimum and maximum, then adds one if
// the value times 1.689 has a fraction above one half. From 69.5: 70, 71, product 119.919, sent as
// 72. The adjustment follows the clamp, so 311 can be sent with a maximum of 310. A step down
// rounds, subtracts and applies only the minimum: 70.4 becomes 70, then 69, then 70.
INSTANTIATE_TEST_SUITE_P(
    Values, AutothrottleStep,
    ::testing::Values(
        StepCase{"up_from_70", {}, Real(70.0), true, 72.0},      /* 71 * 1.689 = 119.919 */
        StepCase{"up_from_72", {}, Real(72.0), true, 73.0},      /* 73 * 1.689 = 123.297 */
        StepCase{"up_from_73", {}, Real(73.0), true, 75.0},      /* 74 * 1.689 = 124.986 */
        StepCase{"up_from_308", {}, Real(308.0), true, 310.0},   /* 309 * 1.689 = 521.901 */
        StepCase{"up_from_309", {}, Real(309.0), true, 311.0},   /* 310 * 1.689 = 523.59: past the maximum */
        StepCase{"up_at_maximum", {}, Real(310.0), true, 311.0},
        StepCase{"up_far_above", {}, Real(1000.0), true, 311.0},
        StepCase{"up_below_minimum", {}, Real(10.0), true, 70.0}, /* 70 * 1.689 = 118.23 */
        StepCase{"up_unanswered", {}, kUnanswered, true, 70.0},
        StepCase{"up_rounds_half_up", {}, Real(69.5), true, 72.0},
        StepCase{"up_exact_half", kHighMaximum, Real(499.0), true, 500.0}, /* 500 * 1.689 is 844.5 in single */
        StepCase{"up_coarse", kCoarse, Real(100.0), true, 111.0},          /* 110 * 1.689 = 185.79 */
        StepCase{"up_integer_answer", {}, Int(72), true, 73.0},
        StepCase{"down_to_minimum", {}, Real(70.4), false, 70.0},
        StepCase{"down_rounded_first", {}, Real(75.5), false, 75.0},
        /* The double just below 75.5 rounds to 75: the click does not go through single precision. */
        StepCase{"down_double_exact", {}, Real(std::nextafter(75.5, 0.0)), false, 74.0},
        StepCase{"down_no_upper_clamp", {}, Real(400.0), false, 399.0},
        StepCase{"down_unanswered", {}, kUnanswered, false, 70.0},
        StepCase{"down_negative", {}, Real(-5.0), false, 70.0},
        StepCase{"down_integer_answer", {}, Int(100), false, 99.0},
        StepCase{"down_clamped_negative", kNegativeMinimum, Real(0.0), false, -3.0},
        StepCase{"down_by_seven", kNegativeMinimum, Real(10.0), false, 3.0}),
    [](const auto& info) { return std::string(info.param.label); });

// The click at (10, 10) is in the upper left quadrant. The autopilot keeps the 1 from SetUp, which
// matters because switching on does not set it and a 0 there would disengage in the next frame.
TEST_F(Autothrottle, SwitchOnClearsTheConditionsSoTheNextFrameStaysEngaged) {
  h.host.data().SetInt(kEngaged, 0);
  h.host.data().SetInt(kClimb, 1);
  h.host.data().SetInt(kSpeed, 1);
  h.Click(gauge, 10, 10);
  EXPECT_EQ(h.host.data().Get(MakeFourCC("tMod"))->AsInt(), 1);
  CallTrace frame = h.Draw();
  EXPECT_EQ(frame.DrawnFrame(), "0");
  EXPECT_EQ(frame.Sent().size(), 5u) << "no condition holds any more";
}

}  // namespace
