/* host_app_test.cpp - gauge-host driven as a process, as a gauge author runs it:
 * the demo, refused scenarios, failing expectations, golden pictures, the
 * answer and vehicle settings, progress, and the info command.
 *
 * Each test works in a fresh directory of its own with a panel of its own
 * (the sample plug-ins found through gauge-host's default directories), and
 * judges the program only by its exit status, what it prints and the files
 * it leaves.
 */
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <map>
#include <memory>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "scratch.h"

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// stb writes the rows from one tightly packed buffer, so the stride is the width times three bytes
// per pixel, and it returns 0 when the file cannot be written. The ASSERT needs a void function
// and leaves just this helper: after a failed write the calling test goes on, with the failure
// recorded.
void WritePng(const fs::path& path, const Rgb& picture) {
  ASSERT_NE(stbi_write_png(path.string().c_str(), picture.width, picture.height, 3, picture.bytes.data(),
                           picture.width * 3),
            0);
}

// The fixture puts panel.txt into the test's directory before the body runs. That panel holds a
// gauge "ab" of 100 x 40 whose corner lies at panel position (10, 5), and a gauge "at" to its
// right. Tests rely on these names and positions, so a change to the panel text moves click
// coordinates, picture sizes and expected messages throughout.
class HostApp : public ScratchTest {
 protected:
  HostApp() : ScratchTest("gauge_host_app_") {}
  void SetUp() override {
    ScratchTest::SetUp();
    WriteText(dir_ / "panel.txt", kPanel);
  }

  /* Writes the scenario (the panel above unless it names another) and runs it into out/. */
  ProcessResult Run(json scenario, std::vector<std::string> extra = {}) {
    // The scenario is taken by value, so adding the panel key leaves the caller's object alone and
    // a test can pass the same constant scenario to several runs.
    if (!scenario.contains("panel")) scenario["panel"] = "panel.txt";
    // Each run overwrites scenario.json. A command that gauge-host printed for an earlier run
    // therefore acts on whatever scenario was written last.
    WriteText(dir_ / "scenario.json", scenario.dump(2));
    std::vector<std::string> args = {"run", "scenario.json", "--out", "out"};
    // Extra options go after the fixed arguments, so a test can add flags such as --quiet but
    // still finds its results in out/.
    args.insert(args.end(), extra.begin(), extra.end());
    return Host(args);
  }

  // Reads whatever run last left in out/, so a test that makes several runs must call this before
  // the next one replaces the file. Text that does not parse throws, which GoogleTest reports as a
  // failure of the test.
  json Summary() { return json::parse(ReadText(dir_ / "out" / "summary.json")); }
};

// With no arguments the program picks its own scenario and output folder, so this test pins both
// the demo's content and the default of out/ beneath the working directory.
TEST_F(HostApp, DemoRunsWithoutArgumentsAndEveryExpectationHolds) {
  const ProcessResult result = Host({});
  ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
  EXPECT_THAT(result.out, HasSubstr("sheet.png"));
  EXPECT_THAT(result.out, HasSubstr("0 failed"));

  const fs::path out = dir_ / "out";
  const json summary = json::parse(ReadText(out / "summary.json"));
  EXPECT_TRUE(summary["passed"].get<bool>());
  // An empty list would let the loop below pass without checking anything, hence the fatal check
  // first.
  ASSERT_FALSE(summary["expectations"].empty());
  for (const json& expectation : summary["expectations"]) EXPECT_TRUE(expectation["passed"].get<bool>()) << expectation.dump();
  /* Every file the summary lists is there. */
  for (const json& name : summary["files"]) EXPECT_TRUE(fs::exists(out / name.get<std::string>())) << name;

  /* The panel picture is the panel's size, and its enlargement exactly twice it, pixel for pixel. */
  const Rgb frame = ReadPng(out / "frame-0001.png");
  const Rgb large = ReadPng(out / "frame-0001-x2.png");
  // The sizes are fatal checks because the pixel loop indexes both pictures by them; going on with
  // a smaller picture would read outside its bytes.
  ASSERT_EQ(frame.width, 236);
  ASSERT_EQ(frame.height, 64);
  ASSERT_EQ(large.width, 2 * frame.width);
  ASSERT_EQ(large.height, 2 * frame.height);
  // Integer division maps each 2 x 2 block of the enlargement to one source pixel: (470, 126),
  // (471, 126), (470, 127) and (471, 127) all compare with (235, 63), the last pixel of the 236 x
  // 64 frame.
  for (int y = 0; y < large.height; ++y)
    for (int x = 0; x < large.width; ++x)
      for (int c = 0; c < 3; ++c)
        ASSERT_EQ(large.At(x, y)[c], frame.At(x / 2, y / 2)[c]);
  const Rgb gauge = ReadPng(out / "frame-0001-autobrake.png");
  EXPECT_EQ(gauge.width, 100);
  EXPECT_EQ(gauge.height, 40);
  EXPECT_GT(ReadPng(out / "sheet.png").width, 0);

  /* The trace is one JSON object per line, with service calls and both sides of every message. */
  std::istringstream trace(ReadText(out / "trace.jsonl"));
  std::set<std::string> kinds;
  size_t sent = 0, answered = 0;
  // A line that is not a complete JSON value makes parse throw, so reading to the end also proves
  // the one-object-per-line form.
  for (std::string line; std::getline(trace, line);) {
    const json event = json::parse(line);
    kinds.insert(event["kind"].get<std::string>());
    // The comparison yields 0 or 1, so these two lines count the events of each kind.
    sent += event["kind"] == "message-sent";
    answered += event["kind"] == "message-answered";
  }
  EXPECT_TRUE(kinds.count("service") && kinds.count("sound") && kinds.count("frame"));
  // Without this check the equality below would also hold for a trace with no messages, as 0
  // equals 0.
  EXPECT_GT(sent, 0u);
  EXPECT_EQ(sent, answered);
}

// One refused scenario per value. The label becomes part of the test's name, so it must be unique
// in the table and made of letters, digits or underscores. The scenario is kept as text because
// several faults, such as a doubled comma or a repeated key, cannot be held in a json object.
struct BadInput {
  const char* label;
  std::string scenario; /* the file's text */
  const char* error;    /* what the message must say */
};

// GoogleTest finds this by argument lookup, so it has to stay in the same namespace as the struct.
// Failure messages then show the label in place of a dump of the object's bytes.
void PrintTo(const BadInput& input, std::ostream* out) { *out << input.label; }

class RefusedScenario : public HostApp, public ::testing::WithParamInterface<BadInput> {};

TEST_P(RefusedScenario, GivesItsErrorAndWritesNothing) {
  const BadInput& input = GetParam();
  // The text is written directly, not through Run, which takes parsed JSON and would add a panel
  // key, hiding faults such as MissingPanelKey.
  WriteText(dir_ / "scenario.json", input.scenario);
  const ProcessResult result = Host({"run", "scenario.json", "--out", "out"});
  // Status 2 means the run was refused before it began; status 1, used in later tests, means it
  // ran and an expectation failed.
  EXPECT_EQ(result.exitCode, 2) << result.out << result.err;
  EXPECT_THAT(result.err, HasSubstr(input.error));
  EXPECT_THAT(result.err, HasSubstr("scenario.json"));
  // Two checks with different strength: this one reports files left behind, the next also fails
  // when an empty out/ was created. Refusal therefore has to be decided before the output folder
  // is made.
  EXPECT_TRUE(FilesIn(dir_ / "out").empty()) << "partial output left in out/";
  EXPECT_FALSE(fs::exists(dir_ / "out"));
}

/* A valid scenario's frame with one thing changed, so each case shows one fault. */
std::string With(const std::string& body) { return "{\"panel\": \"panel.txt\", \"frames\": 3" + body + "}"; }

