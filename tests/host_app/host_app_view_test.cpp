/* host_app_view_test.cpp - gauge-host's view window, run headless as a process:
 * scripted frames and clicks, the screenshot of the whole window, the trace
 * it writes on exit, and what it refuses before a window opens.
 *
 * Both targets (gauge-host.exe under Wine). With no display the program picks an
 * off-screen video driver by itself, so nothing here sets one.
 */
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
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

namespace {

const std::string kDemoPanel = std::string(GAUGE_TEST_SOURCE_DIR) + "/assets/demo/panel.txt";

/* The window's size and the panel's place in it, as docs/host.md gives them. */
constexpr int kPanelLeft = 12, kPanelTop = 40;
int WindowWidth(int panelWidth, int scale) { return std::max(1180, panelWidth * scale + 12 + 380) + 24; }
int WindowHeight(int panelHeight, int scale) { return 40 + std::max(panelHeight * scale, 260) + 424; }

/* The demo panel: 236 x 64, autobrake at (12, 12), autothrottle at (124, 12), each 100 x 40. */
constexpr int kDemoWidth = 236, kDemoHeight = 64;

std::vector<json> ReadTrace(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<json> events;
  for (std::string line; std::getline(in, line);) events.push_back(json::parse(line));
  return events;
}

class View : public ScratchTest {
 protected:
  View() : ScratchTest("gauge_host_view_") {}
};

TEST_F(View, ScriptedClickReachesTheGaugeAndTheWindowIsSavedWhole) {
  /* --click before the panel: it takes one value, not the panel too. */
  const ProcessResult result = Host({"view", "--click", "37,22@2", kDemoPanel, "--frames", "3", "--screenshot",
                                     "shot.png", "--trace", "view.jsonl"});
  ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
  EXPECT_THAT(result.out, HasSubstr("leaks         none"));

  const Rgb shot = ReadPng(dir_ / "shot.png");
  EXPECT_EQ(shot.width, WindowWidth(kDemoWidth, 3));
  EXPECT_EQ(shot.height, WindowHeight(kDemoHeight, 3));

  /* Panel (37, 22) is autobrake (25, 10): its upper-left quadrant, which switches it on. */
  const std::vector<json> trace = ReadTrace(dir_ / "view.jsonl");
  std::vector<json> clicks;
  bool switchedOn = false;
  for (const json& event : trace) {
    if (event["kind"] == "call" && event["name"] == "GaugeMouseClick") clicks.push_back(event);
    if (event["kind"] == "message-sent" && event["during"] == "GaugeMouseClick" && event["message"]["id"] == "setd" &&
        event["message"]["tag"] == "swAB" && event["message"]["int"] == 1)
      switchedOn = true;
  }
  ASSERT_EQ(clicks.size(), 1u);
  EXPECT_EQ(clicks[0]["frame"], 2);
  EXPECT_EQ(clicks[0]["gauge"], "autobrake");
  EXPECT_EQ(clicks[0]["args"]["x"], "25");
  EXPECT_EQ(clicks[0]["args"]["y"], "10");
  EXPECT_TRUE(switchedOn);
  /* Written after Shutdown: the plug-ins' DLLKill is in it. */
  size_t kills = 0;
  for (const json& event : trace) kills += event["kind"] == "call" && event["name"] == "DLLKill";
  EXPECT_EQ(kills, 2u);
}

/* The screenshot grows with the scale only once the panel is wider than the side panel's minimum. */
TEST_F(View, WindowSizeFollowsTheScale) {
  for (int scale : {1, 4}) {
    const std::string name = "x" + std::to_string(scale) + ".png";
    const ProcessResult result =
        Host({"view", kDemoPanel, "--frames", "1", "--scale", std::to_string(scale), "--screenshot", name});
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    const Rgb shot = ReadPng(dir_ / name);
    EXPECT_EQ(shot.width, WindowWidth(kDemoWidth, scale)) << "scale " << scale;
    EXPECT_EQ(shot.height, WindowHeight(kDemoHeight, scale)) << "scale " << scale;
  }
}

/* With --scenario the view drives the host as run does: initial data, the
 * timeline's vehicle values and clicks. The panel in the screenshot is then
 * run's picture of the same frame, enlarged pixel for pixel. */
TEST_F(View, ScenarioFrameMatchesRunsPictureEnlarged) {
  const json scenario = {
      {"panel", kDemoPanel},
      {"frames", 3},
      {"initial",
       {{"data", {{"AB_C", {{"real", -0.7}}}, {"swAB", {{"int", 0}}}, {"TASC", {{"real", 180.0}}}, {"__AT", {{"int", 1}}}, {"apOn", {{"int", 1}}}}},
        {"vehicle", {{"queryA", 45.0}, {"queryB", 0}}}}},
      {"timeline",
       json::array({{{"frame", 2}, {"clicks", json::array({{{"gauge", "autobrake"}, {"x", 25}, {"y", 10}}})}},
                    {{"frame", 3}, {"data", {{"TASC", {{"real", 200.0}}}}}}})},
      {"save", {{"frames", {3}}, {"gauges", false}, {"sheet", false}}}};
  std::ofstream(dir_ / "scenario.json") << scenario.dump(2);
  const ProcessResult run = Host({"run", "scenario.json", "--out", "out", "--quiet"});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  const ProcessResult view = Host({"view", "--scenario", "scenario.json", "--frames", "3", "--scale", "2",
                                   "--screenshot", "shot.png"});
  ASSERT_EQ(view.exitCode, 0) << view.out << view.err;

  const Rgb frame = ReadPng(dir_ / "out" / "frame-0003.png");
  const Rgb shot = ReadPng(dir_ / "shot.png");
  ASSERT_EQ(frame.width, kDemoWidth);
  ASSERT_EQ(frame.height, kDemoHeight);
  ASSERT_EQ(shot.width, WindowWidth(kDemoWidth, 2));
  ASSERT_EQ(shot.height, WindowHeight(kDemoHeight, 2));
  for (int y = 0; y < 2 * frame.height; ++y)
    for (int x = 0; x < 2 * frame.width; ++x)
      for (int c = 0; c < 3; ++c)
        ASSERT_EQ(shot.At(kPanelLeft + x, kPanelTop + y)[c], frame.At(x / 2, y / 2)[c]) << "at (" << x << ", " << y << ")";
}

struct Refusal {
  const char* label;
  std::vector<std::string> args;
  const char* error; /* what the one line must say */
};

void PrintTo(const Refusal& refusal, std::ostream* out) { *out << refusal.label; }

class ViewRefuses : public View, public ::testing::WithParamInterface<Refusal> {
 protected:
  void SetUp() override {
    View::SetUp();
    std::ofstream(dir_ / "big.txt") << "panel 2000 10\n";
  }
};

TEST_P(ViewRefuses, WithOneLineAndStatus2BeforeAnyFrame) {
  const ProcessResult result = Host(GetParam().args);
  EXPECT_EQ(result.exitCode, 2) << result.out << result.err;
  EXPECT_THAT(result.err, HasSubstr(GetParam().error));
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
  EXPECT_FALSE(fs::exists(dir_ / "shot.png"));
  EXPECT_FALSE(fs::exists(dir_ / "t.jsonl"));
}

INSTANTIATE_TEST_SUITE_P(
    View, ViewRefuses,
    ::testing::Values(
        Refusal{"missing panel", {"view", "nowhere.txt", "--frames", "1", "--screenshot", "shot.png", "--trace", "t.jsonl"},
                "nowhere.txt: cannot open"},
        Refusal{"no panel at all", {"view", "--frames", "1", "--screenshot", "shot.png"}, "no panel"},
        Refusal{"click on no gauge", {"view", kDemoPanel, "--frames", "2", "--click", "2,2@1", "--screenshot", "shot.png"},
                "no gauge at panel position (2, 2)"},
        Refusal{"click without a frame", {"view", kDemoPanel, "--frames", "2", "--click", "37,22", "--screenshot", "shot.png"},
                "expected X,Y@FRAME"},
        Refusal{"click at frame 0", {"view", kDemoPanel, "--frames", "2", "--click", "37,22@0", "--screenshot", "shot.png"},
                "expected X,Y@FRAME"},
        Refusal{"screenshot without frames", {"view", kDemoPanel, "--screenshot", "shot.png"}, "--screenshot needs --frames"},
        Refusal{"panel too large at the scale", {"view", "big.txt", "--frames", "1", "--scale", "8", "--screenshot", "shot.png"},
                "at most 8192"}),
    [](const ::testing::TestParamInfo<Refusal>& info) {
      std::string name = info.param.label;
      for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      return name;
    });

}  // namespace
