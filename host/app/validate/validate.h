/* validate.h - `gauge-host validate PLUGIN`: named checks of a gauge plug-in,
 * run in worker processes under a watchdog.
 *
 *   gauge_validate::ValidateOptions options;
 *   options.plugin = "build/native/plugins/autobrake.so";
 *   int status = gauge_validate::RunValidate(options, stdout, stderr);
 *
 * The supervisor (RunValidate) has the engine start one worker per job slot
 * (`gauge-host validate-worker`, see RunValidateWorker; the engine's side is
 * check_worker.h), which sends it one check after another and watches it,
 * and turns how each ended into one result line: the worker's own result,
 * CRASHED with the fault the crash guard sent, or TIMEOUT when the worker
 * shows no progress within the budget. A worker that did not pass a check
 * is ended and the next check gets a fresh one. Results that fault at one
 * site are grouped, the cause first. Checks and their rules are in
 * checks.h and docs/validator.md.
 */
#ifndef GAUGE_VALIDATE_VALIDATE_H
#define GAUGE_VALIDATE_VALIDATE_H

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "engine/settings.h"

namespace gauge_validate {

inline constexpr int kExitValid = 0;     /* every check passed or warned */
inline constexpr int kExitInvalid = 1;   /* a check failed, crashed or timed out */
inline constexpr int kExitCannotRun = 2; /* validation could not start */

struct ValidateOptions {
  std::string plugin; /* path, or name looked up in engine.paths.plugins */
  /* Where plug-ins and assets are, and the workers' program. */
  gauge_engine::EngineSettings engine;
  std::string panel;                    /* --panel: the gauges to place, with their keywords */
  std::vector<std::string> only, skip;  /* check names */
  std::optional<uint64_t> seed;         /* none: one from the clock, printed */
  std::optional<int> frames;            /* fuzz frames; none: from the strictness */
  int strictness = 5;                   /* 1..10 */
  int jobs = 1;                         /* checks run at once */
  double timeoutSeconds = 10;           /* a worker silent this long is TIMEOUT */
  std::string jsonPath, junitPath;
  std::string outDir = "validate-out";  /* where a failing fuzz run's scenario goes */
  bool inProcess = false;               /* run the checks here, unisolated (debugging) */
  bool quiet = false;
};

/* Fuzz frames at a strictness: 2000 per level, so 10,000 at the default 5. */
int FramesForStrictness(int strictness);
/* From this strictness on a warning counts as a failure. */
inline constexpr int kWarningsFailFrom = 8;

int RunValidate(const ValidateOptions& options, FILE* out, FILE* err);
/* Prints every check with its group and rule. */
void ListChecks(FILE* out);

/* The first word of a check worker's command line. */
inline constexpr const char* kValidateWorkerCommand = "validate-worker";
/* The worker: main() calls this when argv[1] is kValidateWorkerCommand. */
int RunValidateWorker(int argc, char** argv);

}  // namespace gauge_validate

#endif
