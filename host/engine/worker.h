/* worker.h - the engine in a worker process, and the supervisor that runs
 * it and survives whatever the plug-in does.
 *
 *   front-end (supervisor)                      worker (the same program)
 *   gauge_engine::Supervise(options, &listener)  -> gauge_engine::RunWorker(argc, argv, makeJob)
 *     listener.Loaded / Event / Pictures / Tags  <- every trace event, batched, as it happens;
 *                                                   the pictures of captured frames; tag values
 *     -> Verdict: finished, cannot run, or the fault (crash, abort, exception, exit, hang)
 *
 * The worker batches what it records (event_batch.h: while a call into
 * plug-in code runs, the batch goes out with how long the call has run),
 * and the crash guard sends what is still batched before its fault report,
 * so a fault loses nothing that happened before it. The supervisor
 * (worker_watch.h) gives every call into the plug-in a time budget and ends
 * the worker when it is spent. Who owns what: the caller owns the options, the job and the
 * listener; Supervise owns the worker process and ends it before returning.
 */
#ifndef GAUGE_HOST_ENGINE_WORKER_H
#define GAUGE_HOST_ENGINE_WORKER_H

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/frame_driver.h"
#include "core/host.h"
#include "engine/settings.h"
#include "engine/wire.h"

namespace gauge_engine {

/* What the worker runs: made in the worker by the front-end's makeJob. */
struct EngineJob {
  gauge_host::HostOptions host;
  std::string inputName; /* starts the texts of errors: the scenario's path */
  std::string panelPath;
  const StateChange* initial = nullptr; /* applied before the panel loads; may be null */
  Timeline timeline;
  int frames = 0;
  std::vector<int> pictureFrames;              /* ascending: frames whose pictures are sent */
  std::map<int, std::vector<FourCC>> tagsAfter; /* frame -> tags whose values are sent after it */
  /* Kept alive for the job's pointers (a scenario, say). */
  std::shared_ptr<void> keep;
};

/* Worker side, called from main() when gauge_process::IsWorkerStart: connects
 * to the supervisor, makes the job, runs it, and returns main's exit code.
 * makeJob returns false with *error one line when the job cannot be made. */
int RunWorker(int argc, char** argv, const std::function<bool(EngineJob* job, std::string* error)>& makeJob);

/* Told, on the supervisor's thread, what the worker reports, in order. */
class EngineListener {
 public:
  virtual ~EngineListener() = default;
  /* The panel loaded and every click resolved. False ends the run (the
   * front-end refuses it with verdict.text = *error, kind kCannotRun). */
  virtual bool Loaded(const LoadedPanel& loaded, std::string* error) = 0;
  virtual void Event(const gauge_host::TraceEvent& event) = 0;
  virtual void Pictures(FramePictures&& pictures) = 0;
  virtual void Tags(const FrameTags& tags) = 0;
};

struct SuperviseOptions {
  std::string program;           /* the worker's program: gauge_process::SelfPath() */
  std::vector<std::string> args; /* what RunWorker's makeJob reads */
  int callbackTimeoutMs = kDefaultCallbackTimeoutMs; /* budget of each call into plug-in code */
  gauge_process::WorkerLimits limits; /* the worker's memory budget (its scratch folder: a fresh one) */
  bool debugger = false; /* EngineSettings::debugger: no budget, no limit of silence */
};

struct Verdict {
  enum class Kind {
    kFinished,  /* every frame ran and the host shut down */
    kCannotRun, /* refused before the first frame: text is the error line */
    kCrashed,   /* a signal or structured exception (abort included) */
    kException, /* a C++ exception left plug-in code */
    kExited,    /* the worker ended by itself (exit() in a callback) */
    kTimeout,   /* a call into the plug-in did not return within its budget */
  };
  Kind kind = Kind::kFinished;
  /* A fault: "CRASHED: autobrake.so, gauge 'brake', DrawGauge, frame 3: SIGSEGV at autobrake.so+0x1a2f". */
  std::string text;
  int frame = 0; /* the frame the host was in */
  /* What the worker printed (its stdout and stderr, the plug-in's and its C
   * library's alike), as printed: OutputLines (worker_watch.h) makes it
   * lines to show. Never passed through to the host's own output. */
  std::string output;
  /* Where in the plug-in's code it happened, when the crash guard told it
   * (a crash, an abort, a hang's stack): the innermost frame of the
   * plug-in's own code, for a front-end that groups verdicts by site. */
  struct Site {
    std::string function; /* "" without debug information */
    std::string file;     /* file name of the source, no directory; "" without */
    int line = 0;
    std::string module;   /* the plug-in's file name */
    uint64_t offset = 0;  /* into module */
  };
  std::optional<Site> site;
  /* The plug-in's frames, innermost first, the host's folded into one line
   * each (gauge_process::StackLines); empty when there was no stack. */
  std::vector<std::string> stack;
  /* One line on building the plug-in with debug information, when the
   * site's module has none; "" otherwise. */
  std::string advice;
  bool fault() const { return kind != Kind::kFinished && kind != Kind::kCannotRun; }
};
const char* VerdictWord(Verdict::Kind kind); /* "PASSED"-less: "FINISHED", "CRASHED", "TIMEOUT", ... */

/* Starts the worker, hands everything it reports to listener, and returns
 * how the run ended; the worker has ended when it returns. */
Verdict Supervise(const SuperviseOptions& options, EngineListener* listener);

}  // namespace gauge_engine

#endif