INSTANTIATE_TEST_SUITE_P(
    HostApp, RefusedScenario,
    ::testing::Values(
        BadInput{"BadJson", "{\"panel\": \"panel.txt\",\n \"frames\": 3,,\n}", "scenario.json:2:"},
        BadInput{"NotAnObject", "[1, 2]", "expected an object"},
        BadInput{"UnknownTopKey", With(", \"frame\": 2"), "frame: unknown key"},
        BadInput{"UnknownNestedKey", With(", \"expect\": [{\"frmae\": 1, \"tag\": \"swAB\", \"value\": {\"int\": 0}}]"),
                 "expect[0].frmae: unknown key"},
        BadInput{"DuplicateKey", With(", \"frames\": 4"), "\"frames\" appears twice"},
        BadInput{"FramesNotANumber", "{\"panel\": \"panel.txt\", \"frames\": \"ten\"}", "frames: expected a whole number"},
        BadInput{"FramesZero", "{\"panel\": \"panel.txt\", \"frames\": 0}", "frames: expected a whole number from 1"},
        BadInput{"MissingFrames", "{\"panel\": \"panel.txt\"}", "missing key \"frames\""},
        BadInput{"MissingPanelKey", "{\"frames\": 3}", "missing key \"panel\""},
        BadInput{"MissingPanelFile", "{\"panel\": \"nothere.txt\", \"frames\": 3}", "panel: cannot open"},
        BadInput{"UntypedValue", With(", \"initial\": {\"data\": {\"AB_C\": -0.3}}"), "initial.data.AB_C: expected a typed value"},
        BadInput{"FloatForInt", With(", \"initial\": {\"data\": {\"swAB\": {\"int\": 1.5}}}"), "initial.data.swAB.int"},
        BadInput{"BadTag", With(", \"initial\": {\"data\": {\"toolong\": {\"int\": 1}}}"), "initial.data.toolong: expected a four-character code"},
        BadInput{"QueryBNotWhole", With(", \"initial\": {\"vehicle\": {\"queryB\": 1.5}}"), "initial.vehicle.queryB"},
        BadInput{"BadAnswerMode", With(", \"initial\": {\"answers\": {\"TASC\": \"never\"}}"), "initial.answers.TASC"},
        BadInput{"TimelineFrameBeyondRun", With(", \"timeline\": [{\"frame\": 4}]"), "timeline[0].frame: expected a whole number from 1 to 3"},
        BadInput{"ClickWithoutY", With(", \"timeline\": [{\"frame\": 1, \"clicks\": [{\"x\": 3}]}]"), "timeline[0].clicks[0]: missing key \"y\""},
        BadInput{"ValueWithoutType",
                 With(", \"expect\": [{\"frame\": 1, \"messages\": [{\"id\": \"getd\", \"tag\": \"AB_C\", \"value\": 0}]}]"),
                 "expect[0].messages[0].value: a value needs its \"type\""},
        BadInput{"TwoKindsInOneExpectation", With(", \"expect\": [{\"frame\": 1, \"tag\": \"swAB\", \"sounds\": []}]"),
                 "expect[0]: one expectation per entry"},
        BadInput{"MissingGolden", With(", \"expect\": [{\"frame\": 1, \"image\": \"golden.png\"}]"), "expect[0].image"},
        BadInput{"GoldenNotAPicture", With(", \"expect\": [{\"frame\": 1, \"image\": \"panel.txt\"}]"), "expect[0].image"},
        BadInput{"UnknownGaugeName", With(", \"timeline\": [{\"frame\": 1, \"clicks\": [{\"gauge\": \"nope\", \"x\": 1, \"y\": 1}]}]"),
                 "timeline[0].clicks[0].gauge: no gauge named \"nope\""},
        BadInput{"ClickBesideEveryGauge", With(", \"timeline\": [{\"frame\": 1, \"clicks\": [{\"x\": 115, \"y\": 20}]}]"),
                 "timeline[0].clicks[0]: no gauge at panel position (115, 20)"},
        BadInput{"ClickOutsideItsGauge", With(", \"timeline\": [{\"frame\": 1, \"clicks\": [{\"gauge\": \"ab\", \"x\": 100, \"y\": 3}]}]"),
                 "timeline[0].clicks[0]: position (100, 3) is outside gauge \"ab\" (100 x 40)"},
        BadInput{"ClickLeftOfItsGauge", With(", \"timeline\": [{\"frame\": 1, \"clicks\": [{\"gauge\": \"at\", \"x\": -1, \"y\": 0}]}]"),
                 "timeline[0].clicks[0]: position (-1, 0) is outside gauge \"at\""},
        BadInput{"UnknownGaugeInExpectation", With(", \"expect\": [{\"frame\": 1, \"gauge\": \"zz\", \"sounds\": []}]"),
                 "expect[0].gauge: no gauge named \"zz\""},
        BadInput{"SavingTooManyFrames", "{\"panel\": \"panel.txt\", \"frames\": 1001, \"save\": {\"frames\": \"all\"}}",
                 "save.frames: at most 1000 frames"},
        BadInput{"ScaleTooLarge", With(", \"save\": {\"scale\": 9}"), "save.scale: expected a whole number from 1 to 8"},
        BadInput{"PanelSyntaxError", "{\"panel\": \"scenario.json\", \"frames\": 1}", "panel: "}),
    [](const ::testing::TestParamInfo<BadInput>& info) { return std::string(info.param.label); });

TEST_F(HostApp, MissingScenarioFileIsRefused) {
  const ProcessResult result = Host({"run", "nothere.json", "--out", "out"});
  EXPECT_EQ(result.exitCode, 2);
  EXPECT_THAT(result.err, HasSubstr("nothere.json"));
  EXPECT_FALSE(fs::exists(dir_ / "out"));
}

// The five expectations are one that holds and four that fail in different ways, so the test shows
// that a failure does not stop the later ones from being judged. Their order matters: the checks
// below address them by position, counted from 0.
TEST_F(HostApp, FailedExpectationsAreNamedAndTheRunExitsNonZero) {
  // In these nested braces nlohmann makes an object when every element is a pair starting with a
  // string, and an array otherwise. Losing or adding one pair of braces can silently change the
  // shape of the scenario.
  const ProcessResult result = Run({
      {"frames", 2},
      {"initial", {{"data", {{"AB_C", {{"real", -0.3}}}, {"swAB", {{"int", 1}}}}}, {"vehicle", {{"queryA", 45.0}}}}},
      {"expect",
       {
           /* Holds: nothing releases the switch while the query value is 45. */
           {{"frame", 2}, {"tag", "swAB"}, {"value", {{"int", 1}}}},
           /* Wrong on purpose: the value is -0.3. */
           {{"name", "setting is wrong on purpose"}, {"frame", 1}, {"tag", "AB_C"}, {"value", {{"real", -0.5}}}},
           /* Wrong on purpose: the draw sends two gets, no set. */
           {{"frame", 1},
            {"gauge", "ab"},
            {"messages", {{{"id", "getd"}, {"tag", "AB_C"}}, {{"id", "setd"}, {"tag", "swAB"}}}}},
           /* Wrong on purpose: ids and tags right, but the answered setting is -0.3, and -0.0 is not 0.0. */
           {{"frame", 1},
            {"gauge", "ab"},
            {"as", "answered"},
            {"messages", {{{"id", "getd"}, {"tag", "AB_C"}, {"type", "real"}, {"value", -0.30000000000000004}},
                          {{"id", "getd"}, {"tag", "swAB"}, {"type", "int"}, {"value", 1}}}}},
           {{"frame", 1},
            {"gauge", "ab"},
            {"messages", {{{"id", "getd"}, {"tag", "AB_C"}, {"type", "real"}, {"value", -0.0}},
                          {{"id", "getd"}, {"tag", "swAB"}, {"type", "int"}, {"value", 0}}}}},
       }},
  });
  EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
  // An entry with a name is reported by index and quoted name.
  EXPECT_THAT(result.err, HasSubstr("FAILED expect[1] \"setting is wrong on purpose\": expected real -0.5, got real -0.3"));
  EXPECT_THAT(result.err, HasSubstr("FAILED expect[2]"));
  // The sent messages are compared in order, so the first mismatch is the second message: a get of
  // swAB where the expectation wants a set of it.
  EXPECT_THAT(result.err, HasSubstr("expected setd swAB, got getd swAB"));
  EXPECT_THAT(result.err, HasSubstr("FAILED expect[3]"));
  // Messages are counted from 1 here, unlike expectations. The two numbers are neighbouring
  // doubles, so the comparison is exact, and the text must carry enough digits to tell them apart.
  EXPECT_THAT(result.err, HasSubstr("message 1 of 2: expected getd AB_C real -0.30000000000000004, got getd AB_C real -0.3"));
  EXPECT_THAT(result.err, HasSubstr("FAILED expect[4]"));
  // As numbers -0.0 and 0.0 compare equal, so this failure shows that the sign of zero takes part
  // in the comparison. The value is the 0 the gauge primed before sending, since no "as" asks for
  // the answered side.
  EXPECT_THAT(result.err, HasSubstr("message 1 of 2: expected getd AB_C real -0, got getd AB_C real 0"));
  // Passing expectations are not mentioned on the error output.
  EXPECT_THAT(result.err, Not(HasSubstr("expect[0]")));
  EXPECT_THAT(result.out, HasSubstr("1 passed, 4 failed"));
  const json summary = Summary();
  EXPECT_FALSE(summary["passed"].get<bool>());
  EXPECT_TRUE(summary["expectations"][0]["passed"].get<bool>());
  EXPECT_FALSE(summary["expectations"][1]["passed"].get<bool>());
}

/* The picture of frame 2 from a first run is the golden of the second. */
class GoldenPicture : public HostApp {
 protected:
  // The pictures are kept in memory and out/ is removed afterwards, so a file a test later finds
  // there, or misses, is the work of its own run. A fatal failure here makes GoogleTest skip the
  // test body, which could do nothing useful without the pictures.
  void SetUp() override {
    HostApp::SetUp();
    const ProcessResult first = Run({{"frames", 2}, {"save", {{"frames", {2}}}}});
    ASSERT_EQ(first.exitCode, 0) << first.err;
    panel_ = ReadPng(dir_ / "out" / "frame-0002.png");
    gauge_ = ReadPng(dir_ / "out" / "frame-0002-ab.png");
    ASSERT_EQ(panel_.width, 230);
    ASSERT_EQ(gauge_.width, 100);
    fs::remove_all(dir_ / "out");
  }

