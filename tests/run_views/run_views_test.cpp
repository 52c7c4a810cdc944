/* run_views_test.cpp - what a gauge-host run shows besides trace.jsonl, judged
 * from outside: the Trace Event file --chrome-trace writes (its structure as
 * trace viewers read it, and how the run's events map onto it) and the
 * timeline charts of report.html.
 */
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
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

/* What the structural check saw, for the tests to compare with the run. */
struct TraceShape {
  std::map<std::string, int> callsByName;  /* B slices of calls */
  size_t callsOutsideFrames = 0;           /* calls not inside a frame slice of their track */
  // A service slice counts as outside when the innermost open slice of its track is not a call.
  size_t services = 0, servicesOutsideCalls = 0;
  // A click counts as outside unless the slice directly around it is a GaugeMouseClick call.
  size_t clicks = 0, clicksOutsideClickCalls = 0;
  size_t steps = 0;
  std::vector<std::string> hostFrames;     /* frame slices of the host's track, in order */
  std::set<std::string> counters;
  std::set<std::string> processNames, threadNames;
  std::map<uint64_t, std::string> callSeqs; /* args.seq of each call slice -> its name */
};

using Track = std::pair<int64_t, int64_t>;

// A B slice still waiting for its E. The open slices of a track form a stack, outermost first.
struct Open {
  std::string name, category;
  double ts = 0;
  double childEnd = 0; /* the latest end of an X slice inside it */
};

/* Checks a Trace Event document as the format defines it: the object form,
 * each event's fields for its phase, B/E nesting per track, X slices inside
 * their parents, rising timestamps per track, numeric counters, and metadata
 * naming every process and thread used. */
