/* worker_watch.h - the supervisor's side of a worker's channel, shared by
 * the batch run's supervisor (supervisor.cpp), the view's (LiveEngine in
 * live_worker.cpp) and a validator check's (check_worker.cpp). Internal to
 * the engine.
 *
 * It takes in what the worker sends, follows the call into plug-in code
 * under way from the trace events, gives that call its time budget (from
 * when it began, as the worker's beats tell) and the engine between calls a
 * limit of silence, ends the worker when either is spent, and turns the way
 * the worker ended into the verdict both front-ends word alike: a crash,
 * abort, exception, exit() or spent budget, or the end of a whole run.
 * Nothing from the worker is taken on trust: a frame out of sequence, too
 * large, malformed or of a kind the caller does not take ends the worker as
 * a corrupted channel, and a run ends well only on the worker's own end
 * message (CheckDone) followed by an exit status 0 that the supervisor saw.
 * It also looks at the worker every quarter of a second and ends one that
 * is stopped (SIGSTOP) or over its memory budget, and waits for a worker that
 * closed its channel no longer than its call may still take: no wait of the
 * supervisor is without a limit.
 *
 * Who owns what: the caller owns the worker and keeps it alive as long as
 * the watch; the watch only kills it. Made once per worker, since the events
 * are one stream for the worker's life. Used from one thread.
 */
#ifndef GAUGE_HOST_ENGINE_WORKER_WATCH_H
#define GAUGE_HOST_ENGINE_WORKER_WATCH_H

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/wire.h"
#include "engine/worker.h"
#include "process/worker_process.h"

namespace gauge_engine {

class WorkerWatch {
 public:
  /* frameBase is added to the frames a verdict names. */
  WorkerWatch(gauge_process::Worker* worker, int callbackTimeoutMs, int frameBase = 0);

  /* The engine's silence is counted from now: it was just given work. */
  void Expect() { lastWord_ = Clock::now(); }

  /* Waits for the worker's next message that is not its own business (the
   * events, handed to onEvent in order, which may take them apart; faults,
   * exceptions, refusals, beats and the end of the run). True with that
   * message, joined when it came in parts (kPartMessage); false once the
   * verdict is decided, the worker killed or gone.
   * onEvent must outlive the calls to Corrupt that follow. */
  using EventTaker = std::function<void(gauge_host::TraceEvent& event)>;
  bool Next(uint32_t* type, std::vector<uint8_t>* payload, const EventTaker& onEvent);

  /* Ends the worker and decides the verdict, unless one was decided before:
   * "KIND: where: detail", or detail alone for kCannotRun. */
  void Fail(Verdict::Kind kind, const std::string& detail);
  /* A frame no worker of ours sends (what: which, and how it is wrong):
   * the plug-in wrote into the channel. Ends the worker as Fail does. */
  void Corrupt(const std::string& what);

  bool decided() const { return decided_; }
  /* The worker's own end message arrived. */
  bool ended() const { return done_; }
  /* What Corrupt was told, "" unless the channel was corrupted. */
  const std::string& corruption() const { return corruption_; }
  const Verdict& verdict() const { return verdict_; }

  /* How long the engine may be silent between calls before it is ended
   * (30 s unless set). A check worker, which streams no calls, is timed by
   * this alone. Set before the first Next. */
  void SetSilenceLimit(int ms) { silenceMs_ = ms; }
  /* The crash guard reported a fault; fault() is it, unless it could not be read. */
  bool faulted() const { return faulted_; }
  const std::optional<gauge_process::Fault>& fault() const { return fault_; }
  /* The words of the verdict after its kind and place ("used more than 1024 MB ..."). */
  const std::string& detail() const { return detail_; }
  /* The worker was found stopped and was ended for it. */
  bool stopped() const { return stopped_; }

  /* What the worker printed since the last call: its stdout and stderr, as
   * printed (OutputLines makes it lines to show). Once the verdict is
   * decided, everything up to the worker's end. */
  std::string TakeOutput();

 private:
  using Clock = std::chrono::steady_clock;
  void Decide(Verdict::Kind kind, const std::string& detail);
  void TimedOut();
  /* Every few hundred milliseconds: a worker stopped or over its memory budget is ended. */
  void LookAtWorker();
  bool OverBudget() const;
  std::string MemoryWords() const; /* "used more than 1024 MB of memory, its budget" */
  /* The channel closed: the worker's end, waited for as long as the call under way may still take. */
  void Closed();
  void FinishTimeout();
  /* Symbolises fault and keeps its site, stack and advice for the verdict. */
  void TakeStack(gauge_process::Fault* fault);
  std::string FaultDetail(const gauge_process::Fault& fault) const;
  std::string Where() const;
  /* Decodes a batch of events, following the call under way; false at a malformed one. */
  bool TakeEvents(const uint8_t* data, size_t size, const EventTaker& onEvent);
  /* Once the worker has ended without a word: the batch it left unsent in
   * the channel's scratch, when it is the next one due. */
  void TakeLeftover(const EventTaker& onEvent);

  gauge_process::Worker* worker_;
  int callbackTimeoutMs_, frameBase_;
  /* The call into plug-in code under way, from the worker's call events. */
  struct Call {
    bool open = false;
    std::string plugin, gauge, name;
    int frame = 0;
    Clock::time_point since;
  };
  Call call_;
  /* A spent budget waits this long for the stack it asked the worker for. */
  bool stackAsked_ = false;
  Clock::time_point stackDeadline_;
  Call spentCall_; /* the call whose budget was spent */
  std::optional<gauge_process::Fault> hangStack_;
  std::optional<gauge_process::Fault> throwStack_; /* where the exception being reported was thrown */
  /* The site's module when a fault happened with no call open. */
  std::string siteModule_;
  Verdict::Site site_;
  bool haveSite_ = false;
  std::vector<std::string> stack_;
  std::string advice_;
  int frame_ = 0;      /* the frame the worker was last heard in */
  bool done_ = false;  /* the worker said the whole run ended */
  bool decided_ = false;
  Verdict verdict_;
  Clock::time_point lastWord_ = Clock::now();
  int silenceMs_;
  bool faulted_ = false;
  std::optional<gauge_process::Fault> fault_;
  std::string detail_;
  bool stopped_ = false;
  Clock::time_point lastLook_ = Clock::now();
  gauge_host::TraceEvent event_; /* decoded into again and again, so its buffers are reused */
  EventDecoder decoder_;         /* the worker's one stream of events, across its batches */
  uint32_t batches_ = 0;         /* batches of events taken in */
  std::string corruption_;
  std::vector<uint8_t> joined_; /* the parts of a message so far */
  bool eventsBroken_ = false;    /* a batch did not decode: the decoder's state is lost */
  const EventTaker* taker_ = nullptr; /* the last Next's, for the events Corrupt still takes in */
};

/* What a worker printed, as lines to show under a verdict or in a report:
 * each line's control characters escaped and its bytes made valid UTF-8,
 * so nothing it printed can pass for a line of the host's own. */
std::vector<std::string> OutputLines(const std::string& printed);

}  // namespace gauge_engine

#endif