  // Runs frame 2 against the given golden. The tolerance keys are merged into the expectation, so
  // "no tolerance" has to be passed as an empty object: update throws on a null value. An empty
  // gauge name leaves the key out and the whole panel is compared. Each call overwrites
  // golden.png, so calls in one test do not affect one another through it.
  ProcessResult Compare(const Rgb& golden, json tolerance, const std::string& gauge = "") {
    WritePng(dir_ / "golden.png", golden);
    json expectation = {{"frame", 2}, {"image", "golden.png"}};
    expectation.update(tolerance);
    if (!gauge.empty()) expectation["gauge"] = gauge;
    return Run({{"frames", 2}, {"expect", {expectation}}});
  }

  /* The golden with the red channel of these pixels raised by delta. */
  Rgb Nudged(const std::vector<std::pair<int, int>>& pixels, int delta) const {
    // Works on a copy, leaving panel_ as the reference.
    Rgb golden = panel_;
    for (auto [x, y] : pixels) {
      // Rows follow one another with three bytes per pixel, so in the 230 wide panel (15, 9)
      // starts at (9 * 230 + 15) * 3 = 6255, and the first byte there is red.
      unsigned char& red = golden.bytes[(size_t(y) * golden.width + x) * 3];
      // Going down when there is no room above keeps the byte from wrapping, so the difference is
      // exactly delta either way: with delta 3, red 252 becomes 255 and red 253 becomes 250. This
      // holds for delta up to 128. A pixel listed twice would be moved twice.
      red = red > 255 - delta ? red - delta : red + delta;
    }
    return golden;
  }

  // Frame 2 as the first run drew it: the whole panel, 230 x 50, and the surface of gauge "ab",
  // 100 x 40.
  Rgb panel_, gauge_;
  // Five distinct pixels, including the first and the last of the picture. The tests' tolerances
  // and messages count on there being five, so adding one here means changing those numbers too.
  const std::vector<std::pair<int, int>> changed_ = {{0, 0}, {15, 9}, {60, 25}, {229, 49}, {140, 30}};
};

TEST_F(GoldenPicture, IdenticalPicturePassesWithNoTolerance) {
  const ProcessResult result = Compare(panel_, json::object());
  EXPECT_EQ(result.exitCode, 0) << result.err;
  // A difference picture is written for failures, not for a match.
  EXPECT_FALSE(fs::exists(dir_ / "out" / "diff-expect0.png"));
}

TEST_F(GoldenPicture, GaugeSurfaceComparesAgainstItsOwnGolden) {
  // Status 0 also shows that the gauge's own surface is drawn the same in both runs, byte for
  // byte.
  EXPECT_EQ(Compare(gauge_, json::object(), "ab").exitCode, 0);
  /* The panel picture is not the gauge's surface. */
  EXPECT_EQ(Compare(panel_, json::object(), "ab").exitCode, 1);
}

// A pixel counts as different when a channel is off by more than maxChannelDiff, and the picture
// passes while that count is at most maxDifferingPixels. Five pixels are off by 3, so a channel
// limit of 3 counts none of them, a pixel limit of 5 admits them all, and a channel limit of 2
// with a pixel limit of 5 passes exactly at the edge.
TEST_F(GoldenPicture, DifferencesWithinToleranceOfChannelOrCountPass) {
  const Rgb golden = Nudged(changed_, 3);
  EXPECT_EQ(Compare(golden, {{"maxChannelDiff", 3}}).exitCode, 0);
  EXPECT_EQ(Compare(golden, {{"maxDifferingPixels", 5}}).exitCode, 0);
  EXPECT_EQ(Compare(golden, {{"maxChannelDiff", 2}, {"maxDifferingPixels", 5}}).exitCode, 0);
}

TEST_F(GoldenPicture, DifferencesBeyondToleranceFailWithARedDifferencePicture) {
  // One less than the passing edge: the limit of 2 counts all five pixels, and four are allowed.
  const ProcessResult result = Compare(Nudged(changed_, 3), {{"maxChannelDiff", 2}, {"maxDifferingPixels", 4}});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_THAT(result.err, HasSubstr("FAILED expect[0]"));
  EXPECT_THAT(result.err, HasSubstr("5 pixels differ by more than 2 (allowed 4)"));
  EXPECT_THAT(result.err, HasSubstr("diff-expect0.png"));
  // The size checks that follow are fatal because the loop compares positions with those of the
  // panel picture.
  const Rgb diff = ReadPng(dir_ / "out" / "diff-expect0.png");
  ASSERT_EQ(diff.width, panel_.width);
  ASSERT_EQ(diff.height, panel_.height);
  const std::set<std::pair<int, int>> changed(changed_.begin(), changed_.end());
  for (int y = 0; y < diff.height; ++y)
    for (int x = 0; x < diff.width; ++x) {
      const unsigned char* p = diff.At(x, y);
      const bool red = p[0] == 255 && p[1] == 0 && p[2] == 0;
      // The test goes both ways: a nudged pixel must be pure red and any other pixel must not be,
      // so neither a missed nor an extra mark gets through.
      EXPECT_EQ(red, changed.count({x, y}) == 1) << "at " << x << ", " << y;
    }
  /* The picture as it was, for replacing the golden after a wanted change. */
  EXPECT_EQ(ReadPng(dir_ / "out" / "actual-expect0.png"), panel_);
}

TEST_F(GoldenPicture, GoldenOfAnotherSizeFailsNamingBothSizes) {
  // The panel has 230 * 50 = 11500 pixels, so a limit of a million can never be exceeded. What
  // fails here is the size alone, which no tolerance excuses.
  const ProcessResult result = Compare(gauge_, {{"maxDifferingPixels", 1000000}});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_THAT(result.err, HasSubstr("the picture is 230 x 50, the golden 100 x 40"));
  EXPECT_TRUE(fs::exists(dir_ / "out" / "diff-expect0.png"));
}

/* What the gauges read back when the host leaves a get unanswered, answers in
 * the other type, or keeps no value: the scenario settings reach the host. */
TEST_F(HostApp, AnswerSettingsAndUnsetValuesReachTheGauges) {
  // The scenario judges itself through its expectations, so status 0 at the end is the whole
  // check. A setting from the timeline stays in force until changed: AB_C answers normally from
  // frame 2 on and then gives the -0.5 it held all along. In frame 3 swAB starts erased, so the
  // integer 0 expected there can only come from the gauge setting it. The empty message list is
  // spelled json::array() because empty braces do not make a JSON array.
  const ProcessResult result = Run({
      {"frames", 3},
      {"initial",
       {{"data", {{"AB_C", {{"real", -0.5}}}, {"swAB", {{"int", 1}}}, {"TASC", {{"real", 100.0}}}}},
        {"answers", {{"AB_C", "unanswered"}, {"TASC", "other-type"}}},
        {"vehicle", {{"queryA", 40.0}}}}},
      {"timeline",
       {{{"frame", 2}, {"answers", {{"AB_C", "normal"}}}, {"data", {{"swAB", "unset"}}}},
        {{"frame", 3}, {"vehicle", {{"queryA", 10.0}}}}}},
      {"expect",
       {
           /* Unanswered: the get comes back as primed, real 0. */
           {{"frame", 1}, {"gauge", "ab"}, {"as", "answered"}, {"messages",
             {{{"id", "getd"}, {"tag", "AB_C"}, {"type", "real"}, {"value", 0}},
              {{"id", "getd"}, {"tag", "swAB"}, {"type", "int"}, {"value", 1}}}}},
           /* The other type: the real 100 answered as the integer 100. */
           {{"frame", 1}, {"gauge", "at"}, {"during", "draw"}, {"as", "answered"}, {"messages",
             {{{"id", "getd"}, {"tag", "TASC"}, {"type", "int"}, {"value", 100}},
              {{"id", "getd"}, {"tag", "__AT"}},
              {{"id", "getd"}, {"tag", "apOn"}},
              {{"id", "setd"}, {"tag", "__AT"}, {"type", "int"}, {"value", 0}},
              {{"id", "getd"}, {"tag", "clmb"}},
              {{"id", "getd"}, {"tag", "_IAS"}}}}},
           /* Answered again from frame 2; swAB erased, so its get reads the primed 0. */
           {{"frame", 2}, {"gauge", "ab"}, {"as", "answered"}, {"messages",
             {{{"id", "getd"}, {"tag", "AB_C"}, {"type", "real"}, {"value", -0.5}},
              {{"id", "getd"}, {"tag", "swAB"}, {"type", "int"}, {"value", 0}}}}},
           {{"frame", 2}, {"tag", "swAB"}, {"value", "unset"}},
           /* Query A 10 from frame 3 releases the switch. */
           {{"frame", 3}, {"tag", "swAB"}, {"value", {{"int", 0}}}},
           {{"frame", 3}, {"gauge", "ab"}, {"during", "click"}, {"messages", json::array()}},
       }},
  });
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
}

