/* testing_api_test.cpp - the C++ test API (gauge/testing.h) as a gauge
 * author's test uses it, against the built sample plug-ins and the engine
 * tests' fault plug-in, through the real worker program: the messages and
 * tags of a frame, what a click changes by the sample's own logic, golden
 * pictures compared within tolerances and rewritten by GAUGE_UPDATE_GOLDENS
 * as `gauge-host run` rewrites them, and a crash inside the plug-in that
 * comes back as a failed result carrying the verdict. */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "../host_app/process.h"
#include "gauge/testing.h"
#include "gauge/testing_gtest.h"
#include "testing/pictures.h"

namespace fs = std::filesystem;
using gauge::testing::GaugeSpec;
using gauge::testing::Message;
using gauge::testing::Panel;
using gauge::testing::Passed;
using gauge::testing::Result;
using gauge::testing::TagIs;
using gauge::testing::Value;
using ::testing::HasSubstr;

namespace {

// Runs sample plug-ins on panels through the test API and checks the messages, tags, sounds,
// pictures and failed results that come back. BrakePanel supplies the usual starting state, and a
// test runs a frame before it clicks or compares a golden, since both work on what has been drawn.
// The Goldens fixture adds a folder for each test. Environment variables are shared by the whole
// process, so a test that sets one resets it before its next assertion, which might leave the test
// early.
const std::string kAutobrake = std::string(GAUGE_TEST_PLUGIN_DIR "/autobrake") + GAUGE_TEST_PLUGIN_SUFFIX;
const std::string kFault = std::string(TESTING_FAULT_PLUGIN_DIR "/engine_fault") + GAUGE_TEST_PLUGIN_SUFFIX;

/* A gauge spec field by field, as a test author writes one. */
GaugeSpec Spec(const std::string& plugin, const char* signature, const char* name, int width, int height,
               std::vector<std::string> keywords) {
  GaugeSpec spec;
  spec.plugin = plugin;
  spec.signature = signature;
  spec.name = name;
  spec.width = width;
  spec.height = height;
  spec.keywords = std::move(keywords);
  return spec;
}

/* The auto-brake gauge alone, 100 x 40 at (10, 20), as the demo panel places it. */
GaugeSpec Brake() {
  // The click tests rely on these numbers: a step of 0.1 takes the shown 0.3 to 0.4 or 0.2, both
  // inside the limits 0.1 and 1.0. The last line makes the gauge's message a get of AB_C.
  GaugeSpec spec = Spec(kAutobrake, "absw", "brake", 100, 40, {"maxG 1.0", "minG 0.1", "step 0.1", "mesg getd real AB_C"});
  spec.x = 10;
  spec.y = 20;
  return spec;
}

/* A panel of the brake, its setting shown as 0.3 and its switch on, held on
 * by a vehicle query above the release threshold. */
Panel BrakePanel() {
  Panel panel;
  panel.Size(120, 70, 0x202020).AddGauge(Brake());
  // AB_C holds the setting negated, so -0.3 is shown as 0.3. A test that needs another state
  // overrides these values on the panel it gets back.
  panel.SetReal("AB_C", -0.3).SetInt("swAB", 1).QueryA(45.0f);
  return panel;
}

// Turns messages into text so that one comparison covers a whole frame, including the order of its
// messages, and a mismatch prints readably.
std::vector<std::string> Describe(const std::vector<Message>& messages) {
  std::vector<std::string> lines;
  for (const Message& message : messages) lines.push_back(ToString(message));
  return lines;
}

/* A scratch folder for goldens, removed afterwards; GAUGE_UPDATE_GOLDENS unset. */
class Goldens : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id and the test's name keep programs and tests that run at the same time out of
    // each other's folders.
    dir_ = fs::temp_directory_path() /
           ("testing-api-" + std::to_string(CurrentProcessId()) + "-" + test->test_suite_name() + "-" + test->name());
    // A folder left by an earlier process with the same id would otherwise bring old goldens into
    // a test that expects none.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    SetEnvironment("GAUGE_UPDATE_GOLDENS", "");
  }
  void TearDown() override {
    SetEnvironment("GAUGE_UPDATE_GOLDENS", "");
    // The overload with an error code does not throw, so a file that cannot be removed does not
    // fail a test that has passed.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  static gauge_host::Picture Read(const std::string& path) {
    const std::string text = ReadText(path);
    gauge_host::Picture picture;
    std::string error;
    // EXPECT rather than ASSERT, because a fatal assertion can only return from a function without
    // a result. After a decoding error the caller therefore still gets a picture, though the test
    // is marked as failed.
    EXPECT_TRUE(gauge_testing::DecodePng(std::vector<uint8_t>(text.begin(), text.end()), &picture, &error)) << error;
    return picture;
  }
  static void Write(const std::string& path, const gauge_host::Picture& picture) {
    std::vector<uint8_t> png;
    // A failure here ends only Write; the calling test goes on, with its failure recorded.
    ASSERT_TRUE(gauge_testing::EncodePng(picture, &png));
    // Binary mode keeps Windows from altering newline bytes in the PNG. The stream is a temporary,
    // closed at the end of this statement, so the file is complete before anything reads it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), std::streamsize(png.size()));
  }
  // Copies the API's picture into the host's type, which EncodePng takes.
  static gauge_host::Picture Of(const gauge::testing::Picture& picture) {
    return {picture.width, picture.height, picture.pixels};
  }

  fs::path dir_;
};