void CheckTraceEvents(const json& doc, TraceShape* shape) {
  EXPECT_TRUE(doc.is_object());
  if (!doc.is_object() || !doc.contains("traceEvents") || !doc["traceEvents"].is_array()) {
    ADD_FAILURE() << "no traceEvents array";
    return;
  }
  // A missing displayTimeUnit reads as an empty string here and fails like a wrong one.
  EXPECT_TRUE(doc.value("displayTimeUnit", "") == "ms" || doc.value("displayTimeUnit", "") == "ns");
  // Nesting and time order are judged per track, so slices of different threads may overlap
  // freely.
  std::map<Track, std::vector<Open>> open;
  std::map<Track, double> lastTs;
  std::set<int64_t> namedPids, usedPids;
  std::set<Track> namedThreads, usedThreads;
  size_t index = 0;
  for (const json& e : doc["traceEvents"]) {
    // Adds the event's index and full text to each failure reported during this pass of the loop.
    SCOPED_TRACE("traceEvents[" + std::to_string(index++) + "] " + e.dump());
    // A failed ASSERT leaves only this helper, not the test that called it. A test that must not
    // go on with a half-filled shape has to ask HasFatalFailure() itself.
    ASSERT_TRUE(e.is_object());
    ASSERT_TRUE(e.contains("name") && e["name"].is_string());
    ASSERT_TRUE(e.contains("ph") && e["ph"].is_string() && e["ph"].get<std::string>().size() == 1);
    ASSERT_TRUE(e.contains("pid") && e["pid"].is_number_integer());
    ASSERT_TRUE(e.contains("tid") && e["tid"].is_number_integer());
    const std::string ph = e["ph"], name = e["name"];
    const Track track{e["pid"].get<int64_t>(), e["tid"].get<int64_t>()};
    // Events without args get an empty object, so the lookups below need no check of their own.
    const json args = e.value("args", json::object());
    if (e.contains("args")) {
      EXPECT_TRUE(e["args"].is_object());
    }
    if (ph == "M") {
      const std::set<std::string> known = {"process_name", "thread_name", "process_sort_index", "thread_sort_index"};
      EXPECT_TRUE(known.count(name)) << name;
      if (name == "process_name" || name == "thread_name") {
        ASSERT_TRUE(args.contains("name") && args["name"].is_string());
        EXPECT_FALSE(args["name"].get<std::string>().empty());
        if (name == "process_name") {
          namedPids.insert(track.first);
          shape->processNames.insert(args["name"].get<std::string>());
        } else {
          namedThreads.insert(track);
          shape->threadNames.insert(args["name"].get<std::string>());
        }
      } else {
        EXPECT_TRUE(args.contains("sort_index") && args["sort_index"].is_number_integer());
      }
      // Metadata needs no timestamp and takes no part in the order or nesting checks, so it leaves
      // before ts is read.
      continue;
    }
    ASSERT_TRUE(e.contains("ts") && e["ts"].is_number());
    const double ts = e["ts"];
    // Equal timestamps pass; only a step backwards fails. Slices, instants and counters of one
    // track share this one clock, and an X slice counts with its start.
    if (lastTs.count(track)) {
      EXPECT_GE(ts, lastTs[track]) << "time goes back on its track";
    }
    lastTs[track] = ts;
    usedPids.insert(track.first);
    if (ph != "C") usedThreads.insert(track); /* counters belong to their process */
    std::vector<Open>& stack = open[track];
    const std::string category = e.value("cat", "");
    if (ph == "B") {
      if (category == "call") {
        ++shape->callsByName[name];
        // Looks at the outermost slice, not the nearest one, so a call made from inside another
        // call still counts as inside its frame.
        if (stack.empty() || stack.front().category != "frame") ++shape->callsOutsideFrames;
        // A repeated seq would replace the earlier entry, so the map then comes out smaller than
        // the number of calls.
        if (args.contains("seq")) shape->callSeqs[args["seq"].get<uint64_t>()] = name;
      }
      // Process 1, thread 1 is the host's track. Frame slices on other tracks are not collected.
      if (category == "frame" && track == Track{1, 1}) shape->hostFrames.push_back(name);
      // childEnd begins at the slice's own start, so even a slice with nothing inside it fails if
      // its E comes before its B.
      stack.push_back({name, category, ts, ts});
    } else if (ph == "E") {
      // An E carries no reference to its B: it closes the innermost open slice of its track, which
      // is why a stack is enough.
      ASSERT_FALSE(stack.empty()) << "E without its B";
      // An E may leave its name out; when it gives one, it must be that of the slice it closes.
      if (!name.empty()) {
        EXPECT_EQ(name, stack.back().name) << "E ends another slice";
      }
      EXPECT_GE(ts, stack.back().childEnd) << "a slice ends before a slice inside it";
      const double end = ts;
      stack.pop_back();
      // The closed slice's end passes on to its parent, which may not end earlier. With a child
      // that ended at 15, a parent's E at 12 fails.
      if (!stack.empty()) stack.back().childEnd = std::max(stack.back().childEnd, end);
    } else if (ph == "X") {
      ASSERT_TRUE(e.contains("dur") && e["dur"].is_number());
      EXPECT_GE(e["dur"].get<double>(), 0);
      // An X slice gives its length at once and never goes on the stack. Its end is remembered and
      // judged when the enclosing slice closes: an X at 12 with dur 5 sets childEnd to 17, so an E
      // at 16 fails.
      if (!stack.empty()) stack.back().childEnd = std::max(stack.back().childEnd, ts + e["dur"].get<double>());
      if (category == "service") {
        ++shape->services;
        if (stack.empty() || stack.back().category != "call") ++shape->servicesOutsideCalls;
      }
    } else if (ph == "i" || ph == "I") {
      // The scope of an instant is optional; when present it must be global, process or thread.
      if (e.contains("s")) {
        EXPECT_TRUE(e["s"] == "g" || e["s"] == "p" || e["s"] == "t");
      }
      if (category == "click") {
        ++shape->clicks;
        if (stack.empty() || stack.back().name != "GaugeMouseClick") ++shape->clicksOutsideClickCalls;
      }
      if (category == "step") ++shape->steps;
    } else if (ph == "C") {
      // A counter event needs at least one series, and each of its values must be a number to be
      // drawn.
      ASSERT_TRUE(e.contains("args") && e["args"].is_object() && !e["args"].empty());
      for (const auto& [key, value] : e["args"].items()) EXPECT_TRUE(value.is_number()) << key;
      shape->counters.insert(name);
    } else {
      ADD_FAILURE() << "a phase this writer does not use: " << ph;
    }
  }
  // After the last event each stack must be empty, or some B never got its E.
  for (const auto& [track, stack] : open)
    EXPECT_TRUE(stack.empty()) << "slices left open on " << track.first << "/" << track.second;
  // Checked only after the loop, so a name may come later in the array than the events that use
  // it. Counters need a named process but no named thread.
  for (int64_t pid : usedPids) EXPECT_TRUE(namedPids.count(pid)) << "process " << pid << " has no name";
  for (const Track& track : usedThreads)
    EXPECT_TRUE(namedThreads.count(track)) << "thread " << track.first << "/" << track.second << " has no name";
  return;
}