// One click is given in panel and one in gauge coordinates. The second, (99, 39), is the last
// pixel inside the 100 x 40 gauge. The setting goes from -0.3 to -0.2 in float arithmetic, and
// reals are compared exactly, so the expected value is written as that float widened to double,
// -0.20000001788139343, and not as -0.2.
TEST_F(HostApp, ClicksInPanelAndGaugeCoordinatesReachTheSameQuadrants) {
  /* (15, 10) on the panel is (5, 5) on the auto-brake: its upper left, switch on. */
  const ProcessResult result = Run({
      {"frames", 2},
      {"initial", {{"data", {{"AB_C", {{"real", -0.3}}}, {"swAB", {{"int", 0}}}}}, {"vehicle", {{"queryA", 45.0}}}}},
      {"timeline",
       {{{"frame", 1}, {"clicks", {{{"x", 15}, {"y", 10}}}}},
        {{"frame", 2}, {"clicks", {{{"gauge", "ab"}, {"x", 99}, {"y", 39}}}}}}},
      {"expect",
       {{{"frame", 1}, {"tag", "swAB"}, {"value", {{"int", 1}}}},
        {{"frame", 1}, {"sounds", {"switchup.wav"}}},
        /* Lower right steps down: 0.3f - 0.1f lies halfway between two floats and rounds to the even one. */
        {{"frame", 2}, {"tag", "AB_C"}, {"value", {{"real", -0.20000001788139343}}}},
        {{"frame", 2}, {"gauge", "ab"}, {"sounds", {"switchdn.wav"}}},
        {{"noReports", "warning"}}}},
  });
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
}

TEST_F(HostApp, LongRunsReportProgressUnlessQuiet) {
  const json scenario = {{"frames", 120}};
  const ProcessResult loud = Run(scenario);
  EXPECT_EQ(loud.exitCode, 0) << loud.err;
  // Frame 12 is a tenth of the way through 120. The line break in the pattern makes sure the
  // progress entry ends there.
  EXPECT_THAT(loud.err, HasSubstr("frame 12/120\n"));
  EXPECT_THAT(loud.err, HasSubstr("frame 120/120\n"));
  const ProcessResult quiet = Run(scenario, {"--quiet"});
  EXPECT_EQ(quiet.exitCode, 0);
  // The search is for the word with its space anywhere, so a single progress line of any frame
  // would fail it.
  EXPECT_THAT(quiet.err, Not(HasSubstr("frame ")));
}

TEST_F(HostApp, EveryOutputFileIsInPlaceWithNoTemporaryLeft) {
  // Frame 2 is run but not saved, so a file for it would show up as an extra entry in the set
  // below.
  const json scenario = {{"frames", 3}, {"save", {{"frames", {1, 3}}, {"scale", 3}}}};
  ASSERT_EQ(Run(scenario).exitCode, 0);
  /* A second run replaces the files of the first. */
  const ProcessResult result = Run(scenario);
  ASSERT_EQ(result.exitCode, 0) << result.err;
  // Four files for each of the two saved frames, namely panel, enlargement and one per gauge, plus
  // four for the run as a whole make twelve. The whole set is compared, so a temporary file left
  // behind fails the test just as a missing file does.
  const std::set<std::string> expected = {"frame-0001.png",    "frame-0001-x3.png", "frame-0001-ab.png",
                                          "frame-0001-at.png", "frame-0003.png",    "frame-0003-x3.png",
                                          "frame-0003-ab.png", "frame-0003-at.png", "sheet.png",
                                          "trace.jsonl",       "summary.json",      "report.html"};
  EXPECT_EQ(FilesIn(dir_ / "out"), expected);
}

/* The contact sheet of a run with more saved frames than it holds: 40 of
 * the 45, evenly spread, each the enlarged frame as saved beside it, in
 * rows of three under their labels; the sheet is built a band at a time as
 * the frames come, and every band must land where the whole sheet has it. */
TEST_F(HostApp, ContactSheetTilesAreTheSampledFramesEnlarged) {
  json frames = json::array();
  for (int frame = 1; frame <= 45; ++frame) frames.push_back(frame);
  json timeline = json::array();
  // Clicks fall on frames 2, 5, 8 up to 44, at y 30 on even frames and y 10 on odd ones. If
  // nothing changed during the run, a sheet that put the wrong frame into a cell could still pass.
  for (int frame = 2; frame <= 45; frame += 3)
    timeline.push_back({{"frame", frame}, {"clicks", {{{"gauge", "at"}, {"x", 75}, {"y", frame % 2 ? 10 : 30}}}}});
  const ProcessResult result =
      Run({{"frames", 45}, {"timeline", timeline}, {"save", {{"frames", frames}, {"scale", 2}}}});
  ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
  const Rgb sheet = ReadPng(dir_ / "out" / "sheet.png");
  // The tile is the 230 x 50 panel at scale 2. Fourteen rows are needed for 40 tiles in three
  // columns: thirteen full rows hold 39, and the last holds one.
  constexpr int kTiles = 40, kColumns = 3, kRows = 14, kGap = 8, kTileWidth = 460, kTileHeight = 100;
  // A gap stands before the first column and after each column: 8 + 3 * (460 + 8) = 1412.
  ASSERT_EQ(sheet.width, kGap + kColumns * (kTileWidth + kGap));
  // A row of cells is label, tile and gap, so after taking off the top gap the height must divide
  // evenly by the rows.
  ASSERT_EQ((sheet.height - kGap) % kRows, 0);
  const int cellHeight = (sheet.height - kGap) / kRows;
  // The label's height is worked out from the sheet instead of being fixed here, so the label may
  // change size without breaking the test.
  const int labelHeight = cellHeight - kTileHeight - kGap;
  ASSERT_GT(labelHeight, 0) << "no room for labels";
  for (int i = 0; i < kTiles; ++i) {
    // Integer division spreads 40 tiles over 45 frames with both ends included: tile 0 is frame 1
    // and tile 39 is frame 45. Tile 7 is 1 + 308 / 39 = 8 and tile 8 is 1 + 352 / 39 = 10, so
    // frame 9 is one of the five left out. It has to agree with the program's own choice of
    // frames.
    const int frame = 1 + i * 44 / (kTiles - 1);
    char name[32];
    std::snprintf(name, sizeof name, "frame-%04d-x2.png", frame);
    const Rgb tile = ReadPng(dir_ / "out" / name);
    ASSERT_EQ(tile.width, kTileWidth) << name;
    ASSERT_EQ(tile.height, kTileHeight) << name;
    // Tiles fill the sheet row by row. Tile 4 is in column 1 of row 1, so its left edge is 8 + 468
    // = 476, and its top lies one cell height plus one label below the first gap.
    const int left = kGap + (i % kColumns) * (kTileWidth + kGap);
    const int top = kGap + (i / kColumns) * cellHeight + labelHeight;
    // Wrong pixels are counted and reported once per tile; a check inside the loop could print up
    // to 46000 failures for one misplaced tile.
    int wrong = 0;
    for (int y = 0; y < kTileHeight; ++y)
      for (int x = 0; x < kTileWidth; ++x)
        wrong += std::memcmp(sheet.At(left + x, top + y), tile.At(x, y), 3) != 0;
    EXPECT_EQ(wrong, 0) << "tile " << i << " against " << name;
    /* The gap below each tile is the sheet's background, as at the sheet's corner. */
    EXPECT_EQ(std::memcmp(sheet.At(left, top + kTileHeight), sheet.At(0, 0), 3), 0) << "below tile " << i;
  }
  /* Past the last tile, the rest of its row of cells is background. */
  const int afterLast = kGap + (kTiles % kColumns) * (kTileWidth + kGap) + kTileWidth / 2;
  EXPECT_EQ(std::memcmp(sheet.At(afterLast, sheet.height - kGap - kTileHeight / 2), sheet.At(0, 0), 3), 0);
}