/* ---- frames, messages, tags ------------------------------------------------ */

/* A golden whose chunk says it holds more than the file has is refused with
 * where, before the decoder reserves what the chunk claims (a 1 GB chunk
 * made it ask for 2 GB); one cut inside a chunk header, or with no end
 * chunk, likewise. A whole picture still reads. */
TEST(TestingApi, AGoldenWhoseChunksRunPastItsEndIsRefusedWithWhere) {
  std::vector<uint8_t> png;
  ASSERT_TRUE(gauge_testing::EncodePng({3, 2, {1, 2, 3, 4, 5, 6}}, &png));
  gauge_host::Picture picture;
  std::string error;
  ASSERT_TRUE(gauge_testing::DecodePng(png, &picture, &error)) << error;
  EXPECT_EQ(picture.pixels, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6}));
  /* The first chunk after the header (IHDR is 8 + 25 bytes) said to be 1 GB. */
  std::vector<uint8_t> huge = png;
  huge[33] = 0x40, huge[34] = huge[35] = huge[36] = 0;
  std::vector<uint8_t> cut(png.begin(), png.begin() + 37);
  std::vector<uint8_t> endless(png.begin(), png.end() - 12);
  const struct {
    const char* what;
    const std::vector<uint8_t>* bytes;
    const char* error;
  } cases[] = {{"a chunk of 1 GB", &huge, "a chunk of the PNG at byte 33 says it holds 1073741824 bytes, more than the file has left"},
               {"cut in a chunk header", &cut, "the PNG ends inside a chunk's header, at byte 33"},
               {"no end chunk", &endless, "the PNG ends inside a chunk's header, at byte"}};
  for (const auto& c : cases) {
    error.clear();
    EXPECT_FALSE(gauge_testing::DecodePng(*c.bytes, &picture, &error)) << c.what;
    EXPECT_THAT(error, testing::HasSubstr(c.error)) << c.what;
  }
}

