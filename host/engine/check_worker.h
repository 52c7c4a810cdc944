/* check_worker.h - the checks of a front-end (the validator's) run in worker
 * processes that the engine starts and watches, as it does a run's.
 *
 *   front-end (supervisor)                            worker (the same program)
 *   CheckSupervisor checks(options)
 *   checks.Run(job, &listener)
 *     kCheckJobMessage: the job, in the front-end's  -> gauge_engine::RunCheckWorker(argc, argv, run)
 *                       own form                          run(job, &listener, &result)
 *     listener.Progress / Guarded / FuzzPanel        <- the same calls on the worker's listener
 *              / FuzzFrame, in order
 *     outcome.result                                 <- kCheckResultMessage
 *   checks.Run(next job, &listener)                  -> the next job, to the same worker
 *     ...
 *   checks.End()                                     -> kDoneMessage: the worker ends
 *
 * One worker runs one check after another, each a fresh run of the front-end's
 * own (the validator loads the library afresh for each), so a validation pays
 * for a process start once per worker rather than once per check. A check that
 * must have a process of its own (one that meets the library's very first load)
 * is run by SuperviseCheck, a CheckSupervisor used once. The front-end decides
 * when a worker has seen enough (after a result that found a fault, say) and
 * calls End(); a worker that ended without a result is gone, and the next Run
 * starts another.
 *
 * A check drives hosts of its own inside the worker and streams no trace,
 * so the watch (worker_watch.h) times the worker by its silence: every
 * message is a sign of progress, and a worker that sends nothing for
 * options.silenceMs is ended. The front-end words the outcome itself.
 *
 * Who owns what: the caller owns the options, the jobs and the listeners;
 * a CheckSupervisor owns its worker process and has ended it when End()
 * returns or it is destroyed. RunCheckWorker owns the listener it hands to
 * run, and keeps the channel to the end of the process, for the crash guard.
 */
#ifndef GAUGE_HOST_ENGINE_CHECK_WORKER_H
#define GAUGE_HOST_ENGINE_CHECK_WORKER_H

#include <cstdint>
#include <functional>
#include <memory>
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
 * connects to the supervisor, waits for a job and calls run on it with a
 * listener that sends what it is told; its *result goes back to the
 * supervisor, and the worker waits for the next job, until the supervisor
 * says it has no more. run returns false when the job cannot be read.
 * Returns main's exit code (0 once told to end; 2: no supervisor, no first
 * job, or a job run refused). */
using CheckRun = std::function<bool(const std::vector<uint8_t>& job, CheckListener* listener, std::vector<uint8_t>* result)>;
int RunCheckWorker(int argc, char** argv, const CheckRun& run);

struct CheckWorkerOptions {
  std::string program;           /* the worker's program; empty: this program */
  std::vector<std::string> args; /* what main() reads to call RunCheckWorker */
  int silenceMs = 10000;         /* a worker that sends nothing this long is ended */
};

/* How a check worker ended. */
struct CheckOutcome {
  /* Set when the worker could not be started (one line); nothing else is then. */
  std::string startError;
  /* What run returned, when the worker got so far. */
  std::optional<std::vector<uint8_t>> result;
  /* kFinished after the result; else kCrashed, kExited, or kTimeout when the
   * worker was silent for silenceMs (and was ended). */
  Verdict verdict;
  /* The crash guard reported a fault; fault is it, unless it could not be read. */
  bool faulted = false;
  std::optional<gauge_process::Fault> fault;
  gauge_process::ExitStatus exit; /* how the process ended */
};

/* A worker that runs checks one after another; used from one thread. */
class CheckSupervisor {
 public:
  explicit CheckSupervisor(CheckWorkerOptions options);
  ~CheckSupervisor(); /* End() */
  CheckSupervisor(const CheckSupervisor&) = delete;
  CheckSupervisor& operator=(const CheckSupervisor&) = delete;

  /* Sends the job to the worker (started first when there is none), hands
   * what it tells to listener, and returns once its result came or the worker
   * ended without one. With a result the worker stays for the next job
   * (verdict kFinished, exit not yet known); otherwise it has ended. */
  CheckOutcome Run(const std::vector<uint8_t>& job, CheckListener* listener);
  /* Whether a worker is waiting for a job. */
  bool running() const { return worker_ != nullptr; }
  /* Tells the worker there is nothing more and ends it. With ended, sets its
   * verdict, fault and exit to how the worker ended (kFinished and exit
   * status 0 when it ended as told; kCrashed with the fault when it crashed
   * on its way out). Nothing when none runs. */
  void End(CheckOutcome* ended = nullptr);

 private:
  struct Watched;
  CheckWorkerOptions options_;
  std::unique_ptr<gauge_process::Worker> worker_;
  std::unique_ptr<Watched> watched_;
};

/* One job in a worker of its own: starts it, sends the job, hands what it
 * tells to listener, and returns how it ended; the worker has ended when it
 * returns (exit is then known in every case). */
CheckOutcome SuperviseCheck(const CheckWorkerOptions& options, const std::vector<uint8_t>& job, CheckListener* listener);

}  // namespace gauge_engine

#endif