TEST_F(HostApp, InfoDescribesAPlugin) {
  const ProcessResult result = Host({"info", "autothrottle"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  // The runs of spaces are part of what is checked, as the values are printed in a column. The
  // last entry needs the function names side by side in one line, in this order.
  for (const char* line : {"SDK version   200", "name          AutoThrottle DLL", "version text  28/10/2002",
                           "version       101", "type \"gage\" (0x67616765), signature \"atrv\" (0x61747276)",
                           "DLLGetReferenceNumber DLLGetSDKVersion DLLInit DLLInitPrivate DLLKill"})
    EXPECT_THAT(result.out, HasSubstr(line));

  // A plug-in that cannot be found is a refusal like a bad scenario: status 2, with the name as it
  // was typed.
  const ProcessResult missing = Host({"info", "no_such_plugin"});
  EXPECT_EQ(missing.exitCode, 2);
  EXPECT_THAT(missing.err, HasSubstr("no_such_plugin"));
}

TEST_F(HostApp, UnknownCommandIsRefused) {
  const ProcessResult result = Host({"fly"});
  EXPECT_EQ(result.exitCode, 2);
  EXPECT_FALSE(fs::exists(dir_ / "out"));
}


/* ---- report.html ------------------------------------------------------------------ */

/* The text from the first occurrence of begin up to and including end ("" when absent). */
std::string Between(const std::string& text, const std::string& begin, const std::string& end) {
  // Takes the first end after begin, without regard to nesting. Where elements nest, callers
  // therefore pass a run of closing tags that is long enough to mark the outermost one.
  const size_t from = text.find(begin);
  if (from == std::string::npos) return "";
  const size_t to = text.find(end, from);
  return to == std::string::npos ? "" : text.substr(from, to + end.size() - from);
}

/* The table row of the report that holds this (escaped) text. */
std::string RowWith(const std::string& html, const std::string& text) {
  // Finds the first occurrence of the text, then widens to the nearest row start before it and row
  // end after it; 5 is the length of the closing tag. When the same text may occur in several
  // places, pass a cut-out of the page, such as one frame's box, to get the right row.
  const size_t at = html.find(text);
  if (at == std::string::npos) return "";
  const size_t from = html.rfind("<tr", at);
  const size_t to = html.find("</tr>", at);
  return from == std::string::npos || to == std::string::npos ? "" : html.substr(from, to + 5 - from);
}

/* Every src="..." of the page. */
std::vector<std::string> Sources(const std::string& html) {
  std::vector<std::string> sources;
  // Each step skips the five characters of src=" and reads up to the closing quote. The search
  // then resumes one character on, so pictures are returned in page order, with repeats kept.
  for (size_t at = html.find("src=\""); at != std::string::npos; at = html.find("src=\"", at + 1)) {
    const size_t end = html.find('"', at + 5);
    sources.push_back(html.substr(at + 5, end - at - 5));
  }
  return sources;
}

TEST_F(HostApp, ReportShowsTheSummaryTheExpectationsAndEveryFramesMessages) {
  const ProcessResult result = Run({
      {"frames", 3},
      /* 0.1 + 0.2 is 0.30000000000000004: the page must not round it to 0.3. */
      {"initial", {{"data", {{"AB_C", {{"real", 0.1 + 0.2}}}, {"swAB", {{"int", 0}}}}}, {"vehicle", {{"queryA", 45.0}}}}},
      {"timeline", {{{"frame", 1}, {"note", "switch on"}, {"clicks", {{{"gauge", "ab"}, {"x", 5}, {"y", 5}}}}}}},
      {"save", {{"frames", {1, 3}}}},
      {"expect",
       {{{"name", "switch stays on"}, {"frame", 3}, {"tag", "swAB"}, {"value", {{"int", 1}}}},
        {{"name", "wrong on purpose"}, {"frame", 2}, {"tag", "AB_C"}, {"value", {{"real", 9.0}}}}}},
  });
  // Status 1 is wanted here: the second expectation fails on purpose, giving the page both a
  // passing and a failing row.
  ASSERT_EQ(result.exitCode, 1) << result.out << result.err;
  EXPECT_THAT(result.out, HasSubstr("report.html"));
  const std::string html = ReadText(dir_ / "out" / "report.html");
  ASSERT_THAT(html, HasSubstr("</html>"));
  EXPECT_THAT(html, HasSubstr("FAILED: 1 of 2 expectations held"));
  EXPECT_THAT(RowWith(html, "switch stays on"), HasSubstr(">pass<"));
  const std::string wrong = RowWith(html, "wrong on purpose");
  EXPECT_THAT(wrong, HasSubstr(">FAIL<"));
  EXPECT_THAT(wrong, HasSubstr("expected real 9, got real 0.30000000000000004"));

  /* One box per frame; the one with the failed expectation is open. */
  const std::string frame1 = Between(html, "<details id=\"frame-1\"", "</details>");
  const std::string frame2 = Between(html, "<details id=\"frame-2\"", "</details>");
  const std::string frame3 = Between(html, "<details id=\"frame-3\"", "</details>");
  // An empty cut-out would satisfy the checks below that something is absent, so the boxes must be
  // found first.
  ASSERT_FALSE(frame1.empty() || frame2.empty() || frame3.empty()) << html;
  EXPECT_THAT(frame1, HasSubstr("frame 1: switch on"));
  EXPECT_THAT(frame2, HasSubstr("<details id=\"frame-2\" open>"));
  EXPECT_THAT(frame1 + frame3, Not(HasSubstr(" open>")));
  // The run has three frames, so a fourth box would be one too many.
  EXPECT_FALSE(html.find("id=\"frame-4\"") != std::string::npos);

  /* Sent as primed, answered at full precision; an unknown tag unanswered; a set has no answer. */
  EXPECT_THAT(frame1, HasSubstr("<tr><td>ab</td><td>DrawGauge</td><td class=\"code\">getd</td><td class=\"code\">AB_C</td>"
                                "<td class=\"code\">real</td><td class=\"value\">0</td>"
                                "<td class=\"value\">0.30000000000000004</td><td>yes</td></tr>"));
  EXPECT_THAT(frame1, HasSubstr("<td class=\"code\">TASC</td><td class=\"code\">real</td><td class=\"value\">0</td>"
                                "<td class=\"value\">0</td><td class=\"fail\">no</td>"));
  // The search runs in frame 1's box alone, since that is where the click happened.
  EXPECT_THAT(RowWith(frame1, "<td>GaugeMouseClick</td><td class=\"code\">setd</td><td class=\"code\">swAB</td>"),
              HasSubstr("<td class=\"value\">1</td><td class=\"value\">1</td><td class=\"quiet\">-</td>"));
  EXPECT_THAT(RowWith(frame1, "switchup.wav"), HasSubstr("<td>ab</td>"));
  EXPECT_THAT(frame2, Not(HasSubstr("switchup.wav")));

  /* Saved frames and the sheet are shown from the files beside the page. */
  EXPECT_THAT(frame1, HasSubstr("src=\"frame-0001.png\""));
  // Frame 2 is not among the saved frames, so there is no file its box could show.
  EXPECT_THAT(frame2, Not(HasSubstr("<img")));
  const std::vector<std::string> sources = Sources(html);
  EXPECT_THAT(sources, ::testing::Contains("sheet.png"));
  for (const std::string& source : sources) EXPECT_TRUE(fs::exists(dir_ / "out" / source)) << source;
  EXPECT_THAT(Summary()["files"], ::testing::Contains("report.html"));
}

TEST_F(GoldenPicture, ReportEscapesWhatFilesSayAndShowsAFailedGoldenSideBySide) {
  const Rgb golden = Nudged(changed_, 9);
  // The file name carries an ampersand and an apostrophe, so it has to be opened as it stands but
  // escaped when shown on the page. Run is used instead of Compare because Compare has a fixed
  // golden name.
  WritePng(dir_ / "gold&'en.png", golden);
  const ProcessResult result = Run({
      {"frames", 2},
      {"timeline", {{{"frame", 1}, {"note", "<b>bold</b> & \"quoted\""}}}},
      {"expect",
       {{{"name", "<script>alert('x')</script>"}, {"frame", 1}, {"tag", "swAB"}, {"value", {{"int", 5}}}},
        {{"frame", 2}, {"image", "gold&'en.png"}}}},
  });
  ASSERT_EQ(result.exitCode, 1) << result.out << result.err;
  const std::string html = ReadText(dir_ / "out" / "report.html");
  ASSERT_THAT(html, HasSubstr("</html>"));
  /* No script at all, nothing fetched from elsewhere. */
  EXPECT_THAT(html, Not(HasSubstr("<script")));
  EXPECT_THAT(html, Not(HasSubstr("<b>")));
  EXPECT_THAT(html, Not(HasSubstr("http")));
  EXPECT_THAT(html, HasSubstr("&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"));
  EXPECT_THAT(html, HasSubstr("&lt;b&gt;bold&lt;/b&gt; &amp; &quot;quoted&quot;"));
  EXPECT_THAT(RowWith(html, "&lt;script&gt;"), HasSubstr(">FAIL<"));
  // The image expectation has no name of its own and gets one made from its file. RowWith searches
  // the page's source, so the text must be given in its escaped form.
  const std::string image = RowWith(html, "panel matches gold&amp;&#39;en.png");
  EXPECT_THAT(image, HasSubstr(">FAIL<"));
  // With no tolerance given both limits are 0, so all five nudged pixels count and none are
  // allowed.
  EXPECT_THAT(image, HasSubstr("5 pixels differ by more than 0"));

  /* Expected, actual and difference side by side, each a file beside the page. */
  const std::string pictures = Between(html, "src=\"expected-expect1.png\"", "</tr>");
  EXPECT_THAT(pictures, HasSubstr("src=\"actual-expect1.png\""));
  EXPECT_THAT(pictures, HasSubstr("src=\"diff-expect1.png\""));
  for (const std::string& source : Sources(html)) EXPECT_TRUE(fs::exists(dir_ / "out" / source)) << source;
  // The page keeps its own copy of the golden, so expected and actual can be told apart here: the
  // nudged picture against the panel as drawn.
  EXPECT_EQ(ReadPng(dir_ / "out" / "expected-expect1.png"), golden);
  EXPECT_EQ(ReadPng(dir_ / "out" / "actual-expect1.png"), panel_);

  /* And in one place to flip between: a button for each picture, one shown at a time, the golden first. */
  const std::string compare = Between(html, "<div class=\"compare\">", "</div></div></div></div>");
  ASSERT_FALSE(compare.empty()) << html;
  // The opening tag has its own "compare" at position 12, so searching from 20 skips it, and a hit
  // would be a second control in the same row.
  EXPECT_EQ(Between(html, "<div class=\"compare\">", "</tr>").find("compare\">", 20), std::string::npos)
      << "one flip control for the one failed golden";
  // The 1 in these ids is the expectation's index. All four buttons share the name "compare-1",
  // which makes them one radio group, so a browser lets just one be chosen; the label's "for" must
  // repeat the button's id to switch it.
  for (const char* view : {"expected", "actual", "difference", "slide"}) {
    const std::string id = std::string("compare-1-") + view;
    EXPECT_THAT(compare, HasSubstr("<input type=\"radio\" class=\"show-" + std::string(view) + "\" name=\"compare-1\" id=\"" + id + "\""));
    EXPECT_THAT(compare, HasSubstr("<label for=\"" + id + "\">"));
  }
  EXPECT_THAT(compare, HasSubstr("id=\"compare-1-expected\" checked>"));
  size_t checked = 0;
  // The leading space picks out the attribute, so exactly one button may be preselected.
  for (size_t at = compare.find(" checked"); at != std::string::npos; at = compare.find(" checked", at + 1)) ++checked;
  EXPECT_EQ(checked, 1u);
  const std::string stage = Between(compare, "<div class=\"stage\">", "</div></div></div>");
  EXPECT_THAT(stage, HasSubstr("show-expected\" src=\"expected-expect1.png\""));
  EXPECT_THAT(stage, HasSubstr("show-actual\" src=\"actual-expect1.png\""));
  EXPECT_THAT(stage, HasSubstr("show-difference\" src=\"diff-expect1.png\""));
  /* Each view is shown by its own button's rule in the page's style. */
  for (const char* view : {"expected", "actual", "difference", "slide"})
    EXPECT_THAT(html, HasSubstr(std::string(".compare input.show-") + view + ":checked ~ .stage > .show-" + view));
}

TEST_F(HostApp, RefusedRunLeavesTheEarlierReportAsItWas) {
  // A passing run first, so there is an earlier report to preserve; the word checked next makes
  // sure it is a real one and not an empty file that would trivially stay the same.
  ASSERT_EQ(Run({{"frames", 1}}).exitCode, 0);
  const std::string before = ReadText(dir_ / "out" / "report.html");
  ASSERT_THAT(before, HasSubstr("PASSED"));
  /* Refused only once the panel is loaded: the latest point at which a run stops before its first frame. */
  const ProcessResult refused =
      Run({{"frames", 1}, {"expect", {{{"name", "<i>x</i>"}, {"frame", 1}, {"gauge", "nope"}, {"sounds", json::array()}}}}});
  EXPECT_EQ(refused.exitCode, 2) << refused.err;
  EXPECT_EQ(ReadText(dir_ / "out" / "report.html"), before);
}

/* ---- --update-goldens --------------------------------------------------------------- */

TEST_F(GoldenPicture, UpdateGoldensWritesTheActualPicturesAndTheNextRunPasses) {
  // The three expectations cover a golden that differs, one whose folders golden/new do not exist
  // yet, and a value that is wrong whatever the goldens say.
  WritePng(dir_ / "stale.png", Nudged(changed_, 3));
  const json scenario = {
      {"frames", 2},
      {"expect",
       {{{"frame", 2}, {"image", "stale.png"}},
        {{"frame", 2}, {"gauge", "ab"}, {"image", "golden/new/ab.png"}},
        {{"name", "still counts"}, {"frame", 2}, {"tag", "swAB"}, {"value", {{"int", 7}}}}}},
  };
  /* Without the flag a golden that is not there refuses the scenario. */
  EXPECT_EQ(Run(scenario).exitCode, 2);

  const ProcessResult update = Run(scenario, {"--update-goldens"});
  // Still 1, because updating goldens does not excuse the third expectation; the two image
  // expectations must not be among the failures.
  EXPECT_EQ(update.exitCode, 1) << update.out << update.err;
  // The count comes from comparing the old file with the new picture, here the five nudged pixels.
  EXPECT_THAT(update.out, HasSubstr("stale.png written (5 pixels changed)"));
  EXPECT_THAT(update.out, HasSubstr("golden/new/ab.png written (new)"));
  EXPECT_THAT(update.err, HasSubstr("FAILED expect[2] \"still counts\""));
  EXPECT_THAT(update.err, Not(HasSubstr("FAILED expect[0]")));
  EXPECT_THAT(update.err, Not(HasSubstr("FAILED expect[1]")));
  EXPECT_EQ(ReadPng(dir_ / "stale.png"), panel_);
  EXPECT_EQ(ReadPng(dir_ / "golden" / "new" / "ab.png"), gauge_);
  EXPECT_THAT(FilesIn(dir_), Not(::testing::Contains(::testing::HasSubstr(".tmp"))));
  // Read now, because the next run replaces summary.json.
  const json written = Summary()["expectations"];
  EXPECT_EQ(written[0]["goldenWritten"], "stale.png");
  EXPECT_THAT(ReadText(dir_ / "out" / "report.html"), HasSubstr("golden written: golden/new/ab.png (new)"));

  const ProcessResult check = Run(scenario);
  EXPECT_EQ(check.exitCode, 1) << check.err;
  const json checked = Summary()["expectations"];
  EXPECT_TRUE(checked[0]["passed"].get<bool>()) << checked.dump();
  EXPECT_TRUE(checked[1]["passed"].get<bool>()) << checked.dump();
  EXPECT_FALSE(checked[2]["passed"].get<bool>());
  // The mark belongs to the run that wrote the golden, so an ordinary run that merely matches it
  // must not carry it.
  EXPECT_FALSE(checked[0].contains("goldenWritten"));
}

TEST_F(GoldenPicture, UpdateGoldensRefusesTwoPicturesForOneFile) {
  // The first two expectations produce the same picture for one file, which is allowed. The third
  // would put the gauge's surface into the same file, and that is the one that fails, leaving the
  // first picture in place.
  const ProcessResult result = Run({{"frames", 2},
                                    {"expect",
                                     {{{"frame", 2}, {"image", "same.png"}},
                                      {{"frame", 2}, {"image", "same.png"}},
                                      {{"frame", 2}, {"gauge", "ab"}, {"image", "same.png"}}}}},
                                   {"--update-goldens"});
  EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
  EXPECT_THAT(result.err, Not(HasSubstr("FAILED expect[1]")));
  EXPECT_THAT(result.err, HasSubstr("FAILED expect[2]"));
  EXPECT_THAT(result.err, HasSubstr("an earlier expectation writes a different picture to the golden same.png"));
  EXPECT_EQ(ReadPng(dir_ / "same.png"), panel_);
}

/* ---- golden review: update modes, stale goldens, the accepting command ------------- */

/* Sets an environment variable for the programs a test starts, and takes it away after. */
class ScopedEnvironment {
 public:
  // The variable is set for the whole test process, and programs started while this object lives
  // inherit it. The destructor removes the variable and does not bring back a value it had before.
  ScopedEnvironment(const char* name, const std::string& value) : name_(name) { Set(value.c_str()); }
  ~ScopedEnvironment() { Set(nullptr); }

 private:
  void Set(const char* value) {
#if defined(_WIN32)
    // On Windows an empty value is how _putenv_s removes a variable, so there an empty string
    // cannot be told from none.
    _putenv_s(name_, value == nullptr ? "" : value);
#else
    // The 1 makes setenv replace an existing value.
    if (value == nullptr) unsetenv(name_);
    else setenv(name_, value, 1);
#endif
  }
  // Only the pointer is kept, so the name must outlive the object; callers pass string literals.
  const char* name_;
};

/* A command line as gauge-host prints it, split into its words: words are
 * separated by spaces, and quoted in '...' (POSIX) or "..." (Windows). */
std::vector<std::string> CommandWords(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  // Tells an empty quoted word from no word at all: '' yields an empty entry, while several spaces
  // in a row yield nothing. Quoted and bare parts that touch are joined, so a 'b c'd splits into
  // "a" and "b cd".
  bool inWord = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == ' ') {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
    } else if (c == '\'') {
      const size_t end = line.find('\'', i + 1);
      word += line.substr(i + 1, end - i - 1);
      i = end;
      inWord = true;
    } else if (c == '"') {
      for (++i; i < line.size() && line[i] != '"'; ++i) {
        // Inside double quotes a backslash is dropped just before a quote and kept elsewhere, so a
        // Windows path such as "C:\my dir\x" comes through unchanged.
        if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '"') ++i;
        word += line[i];
      }
      inWord = true;
    } else {
      word += c;
      inWord = true;
    }
  }
  // The last word has no space after it to complete it.
  if (inWord) words.push_back(word);
  return words;
}

