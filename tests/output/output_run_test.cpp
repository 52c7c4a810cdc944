/* output_run_test.cpp - what gauge-host leaves in its output directory, run
 * as a process: runs at once into one directory, a disk that fills up part
 * way, planted links, files of an earlier run, a directory of other work,
 * gauge names that make the same file name, and bytes that are not UTF-8.
 */
#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "output/output_set.h"
#include "../host_app/scratch.h"
#include "output/text.h"

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;

namespace {

/* Every file of the directory with its bytes, to tell "as it was" exactly. */
[[maybe_unused]] std::map<std::string, std::string> Snapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const std::string& name : FilesIn(dir)) files[name] = ReadText(dir / name);
  return files;
}

/* The names of the files that differ between two snapshots ("" when none), for a readable failure. */
[[maybe_unused]] std::string Changed(const std::map<std::string, std::string>& before, const std::map<std::string, std::string>& after) {
  std::string names;
  for (const auto& [name, bytes] : before)
    if (!after.count(name) || after.at(name) != bytes) names += " " + name;
  for (const auto& [name, bytes] : after)
    if (!before.count(name)) names += " +" + name;
  return names;
}

/* What a run's files say about which run made them. */
struct RunSeen {
  int summaryFrames = -1, traceFrames = -1, reportFrames = -1;
  std::string scenario;
};

RunSeen Seen(const fs::path& out) {
  RunSeen seen;
  const json summary = json::parse(ReadText(out / "summary.json"));
  seen.summaryFrames = summary["frames"].get<int>();
  seen.scenario = summary["scenario"].get<std::string>();
  std::istringstream trace(ReadText(out / "trace.jsonl"));
  for (std::string line; std::getline(trace, line);) {
    const json event = json::parse(line);
    if (event["kind"] == "frame") seen.traceFrames = std::max(seen.traceFrames, event["frame"].get<int>());
  }
  const std::string html = ReadText(out / "report.html");
  const std::string row = "<tr><th>frames</th><td>";
  if (const size_t at = html.find(row); at != std::string::npos) seen.reportFrames = std::stoi(html.substr(at + row.size()));
  return seen;
}

class RunOutputs : public ScratchTest {
 protected:
  RunOutputs() : ScratchTest("gauge_output_run_") {}
  void SetUp() override {
    ScratchTest::SetUp();
    WriteText(dir_ / "panel.txt", kPanel);
  }
  /* Writes the scenario as file (with the panel above unless it names another). */
  void Scenario(const std::string& file, json scenario) {
    if (!scenario.contains("panel")) scenario["panel"] = "panel.txt";
    WriteText(dir_ / file, scenario.dump(2));
  }
  ProcessResult Run(json scenario) {
    Scenario("scenario.json", std::move(scenario));
    return Host({"run", "scenario.json", "--out", "out", "--quiet"});
  }
  /* Every file the summary lists is there, and nothing else is. */
  void ExpectWholeSet() {
    const json summary = json::parse(ReadText(dir_ / "out" / "summary.json"));
    std::set<std::string> listed;
    for (const json& name : summary["files"]) listed.insert(name.get<std::string>());
    listed.insert("summary.json");
    EXPECT_EQ(FilesIn(dir_ / "out"), listed);
  }
  /* Nothing of a staged set is left beside the output directory. */
  void ExpectNoStaging() {
    for (const std::string& name : FilesIn(dir_))
      EXPECT_FALSE(name.starts_with(".out.new-") || name.starts_with(".out.old-")) << name;
  }
};

TEST_F(RunOutputs, RunsAtOnceIntoOneDirectoryLeaveOneRunsWholeSet) {
#if defined(_WIN32)
  const int runs = 3; /* each a Wine process start */
#else
  const int runs = 8;
#endif
  for (int i = 0; i < runs; ++i)
    Scenario("s" + std::to_string(i) + ".json", {{"frames", 3 + i}, {"save", {{"frames", {1}}}}});
  std::vector<ProcessResult> results(runs);
  std::vector<std::thread> threads;
  for (int i = 0; i < runs; ++i)
    threads.emplace_back([&, i] { results[size_t(i)] = Host({"run", "s" + std::to_string(i) + ".json", "--out", "out"}); });
  for (std::thread& thread : threads) thread.join();
  for (const ProcessResult& result : results) EXPECT_EQ(result.exitCode, 0) << result.err;

  /* Whichever run came last, every file is its. */
  const RunSeen seen = Seen(dir_ / "out");
  EXPECT_GE(seen.summaryFrames, 3);
  EXPECT_EQ(seen.traceFrames, seen.summaryFrames);
  EXPECT_EQ(seen.reportFrames, seen.summaryFrames);
  EXPECT_EQ(seen.scenario, "s" + std::to_string(seen.summaryFrames - 3) + ".json");
  ExpectWholeSet();
  ExpectNoStaging();
}