TEST(TestingApi, AFrameSendsTheGetsAndTheTagsReadBack) {
  Panel panel = BrakePanel();
  ASSERT_TRUE(Passed(panel.Frame()));
  EXPECT_EQ(panel.frame(), 1);
  // The long number is the double nearest to -0.3 written with 17 digits. The vector also fixes
  // the order: the setting is asked for first, then the switch.
  EXPECT_EQ(Describe(panel.MessagesOfFrame(1)),
            (std::vector<std::string>{"frame 1 brake DrawGauge: getd AB_C real -0.29999999999999999",
                                      "frame 1 brake DrawGauge: getd swAB int 1"}));
  EXPECT_TRUE(TagIs(panel, "swAB", Value::Int(1)));
  EXPECT_TRUE(TagIs(panel, "AB_C", Value::Real(-0.3)));
  EXPECT_FALSE(panel.Tag("NONE").has_value());
  EXPECT_EQ(panel.PanelPicture().width, 120u);
  ASSERT_NE(panel.GaugePicture("brake"), nullptr);
  EXPECT_EQ(panel.GaugePicture("brake")->height, 40u);
  EXPECT_EQ(panel.GaugePicture("none"), nullptr);

  /* Below the threshold the draw releases the switch: a set, and the tag follows. */
  panel.QueryA(10.0f);
  ASSERT_TRUE(Passed(panel.Frame()));
  const std::vector<Message> second = panel.MessagesOfFrame(2);
  // The two gets of an ordinary draw come first, then the set that releases the switch. ASSERT
  // guards the index 2 below.
  ASSERT_EQ(second.size(), 3u);
  EXPECT_EQ(ToString(second[2]), "frame 2 brake DrawGauge: setd swAB int 0");
  EXPECT_TRUE(TagIs(panel, "swAB", Value::Int(0)));
  // Messages spans both frames: 2 from the first and 3 from the second.
  EXPECT_EQ(panel.Messages().size(), 5u);
  ASSERT_TRUE(Passed(panel.Shutdown()));
  for (const gauge::testing::Report& report : panel.Reports()) EXPECT_NE(report.severity, "error") << report.text;
}

TEST(TestingApi, APanelTextLoadsAsTheBuilderDoes) {
  Panel panel;
  // The text gives the same size, background, place and name as BrakePanel, but leaves out the
  // limit and step keywords, which drawing does not need here.
  panel.Text("panel 120 70 background #202020\n"
             "gauge \"" + kAutobrake + "\" signature absw at 10 20 size 100 40 name brake\n"
             "  mesg getd real AB_C\n"
             "end\n");
  // Values can be set on top of a panel text. The query of 45 keeps the switch on through all the
  // frames.
  panel.SetInt("swAB", 1).QueryA(45.0f);
  ASSERT_TRUE(Passed(panel.Frame(3)));
  EXPECT_EQ(panel.frame(), 3);
  // Only the two gets: a release of the switch would add a set as a third message.
  EXPECT_EQ(panel.MessagesOfFrame(3).size(), 2u);
  EXPECT_TRUE(TagIs(panel, "swAB", Value::Int(1)));
}

TEST(TestingApi, WhatCannotLoadIsAFailedResultNamingIt) {
  // Each case prepares a fresh panel through make, and says is the part of the failure text that
  // names the culprit.
  struct Case {
    const char* what;
    std::function<void(Panel*)> make;
    const char* says;
  } cases[] = {
      {"no such library",
       [](Panel* p) {
         GaugeSpec spec = Brake();
         spec.plugin = "/nowhere/none.so";
         p->Size(120, 70).AddGauge(spec);
       },
       "/nowhere/none.so: no such plug-in"},
      {"a tag of five characters", [](Panel* p) { p->Size(120, 70).AddGauge(Brake()).SetInt("SWITCH", 1); },
       "the tag \"SWITCH\" is not four characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Panel panel;
    c.make(&panel);
    // The setup calls in make report nothing themselves; the first frame is where their failure
    // comes back.
    const Result result = panel.Frame();
    EXPECT_FALSE(result.ok());
    EXPECT_THAT(result.message(), HasSubstr(c.says));
  }
}

/* ---- clicks ---------------------------------------------------------------- */

TEST(TestingApi, AClickChangesTheTagAsTheQuadrantSays) {
  /* The brake's setting is shown as 0.3 (AB_C = -0.3); the step is 0.1, in
   * single precision as the gauge computes it. */
  const float shown = 0.3f, step = 0.1f;
  // On the 100 x 40 gauge the quadrants meet near (50, 20), and each point lies well inside its
  // own. The left half works the switch, the right half the setting. The sums are made in float
  // and only then widened: 0.3f + 0.1f gives about 0.400000006, which differs from the double 0.4.
  struct Case {
    const char* quadrant;
    int x, y;
    const char* tag;
    Value after;
    const char* sound;
  } cases[] = {
      {"upper left: on", 10, 5, "swAB", Value::Int(1), "switchup.wav"},
      {"lower left: off", 10, 35, "swAB", Value::Int(0), "switchdn.wav"},
      {"upper right: up", 90, 5, "AB_C", Value::Real(-double(shown + step)), "switchup.wav"},
      {"lower right: down", 90, 35, "AB_C", Value::Real(-double(shown - step)), "switchdn.wav"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quadrant);
    Panel panel = BrakePanel();
    // For the first case the switch starts off, so that turning it on shows as a change; the
    // others start with it on, which the lower left click turns off.
    panel.SetInt("swAB", std::string(c.quadrant) == "upper left: on" ? 0 : 1);
    ASSERT_TRUE(Passed(panel.Frame()));
    ASSERT_TRUE(Passed(panel.Click("brake", c.x, c.y)));
    EXPECT_TRUE(TagIs(panel, c.tag, c.after));
    const std::vector<gauge::testing::Sound> sounds = panel.Sounds();
    ASSERT_EQ(sounds.size(), 1u);
    EXPECT_EQ(sounds[0].name, c.sound);
    EXPECT_EQ(sounds[0].gauge, "brake");
    // A click after frame 1 is counted to that frame, so its messages follow those of the draw and
    // its set is the last one.
    const std::vector<Message> messages = panel.MessagesOfFrame(1);
    // Calling back() on an empty vector is undefined, so the test must stop here if there are no
    // messages.
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back().during, "GaugeMouseClick");
    EXPECT_EQ(messages.back().id, "setd");
    EXPECT_EQ(messages.back().tag, c.tag);
  }
}