/* Runs a command as gauge-host printed it, from dir. Natively its first word
 * is the program. Under Wine the line starts with the SDK's Wine runner that
 * started this test and gauge-host.exe's Linux path (the user's shell is a
 * Linux one): this Windows program checks both and stands in for the
 * runner, starting that gauge-host.exe with the rest. */
ProcessResult RunPrinted(const std::string& line, const std::string& dir) {
  std::vector<std::string> words = CommandWords(line);
#if defined(_WIN32)
  const char* runner = std::getenv("GAUGE_WINE_RUN");
  const std::string host = GAUGE_HOST_PROGRAM;
  // Three words are the least that make sense: runner, program and one argument. Wine shows the
  // Linux root as drive Z:, so dropping those two characters turns Z:/a/gauge-host.exe into the
  // /a/gauge-host.exe expected in the printed line.
  if (runner == nullptr || words.size() < 3 || words[0] != runner || host.rfind("Z:", 0) != 0 ||
      words[1] != host.substr(2)) {
    // ADD_FAILURE is used because the fatal ASSERT macros cannot appear in a function that returns
    // a value. The empty result that follows lets the caller go on to its own checks.
    ADD_FAILURE() << "not started through the Wine runner " << (runner ? runner : "(none)") << " and " << host
                  << ": " << line;
    return {};
  }
  // The first two words were the runner and the program; what remains are the arguments, which go
  // to the program directly.
  words.erase(words.begin(), words.begin() + 2);
  return RunProcess(host, words, dir);
#else
  if (words.size() < 2) {
    ADD_FAILURE() << "not a command: " << line;
    return {};
  }
  return RunProcess(words[0], {words.begin() + 1, words.end()}, dir);
#endif
}

