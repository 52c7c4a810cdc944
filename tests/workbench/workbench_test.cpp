/* workbench_test.cpp - gauge-host view as a gauge author uses it: a build put
 * over the plug-in file while the view runs, a panel edited under it, edits
 * of the data store and vehicle values, a recorded session replayed by
 * `gauge-host run`, and the real window under Xvfb clicked with xdotool.
 *
 * The view runs as a process in a scratch directory. Where a test changes a
 * file under a running view, the view's --script says where to wait: "mark
 * F" writes F for the test to see, "wait-reload" holds the view until the
 * change has been reloaded (or refused). Native only.
 */
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "scratch.h"
#include "loader/search_paths.h"
#include "app/workbench/elide.h"
#include "app/workbench/session.h"
#include "app/workbench/sound.h"

extern char** environ;

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

const std::string kDemoPanel = std::string(GAUGE_TEST_SOURCE_DIR) + "/assets/demo/panel.txt";
constexpr int kPanelLeft = 12, kPanelTop = 40;

/* A script that lets a test change files twice, after frames 1 and 2. */
const char* const kTwoReloads = "1 mark ready\n1 wait-reload 20\n2 mark ready2\n2 wait-reload 20\n";

/* The probe's two builds fill their surface with these. */
constexpr unsigned char kRed[3] = {0xD0, 0x30, 0x30};
constexpr unsigned char kGreen[3] = {0x30, 0xC0, 0x40};

std::string Bytes(const fs::path& path) { return ReadText(path); }

