/* check_worker.h - one check of a front-end (the validator's) run in a
 * worker process that the engine starts and watches, as it does a run's.
 *
 *   front-end (supervisor)                            worker (the same program)
 *   gauge_engine::SuperviseCheck(options, job, &listener)
 *     kCheckJobMessage: the job, in the front-end's  -> gauge_engine::RunCheckWorker(argc, argv, run)
 *                       own form                          run(job, &listener, &result)
 *     listener.Progress / GuardedSurface / FuzzPanel <- the same calls on the worker's listener
 *              / FuzzFrame, in order
 *     outcome.result                                 <- kCheckResultMessage, then kDoneMessage
 *     -> CheckOutcome: the result, or how the worker ended without one
 *
 * A check drives hosts of its own inside the worker and streams no trace,
 * so the watch (worker_watch.h) times the worker by its silence: every
 * message is a sign of progress, and a worker that sends nothing for
 * options.silenceMs is ended. The front-end words the outcome itself.
 *
 * Who owns what: the caller owns the options, the job and the listener;
 * SuperviseCheck owns the worker process and has ended it when it returns.
 * RunCheckWorker owns the listener it hands to run, and keeps the channel
 * to the end of the process, for the crash guard.
 */
#ifndef GAUGE_HOST_ENGINE_CHECK_WORKER_H
#define GAUGE_HOST_ENGINE_CHECK_WORKER_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/worker.h"
#include "process/worker_process.h"

namespace gauge_engine {

/* The pixel memory of a surface with guard pages around it: a fault in
 * [first - page, first) or [end, end + page) is a write outside it. */
struct GuardedSurface {
  uint64_t first = 0, end = 0, page = 0;
};

/* What a check tells while it runs. The check calls it in the worker (or in
 * the front-end's own process when it runs unisolated); the supervisor calls
 * the front-end's, on its thread, with what the worker sent, in order. */
class CheckListener {
 public:
  virtual ~CheckListener() = default;
  /* What the check is doing now, one line: an outcome without a result quotes the last. */
  virtual void Progress(const std::string& text) = 0;
  virtual void Guarded(const GuardedSurface& surface) = 0;
  /* The fuzz: the panel definition its gauges make, then one frame's scenario entry before the frame runs. */
  virtual void FuzzPanel(const std::string& text) = 0;
  virtual void FuzzFrame(const std::string& entry) = 0;
};

/* Worker side, called from main() for the front-end's worker command:
 * connects to the supervisor, waits for the job and calls run on it with a
 * listener that sends what it is told. run returns false when the job cannot
 * be read; otherwise its *result goes back to the supervisor. Returns
 * main's exit code (2: no supervisor, no job, or a job run refused). */
using CheckRun = std::function<bool(const std::vector<uint8_t>& job, CheckListener* listener, std::vector<uint8_t>* result)>;
int RunCheckWorker(int argc, char** argv, const CheckRun& run);

struct CheckWorkerOptions {
  std::string program;           /* the worker's program; empty: this program */
  std::vector<std::string> args; /* what main() reads to call RunCheckWorker */
  int silenceMs = 10000;         /* a worker that sends nothing this long is ended */
  /* The silence allowed before the worker's first message, which is its
   * start (a program's load, slow on a loaded machine) more than its work. */
  int startMs = 30000;
  gauge_process::WorkerLimits limits; /* its scratch folder (the check's own) and memory budget */
};

/* How a check worker ended. */
struct CheckOutcome {
  /* Set when the worker could not be started (one line); nothing else is then. */
  std::string startError;
  /* What run returned, when the worker got so far and said so with its own
   * end message: a result without one may be anybody's. */
  std::optional<std::vector<uint8_t>> result;
  /* kFinished after the result; else kCrashed, kExited, or kTimeout when the
   * worker was silent for silenceMs (and was ended). */
  Verdict verdict;
  /* The crash guard reported a fault; fault is it, unless it could not be read. */
  bool faulted = false;
  std::optional<gauge_process::Fault> fault;
  gauge_process::ExitStatus exit; /* how the process ended */
  /* Set when the worker was ended for a frame no worker of ours sends: what was wrong with it. */
  std::string corrupted;
  /* The worker was found stopped (SIGSTOP) and ended. */
  bool stopped = false;
  /* The watch's words for an end it decided itself ("used more than 1024 MB ..."), or "". */
  std::string detail;
  /* What the worker printed, as printed (see Verdict::output). */
  std::string output;
};

/* Starts the worker, sends it the job, hands what it tells to listener, and
 * returns how it ended; the worker has ended when it returns. */
CheckOutcome SuperviseCheck(const CheckWorkerOptions& options, const std::vector<uint8_t>& job, CheckListener* listener);

}  // namespace gauge_engine

#endif