/* The rest of the line that follows the first occurrence of prefix at or after from ("" when none). */
std::string LineAfter(const std::string& text, const std::string& prefix, size_t from = 0) {
  // A starting point of npos, as an unsuccessful find gives, also ends here with "", so callers
  // may pass a find result straight in.
  const size_t at = text.find(prefix, from);
  if (at == std::string::npos) return "";
  const size_t start = at + prefix.size();
  // Without a line break the difference is still larger than what is left, and substr stops at the
  // end of the text.
  return text.substr(start, text.find('\n', start) - start);
}

// Used to show that a file was left alone: it compares stored content, whereas ReadPng would treat
// two differently encoded files with the same pixels as equal.
std::string Bytes(const fs::path& path) { return ReadText(path); }

/* Three goldens of the panel at frame 2 in golden/: one that matches, one
 * that differs, one that is not there. The two that are there get an old
 * time, so that a rewrite shows even within one clock tick. */
class GoldenReview : public GoldenPicture {
 protected:
  // The base class has to go first, since it makes the directory and the pictures that are written
  // here as goldens.
  void SetUp() override {
    GoldenPicture::SetUp();
    fs::create_directories(dir_ / "golden");
    WritePng(dir_ / "golden" / "same.png", panel_);
    WritePng(dir_ / "golden" / "changed.png", Nudged(changed_, 9));
    for (const char* name : {"same.png", "changed.png"}) {
      const fs::path path = dir_ / "golden" / name;
      // The time is moved back 400 days and then read again for the record, because a file system
      // may round what it is given; comparing with the computed time could fail on an untouched
      // file.
      fs::last_write_time(path, fs::last_write_time(path) - std::chrono::hours(24 * 400));
      before_[name] = {Bytes(path), fs::last_write_time(path)};
    }
  }

  // The order is relied on by index in the tests: 0 matches, 1 differs, 2 has no file. As it
  // stands, a run without an update flag is refused because of the third entry.
  const json scenario_ = {{"frames", 2},
                          {"expect",
                           {{{"frame", 2}, {"image", "golden/same.png"}},
                            {{"frame", 2}, {"image", "golden/changed.png"}},
                            {{"frame", 2}, {"image", "golden/missing.png"}}}}};
  // Content and time of each golden before the test, by bare file name. A name that is missing
  // from the map, as missing.png is, means the file did not exist.
  std::map<std::string, std::pair<std::string, fs::file_time_type>> before_;
};

// One way of asking for an update and the goldens it should write, by bare file name. The exit
// code is 0 only in the cases that write all three, because an unwritten changed.png or
// missing.png fails its expectation.
struct UpdateCase {
  const char* label;
  std::vector<std::string> args;
  const char* environment; /* GAUGE_UPDATE_GOLDENS, or null */
  std::set<std::string> written;
  int exitCode;
};

void PrintTo(const UpdateCase& update, std::ostream* out) { *out << update.label; }

class GoldenUpdateMode : public GoldenReview, public ::testing::WithParamInterface<UpdateCase> {};

TEST_P(GoldenUpdateMode, WritesExactlyTheGoldensItChoosesAndLeavesTheOthersAlone) {
  const UpdateCase& update = GetParam();
  // Held by pointer so that the variable is set only for cases that name a value, yet stays set
  // until the test ends and so covers the run.
  std::unique_ptr<ScopedEnvironment> environment;
  if (update.environment != nullptr) environment = std::make_unique<ScopedEnvironment>("GAUGE_UPDATE_GOLDENS", update.environment);
  const ProcessResult result = Run(scenario_, update.args);
  EXPECT_EQ(result.exitCode, update.exitCode) << result.out << result.err;
  for (const std::string name : {"same.png", "changed.png", "missing.png"}) {
    const fs::path path = dir_ / "golden" / name;
    const bool written = update.written.count(name) == 1;
    // Compared as two booleans, so a missing announcement and a false one both fail.
    EXPECT_EQ(result.out.find("golden/" + name + " written") != std::string::npos, written) << name << "\n" << result.out;
    if (written) {
      EXPECT_EQ(ReadPng(path), panel_) << name;
      // missing.png has no earlier time to compare with. For same.png the pixels are equal before
      // and after, so the changed time is what proves it was rewritten.
      if (before_.count(name)) {
        EXPECT_NE(fs::last_write_time(path), before_[name].second) << name;
      }
    } else if (before_.count(name)) {
      EXPECT_EQ(Bytes(path), before_[name].first) << name << " was rewritten";
      EXPECT_EQ(fs::last_write_time(path), before_[name].second) << name << " was touched";
    } else {
      EXPECT_FALSE(fs::exists(path)) << name;
    }
  }
  /* What is not written is still judged: the changed one fails, the missing one says how to write it. */
  if (!update.written.count("changed.png")) {
    EXPECT_THAT(result.err, HasSubstr("FAILED expect[1]")) << result.err;
  }
  if (!update.written.count("missing.png")) {
    EXPECT_THAT(LineAfter(result.err, "FAILED expect[2]"), HasSubstr("is missing; --update-goldens=missing writes it"));
  }
  EXPECT_THAT(FilesIn(dir_ / "golden"), Not(::testing::Contains(HasSubstr(".tmp"))));
}

// The cases cover each mode, the bare flag, the environment variable with and without a flag
// against it, and the choice by name. OnlyGoldenRepeated asks for all but names two files, so
// missing.png stays absent and the status is 1. Names for --only-golden are given as the scenario
// writes them, with the golden/ folder.
INSTANTIATE_TEST_SUITE_P(
    HostApp, GoldenUpdateMode,
    ::testing::Values(
        UpdateCase{"Missing", {"--update-goldens=missing"}, nullptr, {"missing.png"}, 1},
        UpdateCase{"Changed", {"--update-goldens=changed"}, nullptr, {"changed.png"}, 1},
        UpdateCase{"All", {"--update-goldens=all"}, nullptr, {"same.png", "changed.png", "missing.png"}, 0},
        UpdateCase{"BareFlagMeansAll", {"--update-goldens"}, nullptr, {"same.png", "changed.png", "missing.png"}, 0},
        UpdateCase{"FromTheEnvironment", {}, "changed", {"changed.png"}, 1},
        UpdateCase{"FlagWinsOverTheEnvironment", {"--update-goldens=missing"}, "all", {"missing.png"}, 1},
        UpdateCase{"OnlyTheNamedGolden", {"--update-goldens=all", "--only-golden", "golden/changed.png"}, nullptr,
                   {"changed.png"}, 1},
        UpdateCase{"OnlyGoldenRepeated",
                   {"--update-goldens", "--only-golden", "golden/changed.png", "--only-golden", "golden/same.png"}, nullptr,
                   {"same.png", "changed.png"}, 1}),
    [](const ::testing::TestParamInfo<UpdateCase>& info) { return std::string(info.param.label); });

