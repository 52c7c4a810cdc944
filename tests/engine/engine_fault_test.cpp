/* engine_fault_test.cpp - gauge-host run against a plug-in that crashes,
 * aborts, throws, exits or hangs in each kind of callback: the verdict names
 * the plug-in, gauge, callback and frame; the exit status is 3; the trace,
 * summary.json and report.html hold the run up to the fault, including what
 * the plug-in did right before it; nothing of an earlier run is left. And
 * error reports decide the exit status unless --allow-reports lets them. */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../host_app/process.h"

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

#if defined(_WIN32)
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif
const std::string kPluginFile = std::string("engine_fault") + GAUGE_TEST_PLUGIN_SUFFIX;

void SetFault(const std::string& fault) { SetEnvironment("GAUGE_TEST_FAULT", fault); }

class EngineRun : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(test->test_suite_name()) + "_" + test->name();
    for (char& c : name)
      if (!isalnum(static_cast<unsigned char>(c))) c = '_';
    dir_ = fs::temp_directory_path() / ("engine-test-" + std::to_string(CurrentProcessId()) + "-" + name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    Write("panel.txt", "panel 40 20 background #000000\n"
                       "gauge " ENGINE_TEST_PLUGIN_DIR "/engine_fault signature falt at 0 0 size 20 10 name f\n"
                       "  tick 1\n"
                       "end\n");
    Write("scenario.json", R"({"panel": "panel.txt", "frames": 4, "save": {"frames": [1, 2, 3, 4]},
      "timeline": [{"frame": 2, "clicks": [{"gauge": "f", "x": 3, "y": 4}]}]})");
  }
  void TearDown() override {
    SetFault("");
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  void Write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name, std::ios::binary) << text; }
  ProcessResult Run(const std::string& fault, std::vector<std::string> more = {}) {
    SetFault(fault);
    std::vector<std::string> args = {"run", "scenario.json", "--out", "out", "--quiet"};
    args.insert(args.end(), more.begin(), more.end());
    return RunProcess(GAUGE_HOST_PROGRAM, args, dir_.string());
  }
  std::vector<json> Trace() const {
    std::vector<json> events;
    std::istringstream lines(ReadText(dir_ / "out" / "trace.jsonl"));
    for (std::string line; std::getline(lines, line);) events.push_back(json::parse(line));
    return events;
  }

  fs::path dir_;
};

struct FaultCase {
  const char* kind;
  const char* callback;
  int frame;          /* the frame the verdict names */
  bool namesGauge;    /* the callback belongs to gauge 'f' */
};

std::string CaseName(const ::testing::TestParamInfo<FaultCase>& info) {
  return std::string(info.param.kind) + "_" + info.param.callback;
}

/* What the verdict says after "CALLBACK, frame N: ", by kind and target. */
std::string ExpectedDetail(const std::string& kind) {
  if (kind == "crash") return kWindows ? "exception 0xC0000005" : "SIGSEGV at " + kPluginFile + "+0x";
  if (kind == "abort") return "SIGABRT";
  if (kind == "exit") return "the worker ended with exit status 0 inside the call";
  if (kind == "hang") return "no return within 1 s";
  return "";
}

std::string ExpectedWord(const std::string& kind) {
  if (kind == "exit") return "EXITED";
  if (kind == "hang") return "TIMEOUT";
  if (kind == "throw") return kWindows ? "" : "EXCEPTION"; /* a DLL with its own unwinder aborts instead */
  return "CRASHED";
}

class Faults : public EngineRun, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(Faults, GiveTheirVerdictTheTraceUpToTheFaultAndExitStatusThree) {
  const FaultCase& c = GetParam();
  const bool perFrame = std::string(c.callback) == "DrawGauge" || std::string(c.callback) == "GaugeMouseClick";
  const std::string fault = std::string(c.kind) + ":" + c.callback + (perFrame ? ":" + std::to_string(c.frame) : "");
  const ProcessResult result = Run(fault, {"--callback-timeout", "1"});
  EXPECT_EQ(result.exitCode, 3) << result.out << result.err;