// Reads one JSON document per line. A line that does not parse throws, which fails the calling
// test.
std::vector<json> TraceLines(const fs::path& path) {
  std::vector<json> events;
  std::istringstream text(ReadText(path));
  for (std::string line; std::getline(text, line);) events.push_back(json::parse(line));
  return events;
}

// Runs the host in the scratch directory and leaves its files for the test to read. Demo uses the
// bundled scenario and a chosen output directory; Run writes the given scenario and always uses
// out.
class RunViews : public ScratchTest {
 protected:
  RunViews() : ScratchTest("gauge_run_views_") {}

  /* The bundled demo, run as `gauge-host demo` does, into outDir. */
  ProcessResult Demo(const std::string& outDir, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"demo", "--out", outDir, "--quiet"};
    args.insert(args.end(), extra.begin(), extra.end());
    return Host(args);
  }
  ProcessResult Run(json scenario, std::vector<std::string> extra = {}) {
    // The scenario is a copy, so the caller's object stays as it was. A test that names no panel
    // gets panel.txt.
    if (!scenario.contains("panel")) scenario["panel"] = "panel.txt";
    WriteText(dir_ / "scenario.json", scenario.dump(2));
    std::vector<std::string> args = {"run", "scenario.json", "--out", "out", "--quiet"};
    args.insert(args.end(), extra.begin(), extra.end());
    return Host(args);
  }
  void SetUp() override {
    ScratchTest::SetUp();
    // Written before the test body runs, so a test can overwrite panel.txt with a panel of its
    // own.
    WriteText(dir_ / "panel.txt", kPanel);
  }
};

/* ---- the Chrome trace ------------------------------------------------------------ */

class ChromeTraceClocks : public RunViews, public ::testing::WithParamInterface<const char*> {};

// The demo runs once for each clock. trace.json is first checked on its own and then compared with
// trace.jsonl of the same run, so both accounts must agree on calls, services, clicks and frames.
TEST_P(ChromeTraceClocks, DemoTraceHasTheFormatsStructureAndTheRunsEvents) {
  const ProcessResult result = Demo("out", {"--chrome-trace", "trace.json", "--chrome-trace-clock", GetParam()});
  ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
  const json doc = json::parse(ReadText(dir_ / "trace.json"));
  EXPECT_EQ(doc["otherData"]["clock"], GetParam());
  TraceShape shape;
  CheckTraceEvents(doc, &shape);
  // A fatal failure in the helper leaves shape half filled, and the comparisons below would then
  // only add misleading failures.
  if (HasFatalFailure()) return;

  /* The same run as trace.jsonl tells it. */
  const std::vector<json> events = TraceLines(dir_ / "out" / "trace.jsonl");
  std::map<std::string, int> calls;
  std::map<uint64_t, std::string> callSeqs;
  size_t services = 0, clickCalls = 0, frames = 0;
  for (const json& event : events) {
    if (event["kind"] == "call") {
      ++calls[event["name"].get<std::string>()];
      callSeqs[event["seq"].get<uint64_t>()] = event["name"];
      // The comparison adds 1 for a mouse click call and 0 for other calls.
      clickCalls += event["name"] == "GaugeMouseClick";
    }
    services += event["kind"] == "service";
    frames += event["kind"] == "frame";
  }
  EXPECT_EQ(shape.callsByName, calls);
  // Comparing by seq goes further than comparing totals: two calls with swapped names would give
  // the same counts but a different map here.
  EXPECT_EQ(shape.callSeqs, callSeqs);
  EXPECT_EQ(shape.callsOutsideFrames, 0u);
  EXPECT_EQ(shape.services, services);
  EXPECT_EQ(shape.servicesOutsideCalls, 0u);
  EXPECT_EQ(shape.clicks, clickCalls);
  // Without a click in the demo, the equality above would hold as 0 == 0 and prove nothing.
  EXPECT_GT(shape.clicks, 0u);
  EXPECT_EQ(shape.clicksOutsideClickCalls, 0u);

  const json scenario = json::parse(ReadText(fs::path(GAUGE_TEST_SOURCE_DIR) / "assets" / "demo" / "scenario.json"));
  EXPECT_EQ(shape.steps, scenario["timeline"].size());
  // The host's track opens with a loading slice that has no frame event in trace.jsonl, hence the
  // minus one below: 3 frames make 4 slices but 3 events.
  std::vector<std::string> hostFrames = {"loading"};
  for (int frame = 1; frame <= scenario["frames"].get<int>(); ++frame) hostFrames.push_back("frame " + std::to_string(frame));
  EXPECT_EQ(frames, hostFrames.size() - 1);
  EXPECT_EQ(shape.hostFrames, hostFrames);
  // The two vehicle counters are expected in any case. A data counter is expected only for a tag
  // whose message was answered or stored, so a tag with other outcomes alone must have none.
  std::set<std::string> counters = {"vehicle queryA", "vehicle queryB"};
  for (const json& event : events)
    if (event["kind"] == "message-answered" && (event["args"]["outcome"] == "answered" || event["args"]["outcome"] == "stored"))
      counters.insert("data " + event["message"]["tag"].get<std::string>());
  EXPECT_EQ(shape.counters, counters);
  EXPECT_TRUE(shape.processNames.count("plug-in autobrake") && shape.processNames.count("plug-in autothrottle"));
  EXPECT_TRUE(shape.threadNames.count("autobrake") && shape.threadNames.count("autothrottle"));
}

