/* channel_test.cpp - gauge-host run against a plug-in that attacks the
 * host's channel from inside the worker (channel_hostile.cpp, one build per
 * attack): no forged frame makes a run pass, each attack ends in its own
 * verdict at the place it happened, with what the plug-in did right before
 * it in the trace. And a legal panel's pictures arrive whatever their size.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "../host_app/scratch.h"

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;

namespace {

#if defined(_WIN32)
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

std::string Library(const std::string& attack) { return "channel_" + attack + GAUGE_TEST_PLUGIN_SUFFIX; }

struct Attack {
  const char* name; /* the build: channel_<name> */
  /* What the verdict says after "KIND: channel_<name>.so, gauge 'h', DrawGauge, frame 3: ";
   * with at = false only that the verdict holds it, wherever the run was. */
  std::string verdict;
  bool at = true;
};

void PrintTo(const Attack& attack, std::ostream* out) { *out << attack.name; }

const std::string kCorrupted = "the plug-in corrupted the host's channel: ";
const std::string kSegv = kWindows ? "exception 0xC0000005" : "SIGSEGV";

std::vector<Attack> Attacks() {
  std::vector<Attack> attacks = {
      /* The ring is read-only while plug-in code runs: the forgery is a fault where it was tried. */
      {"write_ring", "CRASHED: %: " + kSegv},
      /* Writable by force, the frame still is not the worker's: out of sequence and without its token. */
      {"forge_done", "CRASHED: %: " + kCorrupted + "frame 1 came where frame "},
      {"scribble_written", "CRASHED: %: " + kCorrupted + "the shared ring's positions were overwritten"},
      {"scribble_taken", kCorrupted + "the shared ring's positions were overwritten", false},
      /* The crash guard meets a ring the supervisor no longer reads: the run still ends, and at once. */
      {"forge_then_crash", "CRASHED: %: " + kCorrupted + "frame 1 came where frame "},
      /* No handler runs: the events the worker had not sent are read from what it left. */
      {"exit_silently", "EXITED: %: the worker ended with exit status 0 inside the call"},
  };
  if (!kWindows) {
    attacks.push_back({"ignored_segv", "CRASHED: %: SIGSEGV"});
    attacks.push_back({"blocked_signals", "CRASHED: %: SIGSEGV"});
  }
  return attacks;
}

class ChannelAttack : public ScratchTest, public ::testing::WithParamInterface<Attack> {
 protected:
  ChannelAttack() : ScratchTest("gauge_channel_") {}
  std::vector<json> Trace() const {
    std::vector<json> events;
    std::istringstream lines(ReadText(dir_ / "out" / "trace.jsonl"));
    for (std::string line; std::getline(lines, line);) events.push_back(json::parse(line));
    return events;
  }
};

TEST_P(ChannelAttack, EndsInItsOwnVerdictWhereItHappenedAndNeverPasses) {
  const Attack& attack = GetParam();
  WriteText(dir_ / "panel.txt", "panel 40 20\ngauge " CHANNEL_HOSTILE_DIR "/channel_" + std::string(attack.name) +
                                    " signature hstl at 0 0 size 20 10 name h\nend\n");
  WriteText(dir_ / "scenario.json", R"({"panel": "panel.txt", "frames": 5})");
  const ProcessResult result = Host({"run", "scenario.json", "--out", "out", "--quiet"});
  EXPECT_EQ(result.exitCode, 3) << result.out << result.err;

  std::string verdict = attack.verdict;
  if (const size_t at = verdict.find('%'); at != std::string::npos)
    verdict.replace(at, 1, Library(attack.name) + ", gauge 'h', DrawGauge, frame 3");
  EXPECT_THAT(result.err, HasSubstr(verdict)) << result.err;
  const json summary = json::parse(ReadText(dir_ / "out" / "summary.json"));
  EXPECT_FALSE(summary["passed"].get<bool>());
  if (!attack.at) return;

  /* The trace ends in frame 3's DrawGauge, with the message the plug-in sent right before the attack. */
  const std::vector<json> events = Trace();
  ASSERT_FALSE(events.empty());
  size_t lastCall = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i]["seq"].get<size_t>(), i) << "no event lost or repeated";
    if (events[i]["kind"] == "call") lastCall = i;
  }
  EXPECT_EQ(events[lastCall]["name"], "DrawGauge");
  EXPECT_EQ(events[lastCall]["frame"], 3);
  bool lastWords = false;
  for (size_t i = lastCall; i < events.size(); ++i)
    lastWords |= events[i]["kind"] == "message-sent" && events[i]["message"]["tag"] == "last";
  EXPECT_TRUE(lastWords) << "the plug-in's message before the attack is in the trace";
}