  const std::string where = kPluginFile + ", " + (c.namesGauge ? "gauge 'f', " : "") + c.callback + ", frame " +
                            std::to_string(c.frame) + ": ";
  const std::string word = ExpectedWord(c.kind);
  if (!word.empty()) {
    EXPECT_THAT(result.err, HasSubstr(word + ": " + where + ExpectedDetail(c.kind))) << result.err;
  } else {
    EXPECT_THAT(result.err, ::testing::AnyOf(HasSubstr("EXCEPTION: " + where), HasSubstr("CRASHED: " + where)));
  }
  if (std::string(c.kind) == "throw" && !kWindows) {
    EXPECT_THAT(result.err, HasSubstr("C++ exception: the fault gauge threw"));
  }

  const json summary = json::parse(ReadText(dir_ / "out" / "summary.json"));
  EXPECT_FALSE(summary["passed"].get<bool>());
  ASSERT_TRUE(summary.contains("verdict"));
  EXPECT_THAT(result.err, HasSubstr(summary["verdict"].get<std::string>()));
  EXPECT_THAT(ReadText(dir_ / "out" / "report.html"), HasSubstr(word.empty() ? ": engine_fault" : word + ":"));

  /* The trace ends in the faulting call, with what the plug-in did in it right before. */
  const std::vector<json> events = Trace();
  ASSERT_FALSE(events.empty());
  size_t lastCall = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i]["seq"].get<size_t>(), i) << "no event lost or repeated";
    if (events[i]["kind"] == "call") lastCall = i;
  }
  EXPECT_EQ(events[lastCall]["name"], c.callback);
  EXPECT_EQ(events[lastCall]["frame"], c.frame);
  bool lastWords = false;
  for (size_t i = lastCall; i < events.size(); ++i)
    lastWords |= events[i]["kind"] == "message-sent" && events[i]["message"]["tag"] == "last";
  EXPECT_TRUE(lastWords) << "the plug-in's last message before the fault is in the trace";
  for (size_t i = lastCall + 1; i < events.size(); ++i) EXPECT_NE(events[i]["kind"], "return");

  /* The pictures of the frames drawn before the fault, and none after. */
  for (int frame = 1; frame <= 4; ++frame) {
    char name[32];
    std::snprintf(name, sizeof name, "frame-%04d.png", frame);
    const bool drawn = c.frame > frame || (c.frame == frame && !(std::string(c.callback) == "DrawGauge"));
    EXPECT_EQ(fs::exists(dir_ / "out" / name), drawn && c.frame > 0) << name;
  }
}

/* Frame 0 is loading; the scenario clicks in frame 2 and has 4 frames, so
 * destroy and kill happen with frame 4 the last. */
const FaultCase kFaultCases[] = {
    {"crash", "DLLInit", 0, false},          {"crash", "InstantiateGauge", 0, true},
    {"crash", "InitGaugeDefaults", 0, true}, {"crash", "ReadGaugeTag", 0, true},
    {"crash", "DrawGauge", 3, true},         {"crash", "GaugeMouseClick", 2, true},
    {"crash", "DestroyGauge", 4, true},      {"crash", "DLLKill", 4, false},
    {"abort", "DLLInit", 0, false},          {"abort", "ReadGaugeTag", 0, true},
    {"abort", "DrawGauge", 3, true},         {"abort", "GaugeMouseClick", 2, true},
    {"abort", "DLLKill", 4, false},          {"throw", "DLLInit", 0, false},
    {"throw", "InstantiateGauge", 0, true},  {"throw", "DrawGauge", 3, true},
    {"throw", "GaugeMouseClick", 2, true},   {"throw", "DestroyGauge", 4, true},
    {"exit", "DLLInit", 0, false},           {"exit", "InitGaugeDefaults", 0, true},
    {"exit", "DrawGauge", 3, true},          {"exit", "GaugeMouseClick", 2, true},
    {"exit", "DLLKill", 4, false},           {"hang", "DLLInit", 0, false},
    {"hang", "ReadGaugeTag", 0, true},       {"hang", "DrawGauge", 3, true},
    {"hang", "GaugeMouseClick", 2, true},    {"hang", "DestroyGauge", 4, true},
};
INSTANTIATE_TEST_SUITE_P(EachKindInEachCallback, Faults, ::testing::ValuesIn(kFaultCases), CaseName);

/* The line of the plug-in's source that holds text: where a fault of that kind happens. */
int SourceLine(const std::string& text) {
  const int line = LineHolding(ENGINE_TEST_PLUGIN_SOURCE, text);
  if (line == 0) ADD_FAILURE() << "no line of the fault plug-in holds " << text;
  return line;
}