void Write(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

bool WaitFor(const fs::path& path, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(int64_t(seconds * 1000));
  while (std::chrono::steady_clock::now() < deadline) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

std::vector<json> ReadTrace(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<json> events;
  for (std::string line; std::getline(in, line);) events.push_back(json::parse(line));
  return events;
}

/* Every "setd" of tag as sent: (frame, int value). */
std::vector<std::pair<int, int>> Stores(const std::vector<json>& trace, const std::string& tag) {
  std::vector<std::pair<int, int>> stores;
  for (const json& event : trace)
    if (event["kind"] == "message-sent" && event["message"]["id"] == "setd" && event["message"]["tag"] == tag)
      stores.emplace_back(event["frame"].get<int>(), event["message"]["int"].get<int>());
  return stores;
}

/* Every "getd" of tag as the host left it, in frame: "unanswered", "int N" or "real X". */
std::vector<std::string> Answers(const std::vector<json>& trace, const std::string& tag, int frame) {
  std::vector<std::string> answers;
  for (const json& event : trace) {
    if (event["kind"] != "message-answered" || event["frame"] != frame || event["message"]["id"] != "getd" ||
        event["message"]["tag"] != tag)
      continue;
    const json& m = event["message"];
    if (event["args"]["outcome"] != "answered") answers.push_back("unanswered");
    else if (m["dataType"] == "int ") answers.push_back("int " + std::to_string(m["int"].get<int>()));
    else answers.push_back("real " + m["real"].get<std::string>());
  }
  return answers;
}

size_t Calls(const std::vector<json>& trace, const std::string& name) {
  return size_t(std::count_if(trace.begin(), trace.end(),
                              [&](const json& e) { return e["kind"] == "call" && e["name"] == name; }));
}

bool SameColour(const unsigned char* pixel, const unsigned char* colour) {
  return pixel[0] == colour[0] && pixel[1] == colour[1] && pixel[2] == colour[2];
}

class Workbench : public ScratchTest {
 protected:
  Workbench() : ScratchTest("gauge_workbench_") {}
  void SetUp() override {
    ScratchTest::SetUp();
    fs::create_directories(dir_ / "plugins");
    fs::copy_file(WB_PROBE_RED, plugin(), fs::copy_options::overwrite_existing);
    WritePanel(5);
  }
  fs::path plugin() const { return dir_ / "plugins" / ("reload_probe" GAUGE_TEST_PLUGIN_SUFFIX); }
  void WritePanel(int tint) {
    Write(dir_ / "panel.txt", "panel 40 20 background #000000\n"
                              "gauge plugins/reload_probe" GAUGE_TEST_PLUGIN_SUFFIX
                              " signature rlpr at 0 0 size 40 20 name probe\n"
                              "  tint " + std::to_string(tint) + "\nend\n");
  }
  /* Runs the view with args, the script text and --trace t.jsonl while the
   * changes run beside it: the first once the view has written the file
   * "ready", the second "ready2", and so on. */
  ProcessResult ViewWhile(std::vector<std::string> args, const std::string& script,
                          const std::vector<std::function<void()>>& changes) {
    Write(dir_ / "script.txt", script);
    args.insert(args.begin(), "view");
    for (const char* more : {"--script", "script.txt", "--trace", "t.jsonl"}) args.push_back(more);
    ProcessResult result;
    std::thread view([&] { result = Host(args); });
    for (size_t i = 0; i < changes.size(); ++i)
      if (WaitFor(dir_ / (i == 0 ? std::string("ready") : "ready" + std::to_string(i + 1)), 30)) changes[i]();
    view.join();
    return result;
  }
  ProcessResult ViewWhile(const std::string& script, int frames, const std::function<void()>& change) {
    return ViewWhile({"panel.txt", "--frames", std::to_string(frames)}, script, {change});
  }
  std::vector<json> Trace() { return ReadTrace(dir_ / "t.jsonl"); }
};

/* A new build written over the file, in two parts a moment apart as a linker
 * writes it: the view waits for the whole file, unloads the old build and
 * carries on with the data store it had. */
/* The toolbar's status text, cut to the room left on its line: a width of 7 per byte, as a fixed-pitch font. */
struct ElideCase {
  const char* label;
  std::string text;
  float width;
  std::string shown;
};
void PrintTo(const ElideCase& c, std::ostream* out) { *out << c.label; }

class ToolbarStatus : public ::testing::TestWithParam<ElideCase> {};

TEST_P(ToolbarStatus, FitsTheRoomLeftOrIsCutWithDots) {
  const ElideCase& c = GetParam();
  const auto measure = [](std::string_view text) { return 7.0f * float(text.size()); };
  const std::string shown = gauge_workbench::Elided(c.text, c.width, measure);
  EXPECT_EQ(shown, c.shown);
  EXPECT_LE(measure(shown), std::max(c.width, measure("...")));
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ToolbarStatus,
    ::testing::Values(
        ElideCase{"FitsWhole", "reloaded", 56, "reloaded"},
        ElideCase{"LongVerdictIsCut", "CRASHED: fault.so, DrawGauge, frame 3: SIGSEGV", 70, "CRASHED..."},
        ElideCase{"OneByteOver", "abcdefghi", 56, "abcde..."},
        /* "é" is two bytes: the cut falls before it, not inside it. */
        ElideCase{"NeverSplitsACharacter", "caf\xC3\xA9 au lait", 49, "caf..."},
        ElideCase{"OnlyTheFirstLine", "first line\nsecond line", 1000, "first line..."},
        ElideCase{"NoRoomAtAll", "anything", 0, "..."}),
    [](const auto& info) { return std::string(info.param.label); });

/* Without an audio device (ALSA asked for, no card behind it) the player
 * says once, itself, that sound is off: the audio library prints nothing. */
TEST(SoundPlayer, WithoutADeviceSaysOnceThatSoundIsOffAndTheLibraryStaysQuiet) {
  const char* before = std::getenv("SDL_AUDIODRIVER");
  const std::string kept = before ? before : "";
  setenv("SDL_AUDIODRIVER", "alsa", 1);
  gauge_workbench::SoundPlayer player({std::string(GAUGE_TEST_SOURCE_DIR) + "/assets"});
  player.SetMuted(false);
  ::testing::internal::CaptureStderr();
  const bool first = player.Play("switchup.wav");
  const std::string firstError = player.lastError();
  const bool second = player.Play("switchdn.wav");
  const std::string printed = ::testing::internal::GetCapturedStderr();
  if (before) setenv("SDL_AUDIODRIVER", kept.c_str(), 1); else unsetenv("SDL_AUDIODRIVER");
  if (player.deviceOpen()) GTEST_SKIP() << "this machine has an audio device";
  EXPECT_FALSE(first);
  EXPECT_FALSE(second);
  EXPECT_THAT(firstError, ::testing::HasSubstr("sound is off"));
  EXPECT_EQ(player.lastError(), "") << "said again";
  EXPECT_EQ(printed, "");
}

TEST_F(Workbench, NewBuildReplacesTheOldAndTheDataStoreIsKept) {
  const std::string green = Bytes(WB_PROBE_GREEN);
  const ProcessResult result = ViewWhile(
      "3 screenshot before.png\n3 mark ready\n3 wait-reload 20\n6 screenshot after.png\n", 6, [&] {
        {
          std::ofstream out(plugin(), std::ios::binary | std::ios::trunc);
          out.write(green.data(), std::streamsize(green.size() / 2));
          out.flush();
          std::this_thread::sleep_for(std::chrono::milliseconds(15));
          out.write(green.data() + green.size() / 2, std::streamsize(green.size() - green.size() / 2));
        }
      });
  ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
  EXPECT_THAT(result.out, HasSubstr("reloaded reload_probe" GAUGE_TEST_PLUGIN_SUFFIX " (build 2) in "));
  EXPECT_THAT(result.out, HasSubstr("data store kept"));
  EXPECT_THAT(result.out, Not(HasSubstr("not loaded")));

  EXPECT_TRUE(SameColour(ReadPng(dir_ / "before.png").At(kPanelLeft + 5, kPanelTop + 5), kRed));
  EXPECT_TRUE(SameColour(ReadPng(dir_ / "after.png").At(kPanelLeft + 5, kPanelTop + 5), kGreen));

  /* The count goes on where it was: build 2 read the 3 that build 1 stored. */
  const std::vector<json> trace = Trace();
  const std::vector<std::pair<int, int>> counts = Stores(trace, "cnt ");
  const std::vector<std::pair<int, int>> expected = {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}};
  EXPECT_EQ(counts, expected);
  /* The old build was shut down whole before the new one was started. */
  EXPECT_EQ(Calls(trace, "DLLInit"), 2u);
  EXPECT_EQ(Calls(trace, "DestroyGauge"), 2u);
  EXPECT_EQ(Calls(trace, "DLLKill"), 2u);
  size_t firstKill = 0, secondInit = 0, inits = 0;
  for (size_t i = 0; i < trace.size(); ++i) {
    if (trace[i]["kind"] != "call") continue;
    if (trace[i]["name"] == "DLLKill" && firstKill == 0) firstKill = i;
    if (trace[i]["name"] == "DLLInit" && ++inits == 2) secondInit = i;
  }
  EXPECT_LT(firstKill, secondInit);
  EXPECT_THAT(result.out, HasSubstr("leaks         none"));
}

struct BadBuild {
  const char* label;
  std::function<std::string()> bytes;
  const char* why;
};
void PrintTo(const BadBuild& bad, std::ostream* out) { *out << bad.label; }

class WorkbenchRefusesBuild : public Workbench, public ::testing::WithParamInterface<BadBuild> {};

/* A build that stays broken is looked at, refused with the reason, and the
 * old one draws on without a break. */
TEST_P(WorkbenchRefusesBuild, AndTheOldBuildRunsOn) {
  const ProcessResult result = ViewWhile("2 mark ready\n2 wait-reload 20\n4 screenshot after.png\n", 4,
                                         [&] { Write(plugin(), GetParam().bytes()); });
  ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
  EXPECT_THAT(result.out, HasSubstr("reload_probe" GAUGE_TEST_PLUGIN_SUFFIX " (build 2) not loaded: "));
  EXPECT_THAT(result.out, HasSubstr(GetParam().why));
  EXPECT_THAT(result.out, HasSubstr("build 1 runs on"));
  EXPECT_TRUE(SameColour(ReadPng(dir_ / "after.png").At(kPanelLeft + 5, kPanelTop + 5), kRed));
  const std::vector<json> trace = Trace();
  EXPECT_EQ(Calls(trace, "DLLInit"), 1u);
  const std::vector<std::pair<int, int>> expected = {{1, 1}, {2, 2}, {3, 3}, {4, 4}};
  EXPECT_EQ(Stores(trace, "cnt "), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Workbench, WorkbenchRefusesBuild,
    ::testing::Values(BadBuild{"cut_short", [] { return Bytes(WB_PROBE_GREEN).substr(0, 300); }, "does not export"},
                      BadBuild{"not_a_library", [] { return std::string("this is no library\n"); }, "not a library"}),
    [](const ::testing::TestParamInfo<BadBuild>& info) { return std::string(info.param.label); });

/* A build that looks loadable but does not start (another SDK version) is
 * found out only once the old build is shut down: the old build is started
 * again with the data it had, and draws on. */
TEST_F(Workbench, ABuildThatDoesNotStartBringsTheOldOneBack) {
  const ProcessResult result = ViewWhile("2 mark ready\n2 wait-reload 20\n4 screenshot after.png\n", 4,
                                         [&] { Write(plugin(), Bytes(WB_OTHER_SDK_VERSION)); });
  ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
  EXPECT_THAT(result.out, HasSubstr("(build 2) not loaded: "));
  EXPECT_THAT(result.out, HasSubstr("built for SDK version 199"));
  EXPECT_THAT(result.out, HasSubstr("the previous build restarted, data store kept"));
  EXPECT_TRUE(SameColour(ReadPng(dir_ / "after.png").At(kPanelLeft + 5, kPanelTop + 5), kRed));
  const std::vector<json> trace = Trace();
  EXPECT_EQ(Calls(trace, "DLLInit"), 2u); /* build 1, then build 1 again */
  const std::vector<std::pair<int, int>> expected = {{1, 1}, {2, 2}, {3, 3}, {4, 4}};
  EXPECT_EQ(Stores(trace, "cnt "), expected);
}

/* A file deleted, or emptied, while a build runs is waited out: only the
 * finished build is loaded, once. */
TEST_F(Workbench, AFileGoneOrEmptyMidBuildIsWaitedOut) {
  for (const bool remove : {true, false}) {
    SCOPED_TRACE(remove ? "deleted first" : "emptied first");
    fs::remove(dir_ / "ready");
    fs::copy_file(WB_PROBE_RED, plugin(), fs::copy_options::overwrite_existing);
    const ProcessResult result = ViewWhile("1 mark ready\n1 wait-reload 20\n3 screenshot after.png\n", 3, [&] {
      if (remove) fs::remove(plugin());
      else Write(plugin(), "");
      /* Well past the settle time: a watcher that loaded what it saw would have. */
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      fs::copy_file(WB_PROBE_GREEN, plugin(), fs::copy_options::overwrite_existing);
    });
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_THAT(result.out, HasSubstr("(build 2) in "));
    EXPECT_THAT(result.out, Not(HasSubstr("not loaded")));
    EXPECT_THAT(result.out, HasSubstr("reloads       1\n"));
    EXPECT_TRUE(SameColour(ReadPng(dir_ / "after.png").At(kPanelLeft + 5, kPanelTop + 5), kGreen));
  }
}

/* The panel reloads the same way: its keywords are read again; a panel
 * that stops parsing is shown with file:line:column and the last good one
 * runs on. */
TEST_F(Workbench, PanelEditsReloadAndABrokenPanelKeepsTheLastGoodOne) {
  const ProcessResult result = ViewWhile(
      {"panel.txt", "--frames", "3"}, kTwoReloads,
      {[&] { WritePanel(7); },
       [&] { Write(dir_ / "panel.txt", "panel 40 20\ngauge plugins/x.so at 0 0 size ten 20\nend\n"); }});
  ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
  EXPECT_THAT(result.out, HasSubstr("reloaded panel.txt in "));
  EXPECT_THAT(result.out, HasSubstr("panel.txt:2:"));
  EXPECT_THAT(result.out, HasSubstr("the last good panel runs on"));
  const std::vector<std::pair<int, int>> tints = {{1, 5}, {2, 7}, {3, 7}};
  EXPECT_EQ(Stores(Trace(), "tint"), tints);
}

/* A scenario rewritten under the view replaces the timeline from the next
 * frame on; one that stops parsing is refused with its place and the last
 * good one runs on. */
TEST_F(Workbench, ScenarioEditsReplaceTheTimeline) {
  const auto scenario = [&](int value) {
    return json({{"panel", "panel.txt"},
                 {"frames", 4},
                 {"timeline", json::array({{{"frame", 3}, {"data", {{"cnt ", {{"int", value}}}}}}})}})
        .dump(2);
  };
  Write(dir_ / "s.json", scenario(100));
  const ProcessResult result =
      ViewWhile({"--scenario", "s.json", "--frames", "4"}, kTwoReloads,
                {[&] { Write(dir_ / "s.json", scenario(200)); },
                 [&] { Write(dir_ / "s.json", "{\n  \"panel\": \"panel.txt\",\n  \"frames\": [\n"); }});
  ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
  EXPECT_THAT(result.out, HasSubstr("reloaded s.json: timeline replaced"));
  EXPECT_THAT(result.out, HasSubstr("s.json:4:1: not valid JSON"));
  EXPECT_THAT(result.out, HasSubstr("the last good scenario runs on"));
  /* Frame 3 read the 200 of the new timeline and stored 201. */
  const std::vector<std::pair<int, int>> counts = {{1, 1}, {2, 2}, {3, 201}, {4, 202}};
  EXPECT_EQ(Stores(Trace(), "cnt "), counts);
}

/* Edits go in before the next draw; a value the type cannot hold is refused
 * where it was typed, and nothing changes. */
TEST_F(Workbench, EditsReachTheGaugesAndImpossibleValuesAreRefused) {
  Write(dir_ / "script.txt",
        "0 set AB_C real abc\n"
        "0 set swAB int 1.5\n"
        "0 set swAB int 3000000000\n"
        "0 vehicle queryA fast\n"
        "0 vehicle queryB 1.5\n"
        "0 type ZZZZ int\n"
        "0 set AB_C real -0.7\n"
        "0 set swAB int 1\n"
        "0 vehicle queryA 45\n"
        "0 vehicle queryB 0\n"
        "1 answer AB_C unanswered\n"
        "2 answer AB_C other-type\n"
        "3 type swAB real\n"
        "4 remove swAB\n");
  const ProcessResult result =
      Host({"view", kDemoPanel, "--frames", "5", "--script", "script.txt", "--trace", "t.jsonl"});
  ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
  for (const char* refusal : {"refused: AB_C: \"abc\" is not a real number", "refused: swAB: \"1.5\" is not a whole number",
                              "refused: swAB: \"3000000000\" is not a whole number", "refused: query A: \"fast\"",
                              "refused: query B: \"1.5\"", "refused: ZZZZ: no value to convert"})
    EXPECT_THAT(result.out, HasSubstr(refusal));
  const std::vector<json> trace = Trace();
  struct Seen {
    int frame;
    const char* tag;
    std::vector<std::string> answers;
  };
  for (const Seen& seen : {Seen{1, "AB_C", {"real -0.69999999999999996"}}, Seen{2, "AB_C", {"unanswered"}},
                           Seen{3, "AB_C", {"int 0"}}, Seen{3, "swAB", {"int 1"}}, Seen{4, "swAB", {"real 1"}},
                           Seen{5, "swAB", {"unanswered"}}})
    EXPECT_EQ(Answers(trace, seen.tag, seen.frame), seen.answers) << seen.tag << " in frame " << seen.frame;
}

/* What the author does while recording becomes a scenario that run replays
 * and passes; take the clicks out of it and it fails, so its expectations
 * hold what was seen. */
TEST_F(Workbench, ARecordedSessionReplaysAndPasses) {
  Write(dir_ / "script.txt",
        "0 set AB_C real -0.3\n"
        "0 vehicle queryA 45\n"
        "0 vehicle queryB 0\n"
        "1 record start\n"
        "2 click 37,22\n"
        "3 click autobrake 75,10\n"
        "4 answer TASC unanswered\n"
        "4 set TASC real 180\n"
        "5 click autothrottle 25,10\n"
        "6 record stop rec.json golden\n");
  const ProcessResult view =
      Host({"view", kDemoPanel, "--frames", "7", "--script", "script.txt", "--click", "130,12@4"});
  ASSERT_EQ(view.exitCode, 0) << view.out << view.err;
  EXPECT_THAT(view.out, HasSubstr("recorded rec.json"));
  ASSERT_TRUE(fs::exists(dir_ / "rec-frame-0006.png"));

  const json recorded = json::parse(ReadText(dir_ / "rec.json"));
  EXPECT_EQ(recorded["frames"], 6);
  /* Edits before the first frame go in before its draw. */
  EXPECT_EQ(recorded["timeline"][0]["frame"], 1);
  EXPECT_EQ(recorded["timeline"][0]["data"]["AB_C"]["real"], -0.3);
  size_t clicks = 0, images = 0, messages = 0;
  for (const json& entry : recorded["timeline"]) clicks += entry.contains("clicks") ? entry["clicks"].size() : 0;
  for (const json& expectation : recorded["expect"]) {
    images += expectation.contains("image");
    messages += expectation.contains("messages") ? expectation["messages"].size() : 0;
  }
  EXPECT_EQ(clicks, 4u) << "three from the script, one --click";
  EXPECT_EQ(images, 1u);
  EXPECT_GT(messages, 10u);

  const ProcessResult replay = Host({"run", "rec.json", "--out", "out", "--quiet"});
  EXPECT_EQ(replay.exitCode, 0) << replay.out << replay.err;
  EXPECT_THAT(replay.out, HasSubstr(" passed, 0 failed"));

  json tampered = recorded;
  for (json& entry : tampered["timeline"]) entry.erase("clicks");
  Write(dir_ / "tampered.json", tampered.dump(2));
  const ProcessResult broken = Host({"run", "tampered.json", "--out", "out2", "--quiet"});
  EXPECT_EQ(broken.exitCode, 1) << broken.out << broken.err;
}

/* Every click the view gives - a scenario's, a --click, one between frames -
 * is checked once, by the engine's frame driver in the worker: a scenario
 * the panel cannot take is refused as `gauge-host run` refuses it, and a
 * click that lands is delivered in the gauge's own coordinates. */
TEST_F(Workbench, TheEnginesFrameDriverChecksEveryClickOfTheView) {
  struct Refusal {
    const char* label;
    json clicks;                    /* of the scenario's frame 1; null: none */
    std::vector<gauge_workbench::TimedClick> options;
    std::string error;              /* "" : what `gauge-host run` says of the scenario */
  };
  const std::string scenario = (dir_ / "s.json").string();
  const Refusal refusals[] = {
      {"named gauge missing", json::array({{{"gauge", "nosuch"}, {"x", 1}, {"y", 1}}}), {}, ""},
      {"outside the gauge", json::array({{{"gauge", "probe"}, {"x", 40}, {"y", 0}}}), {}, ""},
      {"no gauge there", json::array({{{"x", 45}, {"y", 5}}}), {}, ""},
      {"--click on no gauge", nullptr, {{1, {"", 45, 5, "--click 45,5@1"}}},
       "view: --click 45,5@1: no gauge at panel position (45, 5)"},
  };
  for (const Refusal& refusal : refusals) {
    json timeline = json::array();
    if (!refusal.clicks.is_null()) timeline.push_back({{"frame", 1}, {"clicks", refusal.clicks}});
    Write(scenario, json({{"panel", "panel.txt"}, {"frames", 2}, {"timeline", timeline}}).dump(2));
    std::string expected = refusal.error;
    if (expected.empty()) {
      const ProcessResult run = Host({"run", scenario, "--out", "out", "--quiet"});
      ASSERT_NE(run.exitCode, 0) << refusal.label;
      expected = run.err.substr(0, run.err.find('\n'));
      const std::string program = "gauge-host: ";
      if (expected.rfind(program, 0) == 0) expected.erase(0, program.size());
      ASSERT_EQ(expected.rfind(scenario + ": timeline[0].clicks[0]", 0), 0u) << refusal.label << ": " << run.err;
    }
    gauge_workbench::SessionOptions options;
    options.scenarioPath = scenario;
    options.engine.workerProgram = GAUGE_HOST_PROGRAM;
    options.clicks = refusal.options;
    gauge_workbench::Session session;
    std::string error;
    EXPECT_FALSE(session.Open(options, &error)) << refusal.label;
    EXPECT_EQ(error, expected) << refusal.label;
  }

  Write(scenario, json({{"panel", "panel.txt"}, {"frames", 2}}).dump(2));
  gauge_workbench::SessionOptions options;
  options.scenarioPath = scenario;
  options.engine.workerProgram = GAUGE_HOST_PROGRAM;
  options.clicks = {{1, {"", 7, 3, "--click 7,3@1"}}};
  gauge_workbench::Session session;
  std::string error;
  ASSERT_TRUE(session.Open(options, &error)) << error;
  EXPECT_FALSE(session.ClickPanel(3, 3, &error, "mouse"));
  EXPECT_EQ(error, "view: mouse: click refused: no frame drawn yet (a click goes after a frame's draw)");
  session.Step();
  struct Between {
    bool panel;
    std::string gauge;
    int32_t x, y;
    std::string error; /* "" : taken */
  };
  const Between clicks[] = {
      {true, "", 45, 5, "view: mouse: no gauge at panel position (45, 5)"},
      {false, "probe", 40, 0, "view: mouse: position (40, 0) is outside gauge \"probe\" (40 x 20)"},
      {false, "nosuch", 1, 1, "view: mouse.gauge: no gauge named \"nosuch\" on the panel (it has: probe)"},
      {true, "", 12, 9, ""},
      {false, "probe", 39, 19, ""},
  };
  for (const Between& click : clicks) {
    error.clear();
    const bool taken = click.panel ? session.ClickPanel(click.x, click.y, &error, "mouse")
                                   : session.ClickGauge(click.gauge, click.x, click.y, &error, "mouse");
    EXPECT_EQ(taken, click.error.empty()) << click.x << ", " << click.y << ": " << error;
    EXPECT_EQ(error, click.error);
  }
  session.Finish();
  std::vector<std::string> delivered;
  for (const gauge_host::TraceEvent& event : session.log().events())
    if (event.kind == gauge_host::TraceEvent::Kind::kCall && event.name == "GaugeMouseClick")
      delivered.push_back(std::to_string(event.frame) + " " + event.gaugeName + " " + event.Arg("x") + " " +
                          event.Arg("y"));
  /* The --click after frame 1's draw, then the two that landed between frames. */
  EXPECT_EQ(delivered, (std::vector<std::string>{"1 probe 7 3", "1 probe 12 9", "1 probe 39 19"}));
}

/* A reload ends the epoch a recording replays from, so it ends the recording. */
TEST_F(Workbench, AReloadStopsARecording) {
  Write(dir_ / "script.txt", "1 record start\n2 reload\n3 record stop rec.json\n");
  const ProcessResult result = Host({"view", "panel.txt", "--frames", "3", "--script", "script.txt"});
  EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
  EXPECT_THAT(result.out, HasSubstr("recording stopped at frame 2"));
  EXPECT_THAT(result.out, HasSubstr("not recording"));
  EXPECT_FALSE(fs::exists(dir_ / "rec.json"));
}

/* --- plug-ins that fail under the view ------------------------------------- */

/* The engine tests' fault gauge (tests/engine/plugins/fault.cpp) as built
 * here: "good", or failing in the callback and frame the variant names. */
std::string FaultBuild(const std::string& variant) {
  return std::string(WB_FAULT_BUILDS) + "/fault_" + variant + "/fault" GAUGE_TEST_PLUGIN_SUFFIX;
}
/* What the fault gauge fills its surface with, and the panel frame of a faulted view. */
constexpr unsigned char kFaultFill[3] = {0x20, 0x40, 0x60};
constexpr unsigned char kFaultedFrame[3] = {0xF0, 0x6B, 0x73};
/* A pixel of the probe, of the fault gauge, and of the panel's frame, in a screenshot. */
constexpr int kProbeX = kPanelLeft + 5 * 3, kFaultX = kPanelLeft + 45 * 3, kGaugeY = kPanelTop + 5 * 3; /* at x3 */
constexpr int kFrameX = kPanelLeft - 1;

/* The probe (which counts "cnt " in the data store) beside the fault gauge. */
class WorkbenchFaults : public Workbench {
 protected:
  void SetUp() override {
    Workbench::SetUp();
    Write(dir_ / "panel.txt", "panel 80 20 background #000000\n"
                              "gauge plugins/reload_probe" GAUGE_TEST_PLUGIN_SUFFIX
                              " signature rlpr at 0 0 size 40 20 name probe\nend\n"
                              "gauge plugins/fault" GAUGE_TEST_PLUGIN_SUFFIX
                              " signature falt at 40 0 size 40 20 name falt\nend\n");
  }
  fs::path faultPlugin() const { return dir_ / "plugins" / ("fault" GAUGE_TEST_PLUGIN_SUFFIX); }
  void Install(const std::string& variant) {
    fs::copy_file(FaultBuild(variant), faultPlugin(), fs::copy_options::overwrite_existing);
  }
};

struct Fault {
  const char* label;
  const char* first;                  /* the build the view starts with */
  std::vector<const char*> builds;    /* put over it in turn, at the script's marks */
  const char* script;                 /* takes "faulted.png" once faulted, "after.png" at the end */
  int frames;
  std::string verdict;                /* the status line */
  int lastBuild;                      /* of the good build that carries on */
  std::vector<std::pair<int, int>> counts; /* every "cnt " stored: (frame, value) */
};
void PrintTo(const Fault& fault, std::ostream* out) { *out << fault.label; }

class WorkbenchFaultShown : public WorkbenchFaults, public ::testing::WithParamInterface<Fault> {};

/* A plug-in that fails - in a frame's draw, in a click, or in the build a
 * reload brings - leaves the view up: the status line has the verdict
 * naming the plug-in, the callback and the frame, the window keeps the last
 * picture with its frame in red, and when a good build is put over the file
 * it loads and draws on, with the data store the view kept. The frame a
 * fault cut short counts; what it would have stored is lost with the worker. */
TEST_P(WorkbenchFaultShown, AndTheNextBuildCarriesOnWithTheDataStore) {
  const Fault& fault = GetParam();
  Install(fault.first);
  std::vector<std::function<void()>> changes;
  for (const char* build : fault.builds) changes.push_back([this, build] { Install(build); });
  const ProcessResult result =
      ViewWhile({"panel.txt", "--frames", std::to_string(fault.frames), "--callback-timeout", "1"}, fault.script, changes);
  ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
  EXPECT_THAT(result.out, HasSubstr(fault.verdict));
  EXPECT_THAT(result.out, HasSubstr("reloaded fault" GAUGE_TEST_PLUGIN_SUFFIX " (build " + std::to_string(fault.lastBuild) +
                                    ") in "));
  EXPECT_THAT(result.out, HasSubstr("faults        1\n"));
  EXPECT_THAT(result.out, Not(HasSubstr("  fault    ")));

  const Rgb faulted = ReadPng(dir_ / "faulted.png");
  ASSERT_GT(faulted.width, kFaultX);
  EXPECT_TRUE(SameColour(faulted.At(kProbeX, kGaugeY), kRed));
  EXPECT_TRUE(SameColour(faulted.At(kFaultX, kGaugeY), kFaultFill)) << "the last picture is not kept";
  EXPECT_TRUE(SameColour(faulted.At(kFrameX, kGaugeY), kFaultedFrame));
  const Rgb after = ReadPng(dir_ / "after.png");
  ASSERT_GT(after.width, kFaultX);
  EXPECT_TRUE(SameColour(after.At(kFaultX, kGaugeY), kFaultFill));
  EXPECT_FALSE(SameColour(after.At(kFrameX, kGaugeY), kFaultedFrame));

  const std::vector<json> trace = Trace();
  EXPECT_EQ(Stores(trace, "cnt "), fault.counts);
}

const char* const kFaultInFrame3 = "3 screenshot faulted.png\n3 mark ready\n3 wait-reload 20\n6 screenshot after.png\n";
const std::vector<std::pair<int, int>> kCountsAfterFrame3 = {{1, 1}, {2, 2}, {3, 3}, {4, 3}, {5, 4}, {6, 5}};
const std::string kInDraw3 = "fault" GAUGE_TEST_PLUGIN_SUFFIX ", gauge 'falt', DrawGauge, frame 3: ";

INSTANTIATE_TEST_SUITE_P(
    Workbench, WorkbenchFaultShown,
    ::testing::Values(
        Fault{"crash", "draw_crash", {"good"}, kFaultInFrame3, 6,
              "status: frame 3: CRASHED: " + kInDraw3 + "SIGSEGV at fault" GAUGE_TEST_PLUGIN_SUFFIX "+0x", 2,
              kCountsAfterFrame3},
        Fault{"abort", "draw_abort", {"good"}, kFaultInFrame3, 6, "status: frame 3: CRASHED: " + kInDraw3 + "SIGABRT", 2,
              kCountsAfterFrame3},
        Fault{"exception", "draw_throw", {"good"}, kFaultInFrame3, 6,
              "status: frame 3: EXCEPTION: " + kInDraw3 + "C++ exception: the fault gauge threw", 2, kCountsAfterFrame3},
        Fault{"exit", "draw_exit", {"good"}, kFaultInFrame3, 6,
              "status: frame 3: EXITED: " + kInDraw3 + "the worker ended with exit status 0 inside the call", 2,
              kCountsAfterFrame3},
        Fault{"hang", "draw_hang", {"good"}, kFaultInFrame3, 6,
              "status: frame 3: TIMEOUT: " + kInDraw3 + "no return within 1 s (the worker was ended)", 2,
              kCountsAfterFrame3},
        /* After frame 2's draw: frame 2 finished, so its count stands. */
        Fault{"crash_in_click", "click_crash", {"good"},
              "2 click falt 5,5\n2 screenshot faulted.png\n2 mark ready\n2 wait-reload 20\n6 screenshot after.png\n", 6,
              "status: frame 2: CRASHED: fault" GAUGE_TEST_PLUGIN_SUFFIX ", gauge 'falt', GaugeMouseClick, frame 2: SIGSEGV",
              2, {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}}},
        /* The new build dies in DLLInit: no frame is lost, the old picture stays. */
        Fault{"crash_in_dllinit_on_reload", "good", {"init_crash", "good"},
              "2 mark ready\n2 wait-reload 20\n2 screenshot faulted.png\n2 mark ready2\n2 wait-reload 20\n"
              "5 screenshot after.png\n",
              5,
              "status: frame 2: fault" GAUGE_TEST_PLUGIN_SUFFIX " (build 2) faulted on loading: CRASHED: fault" GAUGE_TEST_PLUGIN_SUFFIX
              ", DLLInit, frame 2: SIGSEGV at fault" GAUGE_TEST_PLUGIN_SUFFIX "+0x",
              3, {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}}},
        /* The new build loads and dies in its first draw. */
        Fault{"crash_in_first_draw_after_reload", "good", {"first_draw_crash", "good"},
              "2 mark ready\n2 wait-reload 20\n3 screenshot faulted.png\n3 mark ready2\n3 wait-reload 20\n"
              "6 screenshot after.png\n",
              6, "status: frame 3: CRASHED: " + kInDraw3 + "SIGSEGV", 3, kCountsAfterFrame3}),
    [](const ::testing::TestParamInfo<Fault>& info) { return std::string(info.param.label); });