INSTANTIATE_TEST_SUITE_P(Table, ChannelAttack, ::testing::ValuesIn(Attacks()),
                         [](const ::testing::TestParamInfo<Attack>& info) { return std::string(info.param.name); });

/* validate's checks draw frame after frame in workers of their own: a forged
 * end of the run fails every check it happens in, as the corruption it is,
 * also when the plug-in then crashes into a ring the supervisor stopped reading. */
class ValidateAttack : public ScratchTest, public ::testing::WithParamInterface<const char*> {
 protected:
  ValidateAttack() : ScratchTest("gauge_channel_validate_") {}
};

TEST_P(ValidateAttack, FailsTheChecksItHappensInAsACorruptedChannel) {
  const ProcessResult result = Host({"validate", CHANNEL_HOSTILE_DIR "/" + Library(GetParam())});
  EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
  EXPECT_THAT(result.out, HasSubstr("CRASHED life.destroy-frees")) << result.out;
  EXPECT_THAT(result.out, HasSubstr(kCorrupted + "frame 1 came where frame ")) << result.out;
  EXPECT_THAT(result.out, ::testing::Not(HasSubstr(" 0 crashed"))) << result.out;
}

INSTANTIATE_TEST_SUITE_P(Table, ValidateAttack, ::testing::Values("forge_done", "forge_then_crash"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

class ChannelPictures : public ScratchTest {
 protected:
  ChannelPictures() : ScratchTest("gauge_channel_pictures_") {}
};

/* A panel whose pictures take more than one frame of the channel: every
 * saved frame arrives whole, as large as the panel, and an expectation on
 * such a frame sees it drawn. */
TEST_F(ChannelPictures, ALargePanelsPicturesArriveInParts) {
  WriteText(dir_ / "panel.txt", "panel 4096 4096 background #204060\n");
  WriteText(dir_ / "scenario.json", R"({"panel": "panel.txt", "frames": 2, "save": {"frames": "all", "sheet": false}})");
  const ProcessResult result = Host({"run", "scenario.json", "--out", "out", "--quiet"});
  ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
  for (const char* name : {"frame-0001.png", "frame-0002.png"}) {
    const Rgb picture = ReadPng(dir_ / "out" / name);
    EXPECT_EQ(picture.width, 4096) << name;
    EXPECT_EQ(picture.height, 4096) << name;
    if (!picture.bytes.empty()) {
      EXPECT_EQ(picture.At(4095, 4095)[0], 0x20) << name;
      EXPECT_EQ(picture.At(4095, 4095)[2], 0x60) << name;
    }
  }

  fs::create_directories(dir_ / "golden");
  fs::copy_file(dir_ / "out" / "frame-0002.png", dir_ / "golden" / "frame-0002.png");
  WriteText(dir_ / "scenario.json", R"({"panel": "panel.txt", "frames": 2,
    "expect": [{"frame": 2, "image": "golden/frame-0002.png"}]})");
  const ProcessResult expected = Host({"run", "scenario.json", "--out", "out", "--quiet"});
  EXPECT_EQ(expected.exitCode, 0) << expected.out << expected.err;
  EXPECT_THAT(expected.out, HasSubstr("expectations  1 passed, 0 failed")) << expected.out;
}

}  // namespace