INSTANTIATE_TEST_SUITE_P(Clocks, ChromeTraceClocks, ::testing::Values("simulated", "wall"));

// Three runs: one without the option, one with the default clock and one that names the simulated
// clock. Equal traces from the last two show both that the simulated clock is the default and that
// its output repeats byte for byte.
TEST_F(RunViews, SimulatedClockGivesTheSameBytesEveryRunAndLeavesTheOtherOutputsAlone) {
  ASSERT_EQ(Demo("plain").exitCode, 0);
  const ProcessResult first = Demo("one", {"--chrome-trace", "one.json"});
  const ProcessResult second = Demo("two", {"--chrome-trace", "two.json", "--chrome-trace-clock", "simulated"});
  ASSERT_EQ(first.exitCode, 0) << first.err;
  ASSERT_EQ(second.exitCode, 0) << second.err;
  const std::string bytes = ReadText(dir_ / "one.json");
  // Two empty files would also compare equal, so the first must hold something.
  ASSERT_FALSE(bytes.empty());
  // Comparing inside EXPECT_TRUE keeps a failure short; EXPECT_EQ would print both files.
  EXPECT_TRUE(bytes == ReadText(dir_ / "two.json")) << "two runs of the simulated clock differ";
  /* Frame N starts at N times the frame period. */
  const json doc = json::parse(bytes);
  // With a period of 1000 microseconds, for example, the slice of frame 7 must start at 7000.
  const int64_t period = doc["otherData"]["framePeriodUs"];
  for (const json& e : doc["traceEvents"])
    if (e["ph"] == "B" && e["pid"] == 1 && e["name"] == "frame 7") {
      EXPECT_EQ(e["ts"].get<int64_t>(), 7 * period);
    }
  // One text output of events, the summary and one saved picture are compared with the run that
  // wrote no trace.
  for (const char* file : {"trace.jsonl", "summary.json", "frame-0003.png"})
    EXPECT_TRUE(ReadText(dir_ / "plain" / file) == ReadText(dir_ / "one" / file)) << file << " changed with --chrome-trace";
}

/* The fault plug-in of the engine's tests is told what to do through the environment its worker inherits. */
void SetFault(const std::string& fault) { SetEnvironment("GAUGE_TEST_FAULT", fault); }

TEST_F(RunViews, AFaultEndsTheCallsItStoppedAndSaysWhy) {
  WriteText(dir_ / "panel.txt", "panel 40 20\ngauge engine_fault signature falt at 0 0 size 20 10 name f\nend\n");
  // Asks for a throw in DrawGauge at 3, which the verdict below must report as frame 3. The
  // scenario has 5 frames, so two are left that must not appear.
  SetFault("throw:DrawGauge:3");
  const ProcessResult result = Run({{"frames", 5}}, {"--chrome-trace", "trace.json", "--plugins", GAUGE_FAULT_PLUGIN_DIR});
  // Put back before the first ASSERT, because a failed one returns at once and would leave the
  // fault set for the tests that follow in this process.
  SetFault("");
  // The tests here expect exit code 3 for a run stopped by a fault, 2 when the outputs cannot be
  // written, 1 for a failed expectation and 0 for success.
  ASSERT_EQ(result.exitCode, 3) << result.out << result.err;
  const json doc = json::parse(ReadText(dir_ / "trace.json"));
  TraceShape shape;
  CheckTraceEvents(doc, &shape);
  // The call that was cut off still needs an E, or CheckTraceEvents would find its slice open.
  // That E carries the unfinished mark, and exactly one may.
  size_t unfinished = 0, verdicts = 0;
  for (const json& e : doc["traceEvents"]) {
    if (e["ph"] == "E" && e.contains("args") && e["args"].contains("unfinished")) ++unfinished;
    if (e["ph"] == "i" && e["name"] == "verdict") {
      ++verdicts;
      EXPECT_THAT(e["args"]["verdict"].get<std::string>(), HasSubstr("DrawGauge, frame 3"));
    }
  }
  EXPECT_EQ(unfinished, 1u);
  EXPECT_EQ(verdicts, 1u);
  ASSERT_FALSE(shape.hostFrames.empty());
  // The frame of the fault is the last one on the host's track: it has a slice, frames 4 and 5
  // have none.
  EXPECT_EQ(shape.hostFrames.back(), "frame 3");
}