/* The line of the fault plug-in's source holding text. */
int FaultSourceLine(const std::string& text) {
  const int line = LineHolding(WB_FAULT_SOURCE, text);
  if (line == 0) ADD_FAILURE() << "no line of the fault plug-in holds " << text;
  return line;
}

/* The view's verdict, which its status line shows, names the function and
 * line of the plug-in's source for every kind of fault, never the host. */
TEST_F(WorkbenchFaults, TheVerdictNamesThePluginsFunctionAndLine) {
  struct Case {
    const char* variant;
    const char* site;   /* function, then " at " and the line holding source */
    const char* source;
    const char* says;
  };
  const Case cases[] = {
      {"draw_crash", "Fail", "*nowhere = 1", "CRASHED: "},
      {"draw_past", "", "surface->pixels[size_t(surface->height)", "DrawGauge of gauge 'falt' wrote past the end of its surface"},
      {"draw_block", "", "block[32] = 1", "wrote past the end of the 24-byte block from HostAllocate"},
      {"draw_abort", "Fail", "abort();", "SIGABRT (abort)"},
      {"draw_hang", "Fail", "while (spin != 0)", "TIMEOUT: "},
      {"draw_divide", "Fail", "100 / zero", "CRASHED: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variant);
    Install(c.variant);
    const ProcessResult result = Host({"view", "panel.txt", "--frames", "6", "--callback-timeout", "1"});
    EXPECT_EQ(result.exitCode, 3) << result.out << result.err;
    const size_t at = result.out.find("  fault         ");
    ASSERT_NE(at, std::string::npos) << result.out;
    const std::string verdict = result.out.substr(at, result.out.find('\n', at) - at);
    EXPECT_THAT(verdict, HasSubstr(c.says));
    const std::string line = "fault.cpp:" + std::to_string(FaultSourceLine(c.source));
    EXPECT_THAT(verdict, HasSubstr(std::string(c.site) + " at " + line)) << verdict;
    EXPECT_THAT(verdict, Not(HasSubstr("outside any plug-in call")));
    EXPECT_THAT(verdict, Not(HasSubstr("libc.so")));
  }
}

/* A headless run that ends on a dead plug-in says so in its summary and its
 * exit status, as run does; the frames after the fault are not drawn. */
TEST_F(WorkbenchFaults, AHeadlessRunEndingFaultedExitsWithTheFaultStatus) {
  Install("draw_crash");
  const ProcessResult result = Host({"view", "panel.txt", "--frames", "6", "--trace", "t.jsonl"});
  EXPECT_EQ(result.exitCode, 3) << result.out << result.err;
  EXPECT_THAT(result.out, HasSubstr("  frames        3\n"));
  EXPECT_THAT(result.out, HasSubstr("  fault         CRASHED: " + kInDraw3 + "SIGSEGV"));
  /* What the plug-in did right before the fault reached the view. */
  bool lastWords = false;
  for (const json& event : Trace())
    lastWords |= event["kind"] == "message-sent" && event["message"]["tag"] == "last" && event["frame"] == 3;
  EXPECT_TRUE(lastWords);
}

/* The session seam itself: after a fault it keeps the picture, the data
 * store (as it stood before the cut-short frame) and the frame count, draws
 * nothing and refuses clicks; no build was ever mapped into this process;
 * a reload of the file brings the plug-ins back where they were. */
TEST_F(WorkbenchFaults, TheSessionKeepsItsStateAndLoadsNoPluginItself) {
  Install("draw_crash");
  gauge_workbench::SessionOptions options;
  options.panelPath = (dir_ / "panel.txt").string();
  options.engine.workerProgram = GAUGE_HOST_PROGRAM;
  gauge_workbench::Session session;
  std::string error;
  ASSERT_TRUE(session.Open(options, &error)) << error;
  session.Step();
  session.Step();
  ASSERT_FALSE(session.faulted()) << session.fault();
  const gauge_host::Picture before = session.panel();
  ASSERT_EQ(before.width, 80u);
  EXPECT_EQ(before.At(45, 5) & 0xFFFFFF, 0x204060u);
  const FourCC cnt = gauge_host::ParseFourCC("cnt ").value();
  ASSERT_EQ(session.Values().at(cnt).intValue, 2);

  session.Step();
  ASSERT_TRUE(session.faulted());
  EXPECT_THAT(session.fault(), HasSubstr("CRASHED: " + kInDraw3 + "SIGSEGV at fault" GAUGE_TEST_PLUGIN_SUFFIX "+0x"));
  EXPECT_EQ(session.frame(), 3);
  EXPECT_EQ(session.panel().pixels, before.pixels);
  EXPECT_EQ(session.Values().at(cnt).intValue, 2);
  ASSERT_EQ(session.gauges().size(), 2u);
  EXPECT_EQ(session.gauges()[1].surface.At(5, 5) & 0xFFFFFF, 0x204060u);
  EXPECT_FALSE(session.ClickPanel(45, 5, &error));
  EXPECT_THAT(error, HasSubstr("faulted"));
  session.Step();
  EXPECT_EQ(session.frame(), 3);
  EXPECT_EQ(session.faults(), 1);

  std::ifstream maps("/proc/self/maps");
  const std::string mapped((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(mapped.empty());
  EXPECT_THAT(mapped, Not(HasSubstr("fault" GAUGE_TEST_PLUGIN_SUFFIX)));
  EXPECT_THAT(mapped, Not(HasSubstr("reload_probe" GAUGE_TEST_PLUGIN_SUFFIX)));

  Install("good");
  const gauge_workbench::ReloadOutcome outcome = session.Reload({faultPlugin().string()});
  EXPECT_TRUE(outcome.reloaded) << outcome.status;
  EXPECT_FALSE(session.faulted());
  EXPECT_EQ(session.BuildOf(faultPlugin().string()), 2);
  session.Step();
  EXPECT_EQ(session.frame(), 4);
  EXPECT_EQ(session.Values().at(cnt).intValue, 3);
  EXPECT_TRUE(session.ClickPanel(45, 5, &error)) << error;
  session.Finish();
  EXPECT_EQ(session.log().ReportsWith(gauge_host::ReportCode::kLeak).size(), 0u);
}

struct BadScript {
  const char* label;
  std::string text;
  const char* error;
};
void PrintTo(const BadScript& bad, std::ostream* out) { *out << bad.label; }

class WorkbenchRefusesScript : public Workbench, public ::testing::WithParamInterface<BadScript> {};

/* Artwork is watched as code is: a bitmap rewritten in an asset directory
 * starts the panel again, and the gauge draws the new picture. */
TEST_F(Workbench, AChangedBitmapReloadsThePanelAndIsDrawn) {
  const std::string autobrake = gauge_loader::FindPlugin("autobrake", gauge_loader::DefaultSearchPaths().plugins);
  ASSERT_FALSE(autobrake.empty()) << "no built autobrake plug-in";
  fs::copy_file(autobrake, dir_ / "plugins" / ("autobrake" GAUGE_TEST_PLUGIN_SUFFIX), fs::copy_options::overwrite_existing);
  Write(dir_ / "panel.txt", "panel 100 40 background #000000\n"
                            "gauge plugins/autobrake" GAUGE_TEST_PLUGIN_SUFFIX
                            " signature absw at 0 0 size 100 40 name ab\nend\n");
  const fs::path art = dir_ / "art";
  fs::create_directories(art);
  const fs::path sdkAssets = fs::path(GAUGE_TEST_SOURCE_DIR) / "assets";
  for (const char* name : {"ab_panel_l.pbg", "FTASCI10.RAW"}) fs::copy_file(sdkAssets / name, art / name);
  const std::string bitmap = (art / "ab_panel_l.pbg").string();

  gauge_workbench::SessionOptions options;
  options.panelPath = (dir_ / "panel.txt").string();
  options.engine.workerProgram = GAUGE_HOST_PROGRAM;
  options.engine.paths.assets = {art.string()};
  gauge_workbench::Session session;
  std::string error;
  ASSERT_TRUE(session.Open(options, &error)) << error;
  EXPECT_THAT(session.WatchedFiles(), ::testing::Contains(bitmap));
  session.Step();
  ASSERT_FALSE(session.faulted()) << session.fault();
  const gauge_host::Picture before = session.panel();

  /* Another bitmap of the same kind under the same name. */
  fs::copy_file(sdkAssets / "at_panel_l.pbg", bitmap, fs::copy_options::overwrite_existing);
  const gauge_workbench::ReloadOutcome outcome = session.Reload({bitmap});
  EXPECT_TRUE(outcome.reloaded) << outcome.status;
  EXPECT_THAT(outcome.status, HasSubstr("reloaded ab_panel_l.pbg in "));
  session.Step();
  ASSERT_FALSE(session.faulted()) << session.fault();
  EXPECT_NE(session.panel().pixels, before.pixels) << "the new bitmap is not drawn";

  /* A file that is none of the watched ones reloads nothing. */
  EXPECT_FALSE(session.Reload({(dir_ / "unrelated.pbg").string()}).reloaded);
  session.Finish();
}

TEST_F(Workbench, AScriptThatIsAFifoIsRefusedWithoutWaiting) {
  ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  ProcessResult result;
  std::atomic<bool> done{false};
  std::thread view([&] {
    result = Host({"view", "panel.txt", "--frames", "1", "--script", "fifo"});
    done = true;
  });
  /* A view that waits for a writer is the fault; give it one so the test ends. */
  for (int i = 0; i < 1000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const bool waited = !done;
  if (waited) close(open((dir_ / "fifo").c_str(), O_WRONLY | O_NONBLOCK));
  view.join();
  EXPECT_FALSE(waited) << "the view waited on the FIFO";
  EXPECT_EQ(result.exitCode, 2) << result.out << result.err;
  EXPECT_THAT(result.err, HasSubstr("fifo: not a regular file"));
}

TEST_P(WorkbenchRefusesScript, WithFileLineColumnBeforeAnyFrame) {
  Write(dir_ / "script.txt", GetParam().text);
  const ProcessResult result =
      Host({"view", "panel.txt", "--frames", "3", "--script", "script.txt", "--screenshot", "shot.png"});
  EXPECT_EQ(result.exitCode, 2) << result.out << result.err;
  EXPECT_THAT(result.err, HasSubstr(GetParam().error));
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
  EXPECT_FALSE(fs::exists(dir_ / "shot.png"));
}

INSTANTIATE_TEST_SUITE_P(
    Workbench, WorkbenchRefusesScript,
    ::testing::Values(BadScript{"frame_after_the_last", "# fine\n4 reload\n", "script.txt:2:1: expected a frame number from 0 to 3"},
                      BadScript{"unknown_action", "1 jump\n", "script.txt:1:3: unknown action \"jump\""},
                      BadScript{"missing_value", "1 set AB_C real\n", "script.txt:1:16: missing arguments"},
                      BadScript{"bad_tag", "1 remove TOOLONG\n", "script.txt:1:10: expected a four-character tag"},
                      BadScript{"bad_point", "1 click 3;4\n", "script.txt:1:9: expected X,Y"},
                      BadScript{"open_quote", "1 mark \"ready\n", "script.txt:1:8: a quote that is not closed"},
                      BadScript{"zero_byte", std::string("1 reload\n2 rel\0ad\n", 17), "script.txt:2:6: a zero byte"}),
    [](const ::testing::TestParamInfo<BadScript>& info) { return std::string(info.param.label); });

/* A run without a window's user opens no audio device, even when a gauge plays a sound. */
TEST_F(Workbench, AHeadlessRunOpensNoAudioDevice) {
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILE", (dir_ / "heard.raw").c_str(), 1);
  const ProcessResult result = Host({"view", kDemoPanel, "--frames", "3", "--click", "37,22@2", "--trace", "t.jsonl"});
  unsetenv("SDL_AUDIODRIVER");
  unsetenv("SDL_DISKAUDIOFILE");
  ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
  EXPECT_THAT(result.out, HasSubstr("sounds        1\n"));
  EXPECT_FALSE(fs::exists(dir_ / "heard.raw"));
}

/* A program left running beside the test; killed and reaped when it goes. */
class Background {
 public:
  /* Starts argv[0] (a path) with argv; when displayFd, a pipe's write end is
   * passed as file descriptor 3 and its read end kept for ReadLine. */
  Background(const std::vector<std::string>& argv, bool displayFd) {
    int fds[2] = {-1, -1};
    if (displayFd && pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (displayFd) {
      /* The read end may be descriptor 3 itself: close it before 3 is made. */
      posix_spawn_file_actions_addclose(&actions, fds[0]);
      posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    }
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (displayFd) {
      close(fds[1]);
      read_ = fds[0];
    }
  }
  ~Background() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (read_ >= 0) close(read_);
  }
  bool running() const { return pid_ > 0; }
  /* The first line the program writes to descriptor 3; "" if it ends first. */
  std::string ReadLine() {
    std::string line;
    for (char c = 0; read_ >= 0;) {
      const ssize_t got = read(read_, &c, 1);
      if (got < 0 && errno == EINTR) continue;
      if (got != 1 || c == '\n') break;
      line += c;
    }
    return line;
  }

 private:
  pid_t pid_ = -1;
  int read_ = -1;
};

/* An X server of the test's own for a real window: Xvfb on a display it
 * picks, DISPLAY set to it and SDL held to its X11 driver. Under
 * the sanitizers leaks go unchecked while it is up: the X11 and D-Bus
 * libraries SDL loads for a real display keep blocks until exit. The view's
 * own code is leak-checked by every headless test; here only the window is
 * new. Restore() (or the end of the scope) puts the environment back. */
class XServer {
 public:
  /* -noreset: an X server resets itself when its last client leaves, and a
   * client that connects meanwhile is refused. xdotool looking for the
   * window connects and leaves again and again while the view starts, so
   * without it the view now and then found no server, went on with SDL's
   * off-screen driver, and its window never appeared. */
  XServer()
      : server_({"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", "1400x900x24", "-nolisten", "tcp", "-noreset"},
                true) {
    /* Xvfb writes the display it took once it listens: no guess at how long that takes. */
    if (server_.running()) display_ = server_.ReadLine();
    if (display_.empty()) return;
    setenv("DISPLAY", (":" + display_).c_str(), 1);
    /* X11 and nothing else: when the view cannot reach the server, SDL would
     * go on with its off-screen driver, a window no one sees, and the test
     * would wait for it until the view's guard ends it. It ends at once
     * instead, saying why. */
    setenv("SDL_VIDEODRIVER", "x11", 1);
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    hadSanitizerOptions_ = sanitizer != nullptr;
    savedSanitizerOptions_ = hadSanitizerOptions_ ? sanitizer : "";
    const std::string options =
        savedSanitizerOptions_.empty() ? "detect_leaks=0" : savedSanitizerOptions_ + ":detect_leaks=0";
    setenv("ASAN_OPTIONS", options.c_str(), 1);
    active_ = true;
  }
  ~XServer() { Restore(); }
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  /* Empty when Xvfb did not start. */
  const std::string& display() const { return display_; }
  void Restore() {
    if (!active_) return;
    active_ = false;
    unsetenv("DISPLAY");
    unsetenv("SDL_VIDEODRIVER");
    if (hadSanitizerOptions_)
      setenv("ASAN_OPTIONS", savedSanitizerOptions_.c_str(), 1);
    else
      unsetenv("ASAN_OPTIONS");
  }

 private:
  Background server_;
  std::string display_;
  bool active_ = false;
  bool hadSanitizerOptions_ = false;
  std::string savedSanitizerOptions_;
};

ProcessResult Tool(const std::vector<std::string>& args) { return RunProcess("/usr/bin/xdotool", args, ""); }

/* The window's id once it is mapped; "" if the view ended first. Looked
 * for as long as the view runs: a loaded machine (the sanitizers, a full
 * parallel run) may take far longer than usual to open it, and a guessed
 * time once failed a run this way. */
std::string FindWindow(const std::atomic<bool>& ended) {
  while (!ended) {
    const ProcessResult found = Tool({"search", "--onlyvisible", "--name", "gauge-host view"});
    if (found.exitCode == 0 && !found.out.empty()) return found.out.substr(0, found.out.find('\n'));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return "";
}

/* True once path exists; false if the view ended without writing it. */
bool WaitWhileRunning(const fs::path& path, const std::atomic<bool>& ended) {
  while (!fs::exists(path)) {
    if (ended) return fs::exists(path);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

/* A key pressed until what it does is seen: a key pressed while the window
 * is busy or loses the focus on a loaded machine can be missed. seen is
 * asked after each look and may keep state. */
bool Press(const std::string& window, const char* key, const std::function<bool()>& seen,
           const std::atomic<bool>& ended) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    Tool({"windowfocus", "--sync", window});
    Tool({"key", key});
    for (int i = 0; i < 300; ++i) {
      if (seen()) return true;
      if (ended) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return false;
}

/* W saves window-1.png, window-2.png, ...: the number of the newest. */
int Shots(const fs::path& dir) {
  int newest = 0;
  while (fs::exists(dir / ("window-" + std::to_string(newest + 1) + ".png"))) ++newest;
  return newest;
}

/* The view's guard against a hang, far beyond what any event here takes: it
 * is ended (SIGTERM closes it as the window's close button does) and the
 * test fails instead of waiting for ever. */
constexpr const char* kHangGuard = "600";

/* The real window on an X server: a click with the mouse reaches the gauge
 * under it, its sound is played, a key saves the window, and the saved
 * picture shows the gauge's new state (the auto-brake switched on) where a
 * run without the click shows it off. */
TEST_F(Workbench, TheRealWindowTakesAClickUnderXvfb) {
  ASSERT_TRUE(fs::exists("/usr/bin/Xvfb") && fs::exists("/usr/bin/xdotool"))
      << "Xvfb and xdotool are needed (./dev deps installs them)";
  XServer server;
  ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";

  /* Query A at 45 keeps the auto-brake from releasing the switch at once. */
  Write(dir_ / "s.json", json({{"panel", kDemoPanel}, {"frames", 1}, {"initial", {{"vehicle", {{"queryA", 45.0}}}}}}).dump());
  /* SDL's disk driver writes what would be heard to a file. */
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILE", (dir_ / "heard.raw").c_str(), 1);
  /* Pictures of the window's panel without the click, to see the click's change against. */
  ASSERT_EQ(Host({"view", "--scenario", "s.json", "--frames", "3", "--screenshot", "dark.png"}).exitCode, 0);
  const Rgb dark = ReadPng(dir_ / "dark.png");
  /* The auto-brake is at panel (12, 12), 100 x 40. */
  const auto changed = [&](const Rgb& shot) {
    int count = 0;
    if (shot.width != dark.width || shot.height != dark.height) return 0;
    for (int py = 12; py < 52; ++py)
      for (int px = 12; px < 112; ++px) {
        const int sx = kPanelLeft + px * 3 + 1, sy = kPanelTop + py * 3 + 1;
        count += !SameColour(shot.At(sx, sy), dark.At(sx, sy));
      }
    return count;
  };
  Write(dir_ / "script.txt", "2 mark drawn\n");
  ProcessResult view;
  std::atomic<bool> ended{false};
  std::thread run([&] {
    view = RunProcess("/usr/bin/timeout", {kHangGuard, GAUGE_HOST_PROGRAM, "view", "--scenario", "s.json", "--no-watch",
                                           "--fps", "20", "--trace", "t.jsonl", "--script", "script.txt"},
                      dir_.string());
    ended = true;
  });
  const std::string window = FindWindow(ended);
  bool clicked = false, switchedOnShot = false;
  if (!window.empty() && WaitWhileRunning(dir_ / "drawn", ended)) {
    /* Panel (37, 22) is the auto-brake's upper-left quadrant: it switches on. */
    const int x = kPanelLeft + 37 * 3 + 1, y = kPanelTop + 22 * 3 + 1;
    clicked = Tool({"mousemove", "--window", window, std::to_string(x), std::to_string(y), "click", "1"}).exitCode == 0;
    /* The window is saved until a picture shows the click's change (the
     * frame after the click draws it). */
    int seen = Shots(dir_);
    switchedOnShot = Press(window, "w", [&] {
      if (Shots(dir_) == seen) return false;
      seen = Shots(dir_);
      return changed(ReadPng(dir_ / ("window-" + std::to_string(seen) + ".png"))) > 20;
    }, ended);
    Press(window, "q", [&] { return bool(ended); }, ended);
  }
  run.join();
  server.Restore();
  unsetenv("SDL_AUDIODRIVER");
  unsetenv("SDL_DISKAUDIOFILE");
  ASSERT_FALSE(window.empty()) << "no window appeared: " << view.out << view.err;
  ASSERT_TRUE(clicked);
  ASSERT_EQ(view.exitCode, 0) << view.out << view.err;

  bool switchedOn = false;
  std::vector<json> clicks;
  for (const json& event : ReadTrace(dir_ / "t.jsonl")) {
    if (event["kind"] == "call" && event["name"] == "GaugeMouseClick") clicks.push_back(event);
    switchedOn |= event["kind"] == "message-sent" && event["during"] == "GaugeMouseClick" &&
                  event["message"]["tag"] == "swAB" && event["message"]["int"] == 1;
  }
  ASSERT_EQ(clicks.size(), 1u) << view.out;
  EXPECT_EQ(clicks[0]["gauge"], "autobrake");
  EXPECT_EQ(clicks[0]["args"]["x"], "25");
  EXPECT_EQ(clicks[0]["args"]["y"], "10");
  EXPECT_TRUE(switchedOn);

  /* The click's switch sound was played, not only listed. */
  const std::string heard = ReadText(dir_ / "heard.raw");
  EXPECT_GT(std::count_if(heard.begin(), heard.end(), [](char c) { return c != 0; }), 1000) << heard.size() << " bytes";

  const Rgb shot = ReadPng(dir_ / "window-1.png");
  ASSERT_EQ(shot.width, std::max(1180, 236 * 3 + 12 + 380) + 24);
  ASSERT_EQ(shot.height, 40 + 260 + 424);
  EXPECT_TRUE(switchedOnShot) << "no picture of the window showed the click's change";
}

/* The real window on an X server with a plug-in that crashes in frame 3:
 * the window stays up and answers its keys, its picture keeps the last
 * frame with the panel framed in red, and once a good build is put over the
 * file it draws on by itself, as the status lines say. */
TEST_F(WorkbenchFaults, TheRealWindowOutlivesACrashUnderXvfb) {
  ASSERT_TRUE(fs::exists("/usr/bin/Xvfb") && fs::exists("/usr/bin/xdotool"))
      << "Xvfb and xdotool are needed (./dev deps installs them)";
  XServer server;
  ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";

  Install("draw_crash");
  Write(dir_ / "script.txt", "3 mark crashed\n6 mark drawn-again\n");
  ProcessResult view;
  std::atomic<bool> ended{false};
  std::thread run([&] {
    view = RunProcess("/usr/bin/timeout", {kHangGuard, GAUGE_HOST_PROGRAM, "view", "panel.txt", "--fps", "20", "--mute",
                                           "--script", "script.txt"},
                      dir_.string());
    ended = true;
  });
  const std::string window = FindWindow(ended);
  bool crashed = false, again = false, stoppedThere = false;
  fs::path stoppedShot, goingShot;
  if (!window.empty()) {
    crashed = WaitWhileRunning(dir_ / "crashed", ended);
    int before = Shots(dir_);
    Press(window, "w", [&] { return Shots(dir_) > before; }, ended);
    stoppedShot = dir_ / ("window-" + std::to_string(Shots(dir_)) + ".png");
    /* Frames would have gone on at 20 a second, past frame 6, if the view had not stopped at the fault. */
    stoppedThere = !fs::exists(dir_ / "drawn-again");
    Install("good");
    again = WaitWhileRunning(dir_ / "drawn-again", ended);
    before = Shots(dir_);
    Press(window, "w", [&] { return Shots(dir_) > before; }, ended);
    goingShot = dir_ / ("window-" + std::to_string(Shots(dir_)) + ".png");
    Press(window, "q", [&] { return bool(ended); }, ended);
  }
  run.join();
  server.Restore();
  ASSERT_FALSE(window.empty()) << "no window appeared: " << view.out << view.err;
  ASSERT_EQ(view.exitCode, 0) << view.out << view.err;
  EXPECT_TRUE(crashed) << view.out;
  EXPECT_TRUE(stoppedThere) << "frames went on after the crash";
  EXPECT_TRUE(again) << view.out;
  EXPECT_THAT(view.out, HasSubstr("status: frame 3: CRASHED: " + kInDraw3 + "SIGSEGV"));
  EXPECT_THAT(view.out, HasSubstr("reloaded fault" GAUGE_TEST_PLUGIN_SUFFIX " (build 2) in "));

  const Rgb stopped = ReadPng(stoppedShot);
  ASSERT_GT(stopped.width, kFaultX) << "the window did not answer its key after the crash";
  EXPECT_TRUE(SameColour(stopped.At(kFaultX, kGaugeY), kFaultFill));
  EXPECT_TRUE(SameColour(stopped.At(kFrameX, kGaugeY), kFaultedFrame));
  const Rgb going = ReadPng(goingShot);
  ASSERT_GT(going.width, kFaultX);
  EXPECT_TRUE(SameColour(going.At(kFaultX, kGaugeY), kFaultFill));
  EXPECT_FALSE(SameColour(going.At(kFrameX, kGaugeY), kFaultedFrame));
}

/* The picture docs/workbench.md shows: the demo scenario at frame 12,
 * written into this test's build directory (copied into docs/ by hand). */
TEST_F(Workbench, DemoPictureForTheDocs) {
  const std::string demo = std::string(GAUGE_TEST_SOURCE_DIR) + "/assets/demo/scenario.json";
  Write(dir_ / "script.txt", "12 click autobrake 75,30\n");
  const ProcessResult result =
      Host({"view", "--scenario", demo, "--frames", "12", "--script", "script.txt", "--screenshot", WB_DOCS_PICTURE});
  ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
  const Rgb shot = ReadPng(WB_DOCS_PICTURE);
  EXPECT_EQ(shot.width, std::max(1180, 236 * 3 + 12 + 380) + 24);
  EXPECT_EQ(shot.height, 40 + 260 + 424);
}

}  // namespace