TEST_F(GoldenReview, FailureGivesTheToleranceAndACommandThatAcceptsJustThatGolden) {
  // A copy, because the fixture's scenario is constant and shared by the helpers.
  json scenario = scenario_;
  // The nudge of 9 on five pixels exceeds both limits, so the golden still fails while the message
  // has non-default numbers to show.
  scenario["expect"][1]["maxChannelDiff"] = 2;
  scenario["expect"][1]["maxDifferingPixels"] = 4;
  WritePng(dir_ / "golden" / "missing.png", Nudged(changed_, 9)); /* a second golden that fails */
  const std::string otherBefore = Bytes(dir_ / "golden" / "missing.png");
  const ProcessResult failed = Run(scenario);
  ASSERT_EQ(failed.exitCode, 1) << failed.out << failed.err;
  const size_t line = failed.err.find("FAILED expect[1]");
  ASSERT_NE(line, std::string::npos) << failed.err;
  // The search starts at the failure's own line, so the first match after it belongs to expect[1]
  // and not to a neighbour.
  EXPECT_EQ(LineAfter(failed.err, "  tolerance: ", line), "maxChannelDiff 2, maxDifferingPixels 4");
  const std::string command = LineAfter(failed.err, "  accept it: ", line);
  EXPECT_THAT(command, HasSubstr("--update-goldens=changed --only-golden golden/changed.png"));
  EXPECT_THAT(LineAfter(failed.err, "  tolerance: ", failed.err.find("FAILED expect[2]")),
              HasSubstr("maxChannelDiff 0, maxDifferingPixels 0"));

  /* Run as printed, from where the run was made. */
  const ProcessResult accepted = RunPrinted(command, dir_.string());
  // The command runs on the scenario.json left by the last Run, tolerances included. One failing
  // golden must be accepted without touching the other, so both content and time of the remaining
  // files are compared below.
  EXPECT_EQ(accepted.exitCode, 1) << accepted.out << accepted.err; /* the other golden still fails */
  EXPECT_EQ(ReadPng(dir_ / "golden" / "changed.png"), panel_);
  EXPECT_EQ(Bytes(dir_ / "golden" / "missing.png"), otherBefore);
  EXPECT_EQ(Bytes(dir_ / "golden" / "same.png"), before_["same.png"].first);
  EXPECT_EQ(fs::last_write_time(dir_ / "golden" / "same.png"), before_["same.png"].second);

  const ProcessResult after = Run(scenario);
  EXPECT_THAT(after.err, Not(HasSubstr("FAILED expect[1]"))) << after.err;
  EXPECT_THAT(after.err, HasSubstr("FAILED expect[2]"));
}

TEST_F(GoldenReview, MissingGoldenSuggestsUpdatingTheMissingOnes) {
  const ProcessResult refused = Run(scenario_);
  EXPECT_EQ(refused.exitCode, 2) << refused.out << refused.err;
  EXPECT_THAT(refused.err, HasSubstr("expect[2].image"));
  EXPECT_THAT(refused.err, HasSubstr("--update-goldens=missing"));
  // One line break means the refusal is a single line, hint included.
  EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << refused.err;

  /* In a mode that does not write it, the missing one fails with the command that does. */
  const ProcessResult changed = Run(scenario_, {"--update-goldens=changed"});
  const std::string command = LineAfter(changed.err, "  accept it: ", changed.err.find("FAILED expect[2]"));
  EXPECT_THAT(command, HasSubstr("--update-goldens=missing --only-golden golden/missing.png"));
  // Status 0 needs all three goldens right: same.png always was, the run before has just rewritten
  // changed.png, and this command writes missing.png.
  EXPECT_EQ(RunPrinted(command, dir_.string()).exitCode, 0);
  EXPECT_EQ(ReadPng(dir_ / "golden" / "missing.png"), panel_);
}

TEST_F(GoldenReview, StaleGoldensAreListedAfterARunAndRemovedOnlyOnRequest) {
  // The third golden is supplied so that the run is not refused. The other files mark the limits
  // of what counts as stale: Older.PNG shows that the ending is matched in either case, notes.txt
  // is no picture, and deeper/ is a folder that no golden of the scenario lives in.
  WritePng(dir_ / "golden" / "missing.png", panel_);
  WritePng(dir_ / "golden" / "old-frame.png", gauge_);
  WritePng(dir_ / "golden" / "Older.PNG", gauge_);
  WriteText(dir_ / "golden" / "notes.txt", "not a picture");
  fs::create_directories(dir_ / "golden" / "deeper");
  WritePng(dir_ / "golden" / "deeper" / "elsewhere.png", gauge_);
  const std::set<std::string> stale = {"golden/Older.PNG", "golden/old-frame.png"};

  const ProcessResult listed = Run(scenario_);
  EXPECT_EQ(listed.exitCode, 1) << listed.err; /* changed.png differs */
  std::set<std::string> named;
  // The names are printed as shell words and may be quoted, so they are split the same way as
  // commands. Collecting them into a set makes the comparison independent of their order.
  for (size_t at = listed.out.find("stale golden  "); at != std::string::npos; at = listed.out.find("stale golden  ", at + 1))
    named.insert(CommandWords(LineAfter(listed.out, "stale golden  ", at)).at(0));
  EXPECT_EQ(named, stale) << listed.out;
  for (const std::string& name : stale) EXPECT_TRUE(fs::exists(dir_ / name)) << name;

  const ProcessResult removed = Run(scenario_, {"--remove-stale-goldens"});
  EXPECT_EQ(removed.exitCode, 1) << removed.err;
  for (const std::string& name : stale) {
    EXPECT_FALSE(fs::exists(dir_ / name)) << name;
    // The deletion must also be announced, in the same form as the listing with a word added.
    EXPECT_THAT(removed.out, HasSubstr("stale golden  " + name + " removed"));
  }
  for (const char* kept : {"golden/same.png", "golden/changed.png", "golden/missing.png", "golden/notes.txt",
                           "golden/deeper/elsewhere.png", "scenario.json", "panel.txt"})
    EXPECT_TRUE(fs::exists(dir_ / kept)) << kept;
  // Nothing stale is left, so a further run stays silent about it.
  EXPECT_THAT(Run(scenario_).out, Not(HasSubstr("stale golden")));
}

TEST_F(GoldenReview, GoldenOutsideTheScenariosFolderIsNeverWritten) {
  // A sibling of the test's directory, named after it so that tests in other directories do not
  // collide. It lies outside what the fixture owns, which is why the test removes it itself at the
  // end.
  const fs::path outside = dir_.parent_path() / (dir_.filename().string() + "_outside");
  fs::create_directories(outside);
  std::vector<std::string> images = {"../" + outside.filename().string() + "/up.png"};
#if !defined(_WIN32)
  fs::create_directory_symlink(outside, dir_ / "linked");
  images.push_back("linked/through-a-link.png");
  /* The golden itself a link that leads out. */
  fs::create_symlink(outside / "target.png", dir_ / "golden" / "link.png");
  images.push_back("golden/link.png");
#endif
  for (const std::string& image : images) {
    const ProcessResult result = Run({{"frames", 2}, {"expect", {{{"frame", 2}, {"image", image}}}}}, {"--update-goldens"});
    // Refused before the run with status 2, whichever way the path leads out: through "..",
    // through a linked folder, or through a linked file. The scenario text of the last two looks
    // like a path inside the folder.
    EXPECT_EQ(result.exitCode, 2) << image << "\n" << result.out << result.err;
    EXPECT_THAT(result.err, HasSubstr("expect[0].image: "));
    EXPECT_THAT(result.err, HasSubstr("is outside the scenario's folder"));
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
  }
  EXPECT_TRUE(FilesIn(outside).empty()) << "written outside the scenario's folder";
  EXPECT_FALSE(fs::exists(dir_ / "out"));
  std::error_code ignored;
  // The overload with an error code does not throw, so trouble while cleaning up cannot fail the
  // test.
  fs::remove_all(outside, ignored);
}

TEST_F(GoldenReview, GoldenOptionsThatChooseNothingAreRefused) {
  // In order: a name that no image expectation uses, a choice of goldens without an update to
  // choose for, and a mode that does not exist.
  const struct {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"--update-goldens", "--only-golden", "golden/nothere.png"}, "--only-golden golden/nothere.png: no image expectation"},
      {{"--only-golden", "golden/same.png"}, "--only-golden chooses among the goldens --update-goldens"},
      {{"--update-goldens=some"}, "--update-goldens"},
  };
  for (const auto& refused : cases) {
    const ProcessResult result = Run(scenario_, refused.args);
    EXPECT_EQ(result.exitCode, 2) << refused.error << "\n" << result.err;
    EXPECT_THAT(result.err, HasSubstr(refused.error));
    EXPECT_FALSE(fs::exists(dir_ / "out"));
  }
  // Set after the loop on purpose, since from here to the end of the test each started program
  // sees it and would otherwise disturb the cases above.
  const ScopedEnvironment environment("GAUGE_UPDATE_GOLDENS", "everything");
  const ProcessResult result = Run(scenario_);
  EXPECT_EQ(result.exitCode, 2);
  EXPECT_THAT(result.err, HasSubstr("GAUGE_UPDATE_GOLDENS=everything: expected missing, changed or all"));
  // The bad value must not fall back to some mode: the differing golden still has its earlier
  // content.
  EXPECT_EQ(Bytes(dir_ / "golden" / "changed.png"), before_["changed.png"].first);
}

}  // namespace