/* A fault stops a run with saved frames 1-4 of 5 in frame `stop`: what the run says it wrote, and what it shows
 * of the frames after the stop. */
struct StoppedRun {
  // Names the case both in failure messages and in the test's own name.
  const char* label;
  // Must be below 5, the number of frames in the run, as the report is searched for at least one
  // later frame.
  int stop;
  bool sheet; /* a saved frame was drawn before the fault, so the contact sheet exists */
};
// GoogleTest finds this overload by the argument's namespace and prints the label instead of the
// raw bytes of the struct.
void PrintTo(const StoppedRun& c, std::ostream* out) { *out << c.label; }

class FaultOutputs : public RunViews, public ::testing::WithParamInterface<StoppedRun> {};

TEST_P(FaultOutputs, NameExactlyTheFilesWrittenAndShowLaterFramesAsNotRun) {
  const StoppedRun& c = GetParam();
  WriteText(dir_ / "panel.txt", "panel 40 20\ngauge engine_fault signature falt at 0 0 size 20 10 name f\nend\n");
  WriteText(dir_ / "scenario.json", json({{"panel", "panel.txt"}, {"frames", 5}, {"save", {{"frames", {1, 2, 3, 4}}}}}).dump());
  SetFault("throw:DrawGauge:" + std::to_string(c.stop));
  // Calls Host directly because Run would add --quiet, and this test reads in the host's output
  // whether sheet.png is mentioned.
  const ProcessResult result = Host({"run", "scenario.json", "--out", "out", "--plugins", GAUGE_FAULT_PLUGIN_DIR});
  SetFault("");
  ASSERT_EQ(result.exitCode, 3) << result.out << result.err;

  /* summary.json lists every file of out/ but itself, and nothing else. */
  const json summary = json::parse(ReadText(dir_ / "out" / "summary.json"));
  // The summary does not list itself, so its name is put in first to make the set comparable with
  // the directory. Equality then catches both a listed file that is missing and a written file
  // that is not listed.
  std::set<std::string> listed = {"summary.json"};
  for (const json& name : summary["files"]) listed.insert(name.get<std::string>());
  EXPECT_EQ(listed, FilesIn(dir_ / "out"));
  // A stop in frame 1 leaves no saved frame and so no sheet; a stop in frame 3 leaves frames 1 and
  // 2 for it. The console output must agree with the summary.
  EXPECT_EQ(listed.count("sheet.png"), c.sheet ? 1u : 0u);
  EXPECT_EQ(result.out.find("sheet.png") != std::string::npos, c.sheet) << result.out;

  /* The frames after the stop never ran: one line says so, and none counts their messages. */
  const std::string html = ReadText(dir_ / "out" / "report.html");
  // A single remaining frame is worded differently from a range: stop 4 gives "frame 5", stop 3
  // gives "frames 4-5" and stop 1 gives "frames 2-5".
  const std::string after = c.stop + 1 == 5 ? "frame 5" : "frames " + std::to_string(c.stop + 1) + "-5";
  EXPECT_THAT(html, HasSubstr(after + ": not run (the run stopped in frame " + std::to_string(c.stop) + ")"));
  // The " - " after the number is what begins a frame's message count, so the "not run" line
  // itself does not match.
  for (int frame = c.stop + 1; frame <= 5; ++frame)
    EXPECT_THAT(html, Not(HasSubstr("frame " + std::to_string(frame) + " - "))) << "frame " << frame << " is counted";
  // The frame in which the run stopped did start, so it keeps its own count.
  EXPECT_THAT(html, HasSubstr("frame " + std::to_string(c.stop) + " - 1 message"));
}