struct SiteCase {
  const char* fault;    /* GAUGE_TEST_FAULT */
  const char* callback; /* the call the verdict names, in frame 3 or 2 */
  int frame;
  const char* word;
  const char* function; /* the plug-in's function the verdict names */
  const char* source;   /* the text of the line it names */
  const char* says;     /* what the verdict says of the fault, before the site */
  /* How many lines after source's the site may be: a stack overflow faults
   * at whichever of the function's stack writes the compiler put first. */
  int span = 0;
};

std::string SiteCaseName(const ::testing::TestParamInfo<SiteCase>& info) {
  std::string name = info.param.fault;
  for (char& c : name)
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

class FaultSites : public EngineRun, public ::testing::WithParamInterface<SiteCase> {};

/* Every kind of fault names the function and the line of the plug-in's
 * source it happened in, never a host library, in the verdict, in the
 * stack under it and in summary.json's site. */
TEST_P(FaultSites, NameThePluginsFunctionAndLine) {
  const SiteCase& c = GetParam();
  const ProcessResult result = Run(c.fault, {"--callback-timeout", "1"});
  EXPECT_EQ(result.exitCode, 3) << result.err;
  const json summary = json::parse(ReadText(dir_ / "out" / "summary.json"));
  ASSERT_TRUE(summary.contains("site")) << summary.dump();
  const int line = summary["site"]["line"].get<int>();
  EXPECT_GE(line, SourceLine(c.source));
  EXPECT_LE(line, SourceLine(c.source) + c.span);
  const std::string site = std::string(c.function) + " at fault.cpp:" + std::to_string(line);
  std::string verdict;
  std::istringstream lines(result.err);
  for (std::string text; std::getline(lines, text);)
    if (text.rfind(std::string(c.word) + ": ", 0) == 0) verdict = text;
  ASSERT_FALSE(verdict.empty()) << result.err;
  EXPECT_THAT(verdict, HasSubstr(std::string(c.word) + ": " + kPluginFile + ", gauge 'f', " + c.callback + ", frame " +
                                 std::to_string(c.frame) + ": "));
  EXPECT_THAT(verdict, HasSubstr(c.says)) << verdict;
  EXPECT_THAT(verdict, HasSubstr(std::string(c.function) == "WritePastSurface" || std::string(c.function) == "WritePastBlock"
                                     ? " at fault.cpp:" + std::to_string(line)
                                     : site))
      << verdict;
  for (const char* host : {"libc.so", "gauge-host-worker", "ntdll", "kernel", "outside any plug-in call"})
    EXPECT_THAT(verdict, Not(HasSubstr(host))) << verdict;
  /* The stack under the verdict starts in the plug-in's code with the site. */
  EXPECT_THAT(result.err, HasSubstr(verdict + "\n    "));
  EXPECT_THAT(result.err, HasSubstr("    " + site + "  (" + kPluginFile + ")")) << result.err;

  EXPECT_EQ(summary["site"]["function"], c.function);
  EXPECT_EQ(summary["site"]["file"], "fault.cpp");
  EXPECT_EQ(summary["site"]["module"], kPluginFile);
  EXPECT_FALSE(summary["site"].contains("offset")) << "a build's offset where the line says where";
}

const SiteCase kSiteCases[] = {
    {"crash:DrawGauge:3", "DrawGauge", 3, "CRASHED", "Fail", "*nowhere = 1",
     kWindows ? "exception 0xC0000005 (access violation)" : "SIGSEGV at "},
    {"past:DrawGauge:3", "DrawGauge", 3, "CRASHED", "WritePastSurface", "surface->pixels[size_t(surface->height)",
     "DrawGauge of gauge 'f' wrote past the end of its surface"},
    {"past:GaugeMouseClick:2", "GaugeMouseClick", 2, "CRASHED", "WritePastSurface", "surface->pixels[size_t(surface->height)",
     "GaugeMouseClick of gauge 'f' wrote past the end of its surface"},
    {"block:DrawGauge:3", "DrawGauge", 3, "CRASHED", "WritePastBlock", "block[32] = 1",
     "DrawGauge of gauge 'f' wrote past the end of the 24-byte block from HostAllocate"},
    {"abort:DrawGauge:3", "DrawGauge", 3, "CRASHED", "Fail", "abort();", "SIGABRT (abort)"},
    {"hang:DrawGauge:3", "DrawGauge", 3, "TIMEOUT", "Fail", "while (spin != 0)",
     "no return within 1 s (the worker was ended); it was running "},
    /* A DLL's own C++ runtime, finding no handler of its own, ends in abort(),
     * after the throwing frame is gone: the site is the call that led to it. */
    {"throw:DrawGauge:3", "DrawGauge", 3, kWindows ? "CRASHED" : "EXCEPTION", kWindows ? "DrawGauge" : "Fail",
     kWindows ? "MaybeFail(\"DrawGauge\", gauge->frame);" : "throw std::runtime_error",
     kWindows ? "SIGABRT (abort)" : "C++ exception: the fault gauge threw, thrown in "},
    {"divide:DrawGauge:3", "DrawGauge", 3, "CRASHED", "Fail", "100 / zero",
     kWindows ? "exception 0xC0000094 (integer division by zero)" : "SIGFPE at "},
    {"overflow:DrawGauge:3", "DrawGauge", 3, "CRASHED", "Recurse", "FAULT_FUNCTION int Recurse(int depth)",
     kWindows ? "exception 0xC00000FD (stack overflow)" : "SIGSEGV (stack overflow)", 4},
};
INSTANTIATE_TEST_SUITE_P(EachKind, FaultSites, ::testing::ValuesIn(kSiteCases), SiteCaseName);

/* Without debug information the verdict keeps the module and offset, and
 * says in one line how to build the plug-in so it names the line. */
TEST_F(EngineRun, APluginWithoutDebugInformationGetsModuleOffsetAndAdvice) {
  Write("panel.txt", "panel 40 20 background #000000\n"
                     "gauge " ENGINE_TEST_STRIPPED_DIR "/engine_fault signature falt at 0 0 size 20 10 name f\n"
                     "end\n");
  const ProcessResult result = Run("crash:DrawGauge:3");
  EXPECT_EQ(result.exitCode, 3) << result.err;
  EXPECT_THAT(result.err, HasSubstr("CRASHED: " + kPluginFile + ", gauge 'f', DrawGauge, frame 3: "));
  EXPECT_THAT(result.err, HasSubstr(" at " + kPluginFile + "+0x")) << result.err;
  EXPECT_THAT(result.err, Not(HasSubstr("fault.cpp:"))) << result.err;
  EXPECT_THAT(result.err, HasSubstr("  " + kPluginFile + " has no debug information")) << result.err;
  EXPECT_THAT(result.err, HasSubstr(kWindows ? "build it with -g -gdwarf-4" : "build it with -g (")) << result.err;
  const json summary = json::parse(ReadText(dir_ / "out" / "summary.json"));
  EXPECT_EQ(summary["site"]["module"], kPluginFile);
  EXPECT_EQ(summary["site"]["line"], 0);
  EXPECT_GT(summary["site"]["offset"].get<uint64_t>(), 0u);
}

#if !defined(_WIN32)
/* run --debugger leaves the fault to the debugger gauge-host runs under:
 * gdb, following the worker gauge-host starts, stops at the plug-in's
 * faulting line, as docs/host.md tells an author to do. */
TEST_F(EngineRun, GdbStopsAtTheFaultingLineUnderDebugger) {
  struct Case {
    const char* fault;
    const char* function;
    const char* source;
    const char* signal;
  };
  const Case cases[] = {
      {"crash:DrawGauge:3", "Fail", "*nowhere = 1", "SIGSEGV"},
      {"past:DrawGauge:2", "WritePastSurface", "surface->pixels[size_t(surface->height)", "SIGSEGV"},
      {"divide:GaugeMouseClick:2", "Fail", "100 / zero", "SIGFPE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    SetFault(c.fault);
    const ProcessResult result =
        RunProcess(GDB_PROGRAM,
                   {"-q", "-batch", "-nx", "-ex", "set debuginfod enabled off", "-ex", "set follow-fork-mode child",
                    "-ex", "run", "-ex", "frame", "-ex", "continue", "--args", GAUGE_HOST_PROGRAM, "run", "scenario.json", "--out", "out",
                    "--quiet", "--debugger"},
                   dir_.string());
    const std::string line = std::to_string(SourceLine(c.source));
    EXPECT_THAT(result.out, HasSubstr("received signal " + std::string(c.signal))) << result.out << result.err;
    EXPECT_THAT(result.out, HasSubstr(std::string(c.function) + " (")) << result.out;
    EXPECT_THAT(result.out, HasSubstr("fault.cpp:" + line + "\n")) << result.out;
    /* No crash guard of the host's takes the signal once the author goes on:
     * the worker dies of it, and the verdict has only its exit status. */
    EXPECT_THAT(result.out, HasSubstr(": " + std::string(c.signal) + "\n")) << result.out;
  }
}
#endif

/* Shorter than the worker's beat, longer than its budget: the call returns,
 * yet the run still ends inside it, as it would have for a call that never
 * returned. The budget is half the slow call, so that the quick calls before
 * it keep within theirs on a loaded machine. */
TEST_F(EngineRun, ACallThatReturnsOnlyAfterItsBudgetIsATimeout) {
  const std::string slowCall = "TIMEOUT: " + kPluginFile + ", gauge 'f', DrawGauge, frame 3:";
  ProcessResult result = Run("slow:DrawGauge:3", {"--callback-timeout", "0.045"});
  /* A quick call held off its core for 45 ms by a loaded machine overran
   * too, and was rightly named: that run did not reach the slow call, so it
   * is run again (a few times at most). */
  for (int again = 0; again < 4 && result.exitCode == 3 && result.err.find("TIMEOUT: ") != std::string::npos &&
                      result.err.find(slowCall) == std::string::npos;
       ++again)
    result = Run("slow:DrawGauge:3", {"--callback-timeout", "0.045"});
  EXPECT_EQ(result.exitCode, 3) << result.out << result.err;
  EXPECT_THAT(result.err, HasSubstr("TIMEOUT: " + kPluginFile + ", gauge 'f', DrawGauge, frame 3: no return within 45 ms"))
      << result.err;
  const std::vector<json> events = Trace();
  ASSERT_FALSE(events.empty());
  size_t lastCall = 0;
  for (size_t i = 0; i < events.size(); ++i)
    if (events[i]["kind"] == "call") lastCall = i;
  EXPECT_EQ(events[lastCall]["name"], "DrawGauge");
  EXPECT_EQ(events[lastCall]["frame"], 3);
  for (size_t i = lastCall + 1; i < events.size(); ++i) EXPECT_NE(events[i]["kind"], "return");
  /* The same gauge with the default budget is no fault at all. */
  EXPECT_EQ(Run("slow:DrawGauge:3").exitCode, 0);
}

TEST_F(EngineRun, AFaultyRunLeavesNoFileOfAnEarlierRun) {
  const ProcessResult clean = Run("");
  ASSERT_EQ(clean.exitCode, 0) << clean.err;
  ASSERT_TRUE(fs::exists(dir_ / "out" / "frame-0004.png"));
  const ProcessResult faulty = Run("crash:DrawGauge:3");
  EXPECT_EQ(faulty.exitCode, 3) << faulty.err;
  EXPECT_TRUE(fs::exists(dir_ / "out" / "frame-0002.png"));
  EXPECT_FALSE(fs::exists(dir_ / "out" / "frame-0003.png")) << "a picture of the earlier run was left";
  EXPECT_FALSE(fs::exists(dir_ / "out" / "frame-0004.png")) << "a picture of the earlier run was left";
  EXPECT_THAT(ReadText(dir_ / "out" / "report.html"), HasSubstr("CRASHED: "));
}

TEST_F(EngineRun, ErrorReportsFailTheRunUnlessAllowed) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    const char* says;
  };
  const Case cases[] = {
      {{}, 1, "FAILED: 1 error report"},
      {{"--allow-reports", "leak"}, 0, ""},
      {{"--allow-reports", "double-free,leak"}, 0, ""},
      {{"--allow-reports", "double-free"}, 1, "not allowed by --allow-reports"},
      {{"--allow-reports", "no-such-code"}, 2, "\"no-such-code\" is no report code"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(no option)" : c.args.back());
    const ProcessResult result = Run("leak:DrawGauge:2", c.args);
    EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
    EXPECT_THAT(result.err, HasSubstr(c.says));
    if (c.exitCode != 2) {
      const json summary = json::parse(ReadText(dir_ / "out" / "summary.json"));
      EXPECT_EQ(summary["passed"].get<bool>(), c.exitCode == 0);
      EXPECT_EQ(summary["failingReports"].get<int>(), c.exitCode == 0 ? 0 : 1);
    }
  }
}

}  // namespace