TEST(TestingApi, APanelClickLandsInTheGaugeUnderIt) {
  Panel panel = BrakePanel();
  // Starts off, so a value of 1 at the end can only come from the click.
  panel.SetInt("swAB", 0);
  ASSERT_TRUE(Passed(panel.Frame()));
  // The brake's corner (10, 20) plus the point (10, 5) inside it: panel point (20, 25), in the
  // gauge's upper left quadrant, which turns the switch on.
  ASSERT_TRUE(Passed(panel.ClickPanel(10 + 10, 20 + 5)));
  EXPECT_TRUE(TagIs(panel, "swAB", Value::Int(1)));
}

TEST(TestingApi, AClickThatMissesFailsAndDeliversNothing) {
  Panel panel = BrakePanel();
  ASSERT_TRUE(Passed(panel.Frame()));
  // The gauge is 100 wide, so its columns run from 0 to 99 and x = 100 is the first one outside.
  const Result outside = panel.Click("brake", 100, 5);
  EXPECT_FALSE(outside.ok());
  EXPECT_THAT(outside.message(), HasSubstr("click (100, 5) on brake"));
  const Result unknown = panel.Click("wheel", 1, 1);
  EXPECT_FALSE(unknown.ok());
  EXPECT_THAT(unknown.message(), HasSubstr("wheel"));
  // A click that reached the brake would have played a switch sound, so an empty list shows that
  // neither was delivered.
  EXPECT_TRUE(panel.Sounds().empty());
  /* The panel takes commands on. */
  EXPECT_TRUE(Passed(panel.Frame()));
}

/* ---- a crash inside the plug-in --------------------------------------------- */

TEST(TestingApi, ACrashIsAFailedResultCarryingTheVerdict) {
  // Asks the fault plug-in to crash in DrawGauge at frame 2, so the first frame has to pass and
  // the second has to fail.
  SetEnvironment("GAUGE_TEST_FAULT", "crash:DrawGauge:2");
  Panel panel;
  panel.Size(40, 20).AddGauge(Spec(kFault, "falt", "f", 20, 10, {"tick 1"}));
  const Result first = panel.Frame();
  const Result second = panel.Frame();
  // Both results are collected before anything is asserted, so the fault setting cannot leak into
  // later tests when an assertion ends this one.
  SetEnvironment("GAUGE_TEST_FAULT", "");
  EXPECT_TRUE(Passed(first));
  ASSERT_FALSE(second.ok());
  EXPECT_THAT(second.message(), HasSubstr("frame 2: CRASHED: engine_fault"));
  EXPECT_THAT(second.message(), HasSubstr("DrawGauge, frame 2"));
  EXPECT_THAT(second.message(), HasSubstr("the trace's last events:"));
  EXPECT_THAT(second.message(), HasSubstr("\"name\":\"DrawGauge\""));
  EXPECT_THAT(panel.verdict(), HasSubstr("CRASHED: "));
  /* What happened before the crash is still there; every later call fails
   * with the same verdict. */
  EXPECT_EQ(panel.frame(), 1);
  const Result after = panel.Click("f", 1, 1);
  EXPECT_FALSE(after.ok());
  EXPECT_THAT(after.message(), HasSubstr(panel.verdict()));
  EXPECT_FALSE(panel.Shutdown().ok());
}