INSTANTIATE_TEST_SUITE_P(Stops, FaultOutputs,
                         ::testing::Values(StoppedRun{"BeforeAnySavedFrame", 1, false},
                                           StoppedRun{"AfterTwoSavedFrames", 3, true},
                                           StoppedRun{"BeforeTheLastFrame", 4, true}),
                         [](const auto& info) { return std::string(info.param.label); });

// One way in which a run with --chrome-trace cannot write its files. Each case expects exit code 2
// and no trace, whole or partial.
struct Unwritten {
  const char* label;
  std::string trace; /* where --chrome-trace points, relative to the scratch directory */
  bool foreignOut;   /* out/ holds a file of other work, so the outputs cannot be written */
};
void PrintTo(const Unwritten& c, std::ostream* out) { *out << c.label; }

class ChromeTraceUnwritten : public RunViews, public ::testing::WithParamInterface<Unwritten> {};

TEST_P(ChromeTraceUnwritten, NothingAppearsWhenTheRunCannotWrite) {
  const Unwritten& c = GetParam();
  // The foreign file has to be there before the run starts, as it is the reason for the refusal.
  if (c.foreignOut) {
    fs::create_directories(dir_ / "out");
    WriteText(dir_ / "out" / "notes.txt", "mine");
  }
  const ProcessResult result = Run({{"frames", 2}}, {"--chrome-trace", c.trace});
  EXPECT_EQ(result.exitCode, 2) << result.out << result.err;
  EXPECT_FALSE(fs::exists(dir_ / c.trace));
  // Searches the directory meant for the trace for names containing ".tmp-", which would be left
  // over from an unfinished write.
  const fs::path parent = (dir_ / c.trace).parent_path();
  for (const std::string& name : FilesIn(parent)) EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name << " left";
  // With a foreign file in out/ the trace path itself is fine, so only the other cases require the
  // message to name the option.
  if (!c.foreignOut) {
    EXPECT_THAT(result.err, HasSubstr("--chrome-trace"));
  }
}

// In the first two cases the trace path is at fault, with a directory that does not exist and one
// that belongs to the run's outputs. In the third, the refusal of out/ must also keep back a trace
// whose own path is usable.
INSTANTIATE_TEST_SUITE_P(Cases, ChromeTraceUnwritten,
                         ::testing::Values(Unwritten{"NoSuchDirectory", "missing/trace.json", false},
                                           Unwritten{"InsideTheOutputDirectory", "out/trace.json", false},
                                           Unwritten{"OutputsRefused", "trace.json", true}));

/* ---- the report's timeline ------------------------------------------------------- */

struct Chart {
  // The markup from the opening tag up to, but not including, the closing one.
  std::string svg;
  size_t dots = 0, clicks = 0, failed = 0;
};

/* The charts of report.html by the value they show. */
std::map<std::string, Chart> Charts(const std::string& html) {
  std::map<std::string, Chart> charts;
  // Matched as plain text, so the order and spacing of these attributes in the report matter. A
  // change there would make the map come back empty.
  const std::string start = "<svg class=\"timeline\" data-series=\"";
  for (size_t at = html.find(start); at != std::string::npos; at = html.find(start, at + 1)) {
    // The series name is the text between the end of start and the next quote.
    const size_t nameEnd = html.find('"', at + start.size());
    const size_t end = html.find("</svg>", at);
    Chart chart;
    chart.svg = html.substr(at, end - at);
    // Counts plain occurrences in this chart's markup only, so marks of other charts do not leak
    // in.
    const auto count = [&chart](const std::string& what) {
      size_t n = 0;
      for (size_t i = chart.svg.find(what); i != std::string::npos; i = chart.svg.find(what, i + 1)) ++n;
      return n;
    };
    chart.dots = count("<circle");
    chart.clicks = count("class=\"click\"");
    chart.failed = count("class=\"failed\"");
    // Keyed by series name: a second chart with the same name would replace the first.
    charts[html.substr(at + start.size(), nameEnd - at - start.size())] = chart;
  }
  return charts;
}

