/* run.h - running a scenario on the stand-in host: gauge-host's "run" command.
 * The engine runs in a worker process (engine/worker.h); this front-end
 * supervises it, checks what it reports and writes the outputs.
 *
 *   gauge_app::Scenario scenario;               // from LoadScenario
 *   gauge_app::RunOptions options;
 *   options.outDir = "out";
 *   options.engine.paths = {{...plug-in dirs}, {...asset dirs}};
 *   int exitCode = gauge_app::RunScenario(scenario, options, stdout, stderr);
 *
 * RunScenario loads the panel, checks the gauge names and click positions the
 * scenario uses against it, drives every frame, checks the expectations, and
 * only then writes its files (pictures, trace.jsonl, summary.json,
 * report.html) into the output directory, each whole or not at all. A scenario that cannot run
 * writes nothing. The summary goes to out, failures, reports and progress to
 * err.
 */
#ifndef GAUGE_HOST_APP_RUN_H
#define GAUGE_HOST_APP_RUN_H

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/run/goldens.h"
#include "app/run/scenario.h"
#include "engine/settings.h"
#include "core/trace.h"
#include "app/run/chrome_trace.h"

namespace gauge_app {

/* Exit codes of gauge-host. */
inline constexpr int kExitPassed = 0;
inline constexpr int kExitFailed = 1;   /* ran; an expectation failed or an error report was made */
inline constexpr int kExitCannotRun = 2;/* bad command line or scenario, panel or plug-in that does not load, unwritable output */
inline constexpr int kExitFault = 3;    /* the plug-in crashed, aborted, threw, exited or hung: see the verdict */

struct RunOptions {
  std::string outDir = "out";
  /* Where plug-ins and assets are, the callback budget, the trace's pointers
   * and the worker's program. */
  gauge_engine::EngineSettings engine;
  bool progress = true; /* "frame 120/600" on err for runs of 100 frames or more */
  /* Which golden-picture expectations write the actual picture to their
   * golden file instead of comparing (anything but kNone: load the scenario
   * with goldensMayBeMissing); onlyGoldens, when not empty, restricts that to
   * these goldens, named as the scenario's "image" values are. */
  GoldenUpdate goldenUpdate = GoldenUpdate::kNone;
  std::vector<std::string> onlyGoldens;
  /* Remove the PNGs beside the goldens that no expectation names (they are
   * listed after every run either way). */
  bool removeStaleGoldens = false;
  /* The program and the arguments besides the scenario and the golden options
   * that started this run, each already one shell word: the commands a
   * failure suggests start with these. */
  std::vector<std::string> commandWords = {"gauge-host"};
  /* Error reports of these codes do not fail the run. */
  std::vector<gauge_host::ReportCode> allowedReports;
  /* Also write the trace for trace viewers here (chrome_trace.h), once the
   * outputs are written; "" for none. */
  std::string chromeTracePath;
  ChromeTraceClock chromeTraceClock = ChromeTraceClock::kSimulated;
};

/* The command line of the engine's worker for a run, and the worker's side:
 * main() calls RunWorkerMain when gauge_process::IsWorkerStart(argc, argv). */
std::vector<std::string> WorkerArguments(const std::string& scenarioPath, const RunOptions& options);
int RunWorkerMain(int argc, char** argv);

int RunScenario(const Scenario& scenario, const RunOptions& options, std::FILE* out, std::FILE* err);

/* The engine's, for the front-ends that apply changes one by one. */
using gauge_engine::ApplyStateChange;
using gauge_engine::VehicleQueries;

/* The scenario's timeline for the frame driver; points into scenario. */
gauge_engine::Timeline TimelineOf(const Scenario& scenario);

}  // namespace gauge_app

#endif