TEST_F(RunOutputs, TheReportOfALongRunGrowsWithItsEventsNotItsFrames) {
  const json clicks = {{"frame", 2}, {"note", "switch on"}, {"clicks", {{{"gauge", "ab"}, {"x", 5}, {"y", 5}}}}};
  ASSERT_EQ(Run({{"frames", 40}, {"timeline", {clicks}}, {"save", {{"frames", {1}}}}}).exitCode, 0);
  const size_t shortPage = ReadText(dir_ / "out" / "report.html").size();
  ASSERT_EQ(Run({{"frames", 1500}, {"timeline", {clicks}}, {"save", {{"frames", {1}}}}}).exitCode, 0);
  const std::string page = ReadText(dir_ / "out" / "report.html");
  EXPECT_LT(page.size(), shortPage + 2000);
  /* The frames where something happened are there in full; the rest is one line. */
  EXPECT_NE(page.find("<details id=\"frame-2\""), std::string::npos);
  EXPECT_NE(page.find("-1500: each as the frame before - "), std::string::npos);
  size_t boxes = 0;
  for (size_t at = page.find("<details"); at != std::string::npos; at = page.find("<details", at + 1)) ++boxes;
  EXPECT_LE(boxes, 5u);
}

#if !defined(_WIN32)
/* Peak resident memory of a gauge-host run in bytes (0 when it failed). */
long PeakMemory(const fs::path& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {GAUGE_HOST_PROGRAM};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> pointers;
  for (std::string& arg : argv) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    const int null = open("/dev/null", O_WRONLY);
    if (null < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0 || chdir(dir.c_str()) != 0) _exit(126);
    /* Under the address sanitizer freed memory waits in a quarantine that
     * grows with every allocation; that is the sanitizer's memory, not the run's. */
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string options = std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "quarantine_size_mb=0";
    setenv("ASAN_OPTIONS", options.c_str(), 1);
    execv(argv[0].c_str(), pointers.data());
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  if (child < 0 || wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 0;
  return usage.ru_maxrss * 1024L;
}

TEST_F(RunOutputs, ALongRunNeedsNoMoreMemoryThanAShortOne) {
  /* Each frame of this panel makes about 10 KB of trace lines; kept in memory as events, 2500 frames took about 90 MB. */
  Scenario("short.json", {{"frames", 100}, {"save", {{"frames", {1}}}}});
  Scenario("long.json", {{"frames", 2500}, {"save", {{"frames", {1}}}}});
  const long shortRun = PeakMemory(dir_, {"run", "short.json", "--out", "out", "--quiet"});
  const long longRun = PeakMemory(dir_, {"run", "long.json", "--out", "out", "--quiet"});
  ASSERT_GT(shortRun, 0);
  ASSERT_GT(longRun, 0);
  EXPECT_GT(fs::file_size(dir_ / "out" / "trace.jsonl"), 20u << 20) << "the trace is all there";
  EXPECT_LT(double(longRun), 1.25 * double(shortRun) + double(8 << 20)) << shortRun << " and " << longRun << " bytes";
}

/* Shell words for a POSIX sh command line. */
std::string Quoted(const std::string& word) {
  std::string quoted = "'";
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

TEST_F(RunOutputs, ASecondRunWaitsForTheFirstToFinish) {
  Scenario("scenario.json", {{"frames", 2}});
  /* The lock a running gauge-host holds, held here instead. */
  std::string error;
  auto holder = gauge_output::OutputSet::Open((dir_ / "out").string(), {}, &error);
  ASSERT_TRUE(holder) << error;
  ASSERT_TRUE(holder->WriteFile("summary.json", std::string("{\"frames\": 0}")));
  ProcessResult result;
  std::atomic<bool> ended{false};
  std::thread run([&] {
    result = RunProcess("/bin/sh",
                        {"-c", "exec " + Quoted(GAUGE_HOST_PROGRAM) + " run scenario.json --out out 2> waiting.txt"},
                        dir_.string());
    ended = true;
  });
  /* The run says it waits before it waits; until then the holder keeps the directory. */
  while (!ended && ReadText(dir_ / "waiting.txt").find("waiting for it to finish") == std::string::npos)
    std::this_thread::yield();
  EXPECT_FALSE(ended) << "the run did not wait for the lock";
  EXPECT_FALSE(fs::exists(dir_ / "out" / "report.html"));
  ASSERT_TRUE(holder->Commit(&error)) << error;
  holder.reset();
  run.join();
  EXPECT_EQ(result.exitCode, 0) << ReadText(dir_ / "waiting.txt");
  EXPECT_THAT(ReadText(dir_ / "waiting.txt"),
              HasSubstr("gauge-host: out: another run is writing there; waiting for it to finish\n"));
  EXPECT_EQ(Seen(dir_ / "out").summaryFrames, 2);
  ExpectWholeSet();
}

/* A real write failure part way, from the kernel: files may grow no larger
 * than a limit (the signal that would end the program is ignored, so the
 * write fails with EFBIG as on a full disk it fails with ENOSPC). */
TEST_F(RunOutputs, AFullDiskPartWayLeavesTheEarlierSetAsItWas) {
  const json scenario = {{"frames", 4}, {"save", {{"frames", {1, 2}}, {"scale", 3}}}};
  ASSERT_EQ(Run(scenario).exitCode, 0);
  const auto before = Snapshot(dir_ / "out");
  for (const char* limitBlocks : {"1", "40"}) { /* 512 bytes; 20 KB, within the trace */
    SCOPED_TRACE(limitBlocks);
    Scenario("second.json", {{"frames", 6}, {"save", {{"frames", {1, 2, 3, 4, 5}}, {"scale", 4}}}});
    const ProcessResult result = RunProcess(
        "/bin/sh",
        {"-c", std::string("trap '' XFSZ; ulimit -f ") + limitBlocks + "; exec " + Quoted(GAUGE_HOST_PROGRAM) +
                   " run second.json --out out --quiet"},
        dir_.string());
    EXPECT_EQ(result.exitCode, 2) << result.out << result.err;
    EXPECT_THAT(result.err, HasSubstr("gauge-host: out: cannot write "));
    EXPECT_THAT(result.err, HasSubstr("; the earlier outputs there are as they were\n"));
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_EQ(Changed(before, Snapshot(dir_ / "out")), "");
    ExpectNoStaging();
  }
}

TEST_F(RunOutputs, PlantedLinksAreNeitherFollowedNorOverwritten) {
  WriteText(dir_ / "victim", "keep me");
  ASSERT_EQ(Run({{"frames", 1}}).exitCode, 0);
  /* The old writer's predictable temporary name, inside the output directory. */
  fs::create_symlink(dir_ / "victim", dir_ / "out" / "summary.json.tmp-4242-2");
  ProcessResult result = Run({{"frames", 2}});
  EXPECT_EQ(result.exitCode, 2);
  EXPECT_THAT(result.err, HasSubstr("gauge-host: out: holds summary.json.tmp-4242-2, which is not an output of gauge-host"));
  EXPECT_EQ(ReadText(dir_ / "victim"), "keep me");
  fs::remove(dir_ / "out" / "summary.json.tmp-4242-2");

  /* A link where a staging directory goes: cleared as a leftover, never written through. */
  fs::create_directory(dir_ / "elsewhere");
  WriteText(dir_ / "elsewhere" / "summary.json", "not the host's");
  fs::create_directory_symlink(dir_ / "elsewhere", dir_ / ".out.new-planted000");
  result = Run({{"frames", 2}});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(ReadText(dir_ / "elsewhere" / "summary.json"), "not the host's");
  EXPECT_EQ(ReadText(dir_ / "victim"), "keep me");
  EXPECT_EQ(Seen(dir_ / "out").summaryFrames, 2);
  ExpectNoStaging();
}
#endif

TEST_F(RunOutputs, FilesOfAnEarlierRunThatThisRunDidNotWriteAreGone) {
  ASSERT_EQ(Run({{"frames", 3}, {"save", {{"frames", {1, 2, 3}}}}}).exitCode, 0);
  EXPECT_TRUE(fs::exists(dir_ / "out" / "frame-0003-ab.png"));
  ASSERT_EQ(Run({{"frames", 1}, {"save", {{"frames", {1}}}}}).exitCode, 0);
  EXPECT_FALSE(fs::exists(dir_ / "out" / "frame-0003-ab.png"));
  EXPECT_FALSE(fs::exists(dir_ / "out" / "frame-0002.png"));
  ExpectWholeSet();
  ExpectNoStaging();
}

TEST_F(RunOutputs, ADirectoryOfOtherWorkIsRefusedNotEmptied) {
  fs::create_directories(dir_ / "out" / "golden");
  WriteText(dir_ / "out" / "notes.txt", "mine");
  const ProcessResult result = Run({{"frames", 1}});
  EXPECT_EQ(result.exitCode, 2);
  EXPECT_THAT(result.err, HasSubstr("gauge-host: out: holds "));
  EXPECT_THAT(result.err, HasSubstr("give an empty or new directory"));
  EXPECT_EQ(FilesIn(dir_ / "out"), (std::set<std::string>{"golden", "notes.txt"}));
  EXPECT_EQ(ReadText(dir_ / "out" / "notes.txt"), "mine");
}

TEST_F(RunOutputs, GaugeNamesThatMakeOneFileNameGetOneFileEach) {
  /* "a#b" and "a_b" both become a_b; "A_B" is the same file on Windows. Each a different size. */
  WriteText(dir_ / "names.txt", R"(panel 330 60 background #102030
gauge autobrake signature absw at 0 0 size 100 40 name a#b
end
gauge autothrottle signature atrv at 110 0 size 90 30 name a_b
end
gauge autobrake signature absw at 210 0 size 80 20 name A_B
end
)");
  const ProcessResult result = Run({{"panel", "names.txt"}, {"frames", 1}, {"save", {{"frames", {1}}}}});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  const fs::path out = dir_ / "out";
  EXPECT_EQ(ReadPng(out / "frame-0001-a_b.png").width, 100);
  EXPECT_EQ(ReadPng(out / "frame-0001-a_b-2.png").width, 90);
  EXPECT_EQ(ReadPng(out / "frame-0001-A_B-3.png").width, 80);
  ExpectWholeSet();
}

TEST_F(RunOutputs, BytesThatAreNotUtf8ReachEveryOutputAsReplacementCharacters) {
  /* A gauge name and a keyword the plug-in refuses, so a report quotes both. */
  WriteText(dir_ / "bytes.txt", "panel 230 50 background #102030\n"
                                "gauge autobrake signature absw at 10 5 size 100 40 name a\xFF" "b\n"
                                "  mesg getd real AB_C\n"
                                "  k\xE9y 3\n"
                                "end\n");
  std::string scenarioFile = "scenario.json";
#if !defined(_WIN32)
  scenarioFile = "sc\xFE" "nario.json"; /* a Linux file name may be any bytes */
#endif
  Scenario(scenarioFile, {{"panel", "bytes.txt"}, {"frames", 2}, {"save", {{"frames", {1}}}}});
  const ProcessResult result = Host({"run", scenarioFile, "--out", "out"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  const fs::path out = dir_ / "out";
  const std::string replacement = "\xEF\xBF\xBD";
  const json summary = json::parse(ReadText(out / "summary.json"));
  ASSERT_FALSE(summary["reports"].empty());
  EXPECT_THAT(summary["reports"][0]["text"].get<std::string>(), HasSubstr("a" + replacement + "b"));
  EXPECT_EQ(summary["scenario"].get<std::string>(), gauge_output::ValidUtf8(scenarioFile));
  const std::string html = ReadText(out / "report.html");
  EXPECT_EQ(gauge_output::ValidUtf8(html), html);
  EXPECT_THAT(html, HasSubstr("a" + replacement + "b"));
  std::istringstream trace(ReadText(out / "trace.jsonl"));
  size_t lines = 0;
  for (std::string line; std::getline(trace, line); ++lines) EXPECT_NO_THROW(EXPECT_TRUE(json::parse(line).is_object())) << line;
  EXPECT_GT(lines, 0u);
  /* The picture of the gauge is named from its name as well. */
  EXPECT_TRUE(fs::exists(out / "frame-0001-a_b.png"));
  ExpectWholeSet();
}

}  // namespace