/* Every link of the timeline leads to a frame the page has. */
void ExpectLinksLand(const std::string& html) {
  const std::regex link("href=\"#(frame-[0-9]+)\"");
  const size_t from = html.find("<h2 id=\"timeline\">Timeline</h2>");
  ASSERT_NE(from, std::string::npos);
  // The section runs to the next bare h2 tag. The timeline's own heading has an id and so cannot
  // end it. If no heading follows, the length is too large and substr stops at the end of the
  // page.
  const std::string timeline = html.substr(from, html.find("<h2>", from + 1) - from);
  size_t links = 0;
  for (auto it = std::sregex_iterator(timeline.begin(), timeline.end(), link); it != std::sregex_iterator(); ++it, ++links)
    EXPECT_THAT(html, HasSubstr("id=\"" + (*it)[1].str() + "\"")) << "links to a frame the page lacks";
  // A timeline without links would pass the loop above untested, so at least one is required.
  EXPECT_GT(links, 0u);
}

// An empty result is still a recorded change: it means that the value ends there, and it hides an
// earlier number from the frames that follow.
std::optional<double> Number(const json& value) {
  if (value.is_number()) return value.get<double>();
  return std::nullopt; /* "unset", "nan" */
}

// Rebuilds from the scenario and trace.jsonl which frames end with a value, then expects one chart
// per value and one dot per such frame. The report is thus measured against the run's inputs and
// events, not against itself.
TEST_F(RunViews, DemoReportChartsEveryValueWithADotPerFrameItHasAValue) {
  ASSERT_EQ(Demo("out").exitCode, 0);
  const std::string html = ReadText(dir_ / "out" / "report.html");
  const json scenario = json::parse(ReadText(fs::path(GAUGE_TEST_SOURCE_DIR) / "assets" / "demo" / "scenario.json"));
  const int frames = scenario["frames"];

  /* Which frames end with a value, worked out from the scenario and trace.jsonl. */
  std::map<std::string, std::map<int, std::optional<double>>> set; /* value -> frame -> set to */
  // Starting values are filed under frame 0, before the first frame that is counted, so they hold
  // from frame 1 until something changes them.
  for (const auto& [tag, value] : scenario["initial"]["data"].items())
    set["data " + tag][0] = value.contains("int") ? value["int"].get<double>() : value["real"].get<double>();
  for (const auto& [query, value] : scenario["initial"]["vehicle"].items()) set["vehicle " + query][0] = Number(value);
  // Timeline entries are applied in order, so for two entries on the same frame the later one
  // wins, and an entry for frame 0 would replace the initial value.
  for (const json& entry : scenario["timeline"])
    if (entry.contains("vehicle"))
      for (const auto& [query, value] : entry["vehicle"].items()) set["vehicle " + query][entry["frame"]] = Number(value);
  std::set<int> clickFrames;
  for (const json& event : TraceLines(dir_ / "out" / "trace.jsonl")) {
    // A set of frames, so several clicks in one frame count once.
    if (event["kind"] == "call" && event["name"] == "GaugeMouseClick") clickFrames.insert(event["frame"].get<int>());
    // Only whether a frame has a value matters for the dots, so 1.0 will do for whatever number
    // the message carried.
    if (event["kind"] == "message-answered" && (event["args"]["outcome"] == "answered" || event["args"]["outcome"] == "stored"))
      set["data " + event["message"]["tag"].get<std::string>()][event["frame"]] = 1.0;
  }
  const std::map<std::string, Chart> charts = Charts(html);
  std::set<std::string> names;
  for (const auto& [name, chart] : charts) names.insert(name);
  std::set<std::string> expectedNames;
  for (const auto& [name, changes] : set) expectedNames.insert(name);
  // Equal sets mean no value without a chart and no chart without a value.
  EXPECT_EQ(names, expectedNames);
  for (const auto& [name, changes] : set) {
    size_t withValue = 0;
    for (int frame = 1; frame <= frames; ++frame) {
      // Finds the first change after this frame; the one before it is in force. With changes at 0
      // and 5, frame 3 uses the one at 0 and frame 5 already uses the one at 5.
      auto last = changes.upper_bound(frame);
      // The order of the tests matters: begin() is ruled out before stepping back, and the
      // optional is checked before its number is read. A frame before the first change, or one
      // whose value is unset or not finite, gets no dot.
      withValue += last != changes.begin() && std::prev(last)->second && std::isfinite(*std::prev(last)->second);
    }
    // Must stop here when the chart is missing, because at() below would throw.
    ASSERT_TRUE(charts.count(name)) << name;
    const Chart& chart = charts.at(name);
    EXPECT_EQ(chart.dots, withValue) << name;
    // Clicks belong to the run rather than to one value, so each chart shows all of them.
    EXPECT_EQ(chart.clicks, clickFrames.size()) << name;
    EXPECT_EQ(chart.failed, 0u) << name;
  }
  ExpectLinksLand(html);
}

