/* supervisor.cpp - the supervisor side: start the worker and hand what it
 * reports to the listener; the watch (worker_watch.h) times every call into
 * plug-in code and turns the way the worker ended into a verdict (see
 * worker.h).
 */
#include "engine/worker.h"
#include "engine/worker_watch.h"

namespace gauge_engine {

using gauge_host::TraceEvent;

// Runs one worker from its start to a verdict. Supervise starts the process, then pulls messages
// through a WorkerWatch until Next returns false, passing trace events, the panel, pictures and
// tag values to the listener. The watch holds the verdict meanwhile, and a panel the listener
// refuses goes into it through Fail.
const char* VerdictWord(Verdict::Kind kind) {
  switch (kind) {
    case Verdict::Kind::kFinished: return "FINISHED";
    case Verdict::Kind::kCannotRun: return "CANNOT RUN";
    case Verdict::Kind::kCrashed: return "CRASHED";
    case Verdict::Kind::kException: return "EXCEPTION";
    case Verdict::Kind::kExited: return "EXITED";
    case Verdict::Kind::kTimeout: return "TIMEOUT";
  }
  return "?";
}

Verdict Supervise(const SuperviseOptions& options, EngineListener* listener) {
  Verdict verdict;
  std::string error;
  std::unique_ptr<gauge_process::Worker> worker = gauge_process::Worker::Start(options.program, options.args, options.limits, &error);
  if (!worker) {
    verdict.kind = Verdict::Kind::kCannotRun;
    verdict.text = "cannot start the engine's worker: " + error;
    return verdict;
  }
  /* Under a debugger the worker may wait at a breakpoint for as long as its author looks. */
  constexpr int kDebuggerPatienceMs = 24 * 3600 * 1000;
  WorkerWatch watch(worker.get(), options.debugger ? kDebuggerPatienceMs : options.callbackTimeoutMs);
  if (options.debugger) watch.SetSilenceLimit(kDebuggerPatienceMs);
  const WorkerWatch::EventTaker take = [&](TraceEvent& event) { listener->Event(event); };
  uint32_t type = 0;
  std::vector<uint8_t> payload;
  while (watch.Next(&type, &payload, take)) {
    switch (type) {
      case kLoadedMessage: {
        LoadedPanel loaded;
        std::string refused;
        if (!DecodeLoaded(payload, &loaded)) {
          watch.Corrupt("a malformed panel description");
        } else if (!listener->Loaded(loaded, &refused)) {
          watch.Fail(Verdict::Kind::kCannotRun, refused);
        }
        break;
      }
      case kPicturesMessage: {
        FramePictures pictures;
        if (!DecodePictures(payload, &pictures)) watch.Corrupt("a malformed picture frame");
        else listener->Pictures(std::move(pictures));
        if (payload.capacity() > kPartBytes) payload = {}; /* a joined message's room goes with it */
        break;
      }
      case kTagsMessage: {
        FrameTags tags;
        if (!DecodeTags(payload, &tags)) watch.Corrupt("a malformed set of tag values");
        else listener->Tags(tags);
        break;
      }
      default: watch.Corrupt("a frame of unknown type " + std::to_string(type)); break;
    }
  }
  verdict = watch.verdict();
  worker->Kill();
  worker->Wait();
  verdict.output = watch.TakeOutput();
  return verdict;
}

}  // namespace gauge_engine