/* ---- golden pictures ------------------------------------------------------- */

TEST_F(Goldens, AMatchingGoldenPassesAndAChangedColourFailsSayingWhere) {
  Panel panel = BrakePanel();
  ASSERT_TRUE(Passed(panel.Frame()));
  const std::string golden = Path("brake.png");
  // The golden is the panel's own picture, so the comparison below has to find no difference at
  // all.
  Write(golden, Of(panel.PanelPicture()));
  EXPECT_TRUE(Passed(panel.CompareGolden(golden)));

  /* A 3 x 2 block of magenta at (5, 7), on the panel's #202020 around the gauge. */
  gauge_host::Picture changed = Read(golden);
  // Covers x 5 to 7 and y 7 to 8, clear of the gauge that starts at (10, 20). Red and blue go from
  // 0x20 to 0xFF, a difference of 255 - 32 = 223, while green differs by only 32; these are the
  // figures the message must give.
  for (uint32_t y = 7; y < 9; ++y)
    for (uint32_t x = 5; x < 8; ++x) changed.pixels[y * changed.width + x] = 0x00FF00FF;
  Write(golden, changed);
  const Result result = panel.CompareGolden(golden);
  ASSERT_FALSE(result.ok());
  EXPECT_THAT(result.message(), HasSubstr("brake.png (the panel, frame 1): 6 pixels differ by more than 0 (allowed 0), "
                                          "within x 5..7, y 7..8; largest channel difference 223"));
  EXPECT_THAT(result.message(), HasSubstr("GAUGE_UPDATE_GOLDENS=changed"));
  /* The pictures it names are there: the actual one equals the panel's. */
  const size_t at = result.message().find("the picture: ");
  ASSERT_NE(at, std::string::npos);
  // 13 is the length of "the picture: "; the path runs from there to the end of its line.
  const std::string actualPath = result.message().substr(at + 13, result.message().find('\n', at) - at - 13);
  EXPECT_EQ(Read(actualPath).pixels, panel.PanelPicture().pixels);
  fs::remove(actualPath);

  /* The same block within the tolerance of pixels passes. */
  EXPECT_TRUE(Passed(panel.CompareGolden(golden, {.maxChannelDiff = 0, .maxDifferingPixels = 6})));
  // The allowed count is inclusive: 6 differing pixels pass with a limit of 6 and fail with 5.
  EXPECT_FALSE(panel.CompareGolden(golden, {.maxChannelDiff = 0, .maxDifferingPixels = 5}).ok());
}

TEST_F(Goldens, TheChannelToleranceCountsOnlyLargerDifferences) {
  Panel panel = BrakePanel();
  ASSERT_TRUE(Passed(panel.Frame()));
  const std::string golden = Path("gauge.png");
  // Blue goes down by 10 where it is at least 10 and up by 10 elsewhere, so the change never
  // borrows from or carries into green: 0x20 becomes 0x16, and 0x05 becomes 0x0F.
  gauge_host::Picture shifted = Of(*panel.GaugePicture("brake"));
  /* Every pixel's blue channel 10 away from the drawn one. */
  for (uint32_t& pixel : shifted.pixels) pixel = (pixel & 0xFF) >= 10 ? pixel - 10 : pixel + 10;
  Write(golden, shifted);
  // All differences are exactly 10, so a tolerance of 10 lets them pass and 9 counts them all, 100
  // x 40 = 4000 pixels.
  struct Case {
    int maxChannelDiff;
    bool passes;
  } cases[] = {{10, true}, {11, true}, {9, false}, {0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.maxChannelDiff);
    const Result result = panel.CompareGaugeGolden("brake", golden, {.maxChannelDiff = c.maxChannelDiff});
    EXPECT_EQ(result.ok(), c.passes) << result.message();
    if (!c.passes) {
      EXPECT_THAT(result.message(), HasSubstr("4000 pixels differ by more than " + std::to_string(c.maxChannelDiff)));
    }
  }
  EXPECT_THAT(panel.CompareGaugeGolden("wheel", golden).message(), HasSubstr("no gauge named \"wheel\""));
}