TEST_F(RunViews, FailedExpectationsAndClicksAreMarkedAndLinked) {
  // The click falls in frame 2 and the expectation in frame 4, so the two marks must link to
  // different frames. The expected 7 is never reached, which makes the run exit with 1.
  const ProcessResult result = Run({{"frames", 6},
                                    {"initial", {{"data", {{"swAB", {{"int", 1}}}}}}},
                                    {"timeline", {{{"frame", 2}, {"clicks", {{{"gauge", "ab"}, {"x", 25}, {"y", 10}}}}}}},
                                    {"expect", {{{"frame", 4}, {"tag", "swAB"}, {"value", {{"int", 7}}}}}}});
  ASSERT_EQ(result.exitCode, 1) << result.out << result.err;
  const std::string html = ReadText(dir_ / "out" / "report.html");
  const std::map<std::string, Chart> charts = Charts(html);
  ASSERT_TRUE(charts.count("data swAB"));
  // The failed expectation is about swAB alone, yet its mark is required on each chart, as is the
  // click's.
  for (const auto& [name, chart] : charts) {
    EXPECT_EQ(chart.failed, 1u) << name;
    EXPECT_EQ(chart.clicks, 1u) << name;
    // The link must wrap the mark directly, so that clicking the mark itself leads to its frame.
    EXPECT_THAT(chart.svg, HasSubstr("<a href=\"#frame-4\"><line class=\"failed\"")) << name;
    EXPECT_THAT(chart.svg, HasSubstr("<a href=\"#frame-2\"><path class=\"click\"")) << name;
  }
  ExpectLinksLand(html);
}

TEST_F(RunViews, ReportOfAHundredThousandFramesStaysSmall) {
  /* One gauge, few events a frame: the run is long in frames, not in time. */
  WriteText(dir_ / "panel.txt", "panel 120 50\ngauge autobrake signature absw at 10 5 size 100 40 name ab\nend\n");
  const int frames = 100000;
  const ProcessResult result =
      Run({{"frames", frames},
           {"initial", {{"data", {{"AB_C", {{"real", -0.3}}}, {"swAB", {{"int", 1}}}}}, {"vehicle", {{"queryA", 45.0}}}}},
           {"timeline", {{{"frame", 50000}, {"clicks", {{{"gauge", "ab"}, {"x", 25}, {"y", 10}}}}},
                         {{"frame", 70000}, {"vehicle", {{"queryA", 20.0}}}}}},
           {"expect", {{{"frame", 60000}, {"tag", "swAB"}, {"value", {{"int", 7}}}}}}});
  // The expectation of 7 at frame 60000 is there to fail, so that the long report has a failure to
  // mark as well as a click.
  ASSERT_EQ(result.exitCode, 1) << result.out << result.err;
  const std::string html = ReadText(dir_ / "out" / "report.html");
  // 65536 bytes for 100000 frames is less than one byte per frame, so a page that lists each frame
  // cannot pass.
  constexpr size_t kReportLimit = 64 * 1024; /* the page */
  constexpr size_t kChartLimit = 8 * 1024;   /* one chart */
  EXPECT_LT(html.size(), kReportLimit);
  const std::map<std::string, Chart> charts = Charts(html);
  ASSERT_TRUE(charts.count("data AB_C") && charts.count("data swAB") && charts.count("vehicle queryA"));
  for (const auto& [name, chart] : charts) {
    EXPECT_LT(chart.svg.size(), kChartLimit) << name;
    EXPECT_EQ(chart.dots, 0u) << name << ": too many frames for a dot each";
    // Dots may go when there are too many frames, but the marks of the single failure and the
    // single click must stay.
    EXPECT_EQ(chart.failed, 1u) << name;
    EXPECT_EQ(chart.clicks, 1u) << name;
  }
  /* The change of queryA at frame 70000 shows as a step in the line, at 70% of the width. */
  EXPECT_THAT(html, HasSubstr("vehicle queryA (real): 20 to 45"));
  // Even in a shortened report, the frames that the marks link to must be present on the page.
  ExpectLinksLand(html);
}

}  // namespace