TEST_F(Goldens, ASizeThatDiffersFailsNamingBothSizes) {
  Panel panel = BrakePanel();
  ASSERT_TRUE(Passed(panel.Frame()));
  const std::string golden = Path("small.png");
  Write(golden, gauge_host::Picture{2, 3, std::vector<uint32_t>(6, 0)});
  EXPECT_THAT(panel.CompareGolden(golden).message(), HasSubstr("the picture is 120 x 70, the golden 2 x 3"));
}

TEST_F(Goldens, TheUpdateModesWriteWhatGaugeHostRunWrites) {
  /* Each mode against a missing golden and a differing one: which of them
   * it writes, as `gauge-host run --update-goldens` does. */
  struct Case {
    const char* mode;
    bool writesMissing, writesDiffering;
  } cases[] = {{"", false, false}, {"missing", true, false}, {"changed", false, true}, {"all", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("GAUGE_UPDATE_GOLDENS=") + c.mode);
    Panel panel = BrakePanel();
    ASSERT_TRUE(Passed(panel.Frame()));
    // The mode is part of both file names, so a golden written under one mode cannot be found by
    // the next.
    const std::string missing = Path(std::string("missing-") + c.mode + ".png");
    const std::string differing = Path(std::string("differing-") + c.mode + ".png");
    gauge_host::Picture other = Of(panel.PanelPicture());
    // Inverts the three colour channels of one pixel, which changes each of them whatever the
    // colour was; with no tolerance given, this one pixel is enough to differ.
    other.pixels[0] ^= 0x00FFFFFF;
    Write(differing, other);
    // Keeps the file's bytes, so that the check for an untouched golden also notices a rewrite
    // with equal pixels but another encoding.
    const std::string before = ReadText(differing);

    SetEnvironment("GAUGE_UPDATE_GOLDENS", c.mode);
    const Result onMissing = panel.CompareGolden(missing);
    const Result onDiffering = panel.CompareGolden(differing);
    // Reset before the checks, so that the later comparison of the written golden has to match it
    // and cannot simply write it again.
    SetEnvironment("GAUGE_UPDATE_GOLDENS", "");

    // A comparison that writes its golden counts as passed, so the same flag predicts both the
    // result and the file.
    EXPECT_EQ(onMissing.ok(), c.writesMissing) << onMissing.message();
    EXPECT_EQ(fs::exists(missing), c.writesMissing);
    if (c.writesMissing) {
      EXPECT_EQ(Read(missing).pixels, panel.PanelPicture().pixels);
    } else {
      EXPECT_THAT(onMissing.message(), HasSubstr("the golden is missing; GAUGE_UPDATE_GOLDENS=missing writes it"));
    }
    EXPECT_EQ(onDiffering.ok(), c.writesDiffering) << onDiffering.message();
    if (c.writesDiffering) {
      EXPECT_EQ(Read(differing).pixels, panel.PanelPicture().pixels);
    } else {
      EXPECT_EQ(ReadText(differing), before);
    }
    /* Written goldens match from then on, with the variable unset. */
    if (c.writesMissing) {
      EXPECT_TRUE(Passed(panel.CompareGolden(missing)));
    }
  }
}

TEST_F(Goldens, AnUnknownUpdateModeFailsNamingTheVariable) {
  Panel panel = BrakePanel();
  ASSERT_TRUE(Passed(panel.Frame()));
  SetEnvironment("GAUGE_UPDATE_GOLDENS", "some");
  const Result result = panel.CompareGolden(Path("any.png"));
  SetEnvironment("GAUGE_UPDATE_GOLDENS", "");
  EXPECT_FALSE(result.ok());
  EXPECT_THAT(result.message(), HasSubstr("GAUGE_UPDATE_GOLDENS=some: expected missing, changed or all"));
  // The golden was missing as well, yet an unknown mode must not create it.
  EXPECT_FALSE(fs::exists(Path("any.png")));
}

}  // namespace
