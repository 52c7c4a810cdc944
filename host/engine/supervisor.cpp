/* supervisor.cpp - the supervisor side: start the worker, take in what it
 * reports, watch the time of every call into plug-in code, and turn the way
 * the worker ended into a verdict (see worker.h).
 */
#include <chrono>

#include "worker.h"

namespace gauge_engine {

using gauge_host::TraceEvent;
using Clock = std::chrono::steady_clock;

namespace {

#if defined(_WIN32)
constexpr const char* kPluginSuffix = ".dll";
#else
constexpr const char* kPluginSuffix = ".so";
#endif

/* Between calls the engine does only its own work; this long without a word
 * from it means it is stuck where no budget applies. */
constexpr int kEngineSilenceMs = 30000;

/* The call into plug-in code under way, from the worker's call events. */
struct OpenCall {
  bool open = false;
  std::string plugin, gauge, name;
  int frame = 0;
  Clock::time_point since;
};

std::string Where(const OpenCall& call, int frame) {
  if (!call.open) return "outside any plug-in call, frame " + std::to_string(frame);
  std::string text = call.plugin + kPluginSuffix + ", ";
  if (!call.gauge.empty()) text += "gauge '" + call.gauge + "', ";
  return text + call.name + ", frame " + std::to_string(call.frame);
}

}  // namespace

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
  std::unique_ptr<gauge_process::Worker> worker = gauge_process::Worker::Start(options.program, options.args, &error);
  if (!worker) {
    verdict.kind = Verdict::Kind::kCannotRun;
    verdict.text = "cannot start the engine's worker: " + error;
    return verdict;
  }
  OpenCall call;
  int frame = 0;
  bool done = false, decided = false;
  const auto decide = [&](Verdict::Kind kind, const std::string& detail) {
    if (decided) return;
    decided = true;
    verdict.kind = kind;
    verdict.frame = call.open ? call.frame : frame;
    verdict.text = kind == Verdict::Kind::kCannotRun ? detail
                                                      : std::string(VerdictWord(kind)) + ": " + Where(call, frame) + ": " + detail;
  };
  const auto timedOut = [&] {
    worker->Kill();
    const int ms = options.callbackTimeoutMs;
    decide(Verdict::Kind::kTimeout, "no return within " + (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s"
                                                                           : std::to_string(ms) + " ms") +
                                        " (the worker was ended)");
  };
  const auto take = [&](const TraceEvent& event) {
    frame = event.frame;
    if (event.kind == TraceEvent::Kind::kCall) {
      call.open = true;
      call.plugin = event.pluginName;
      call.gauge = event.gaugeName;
      call.name = event.name;
      call.frame = event.frame;
      call.since = Clock::now();
    } else if (event.kind == TraceEvent::Kind::kReturn) {
      call.open = false;
    }
    listener->Event(event);
  };

  Clock::time_point lastWord = Clock::now();
  TraceEvent event; /* decoded into again and again, so its buffers are reused */
  EventDecoder decoder; /* the worker's one stream of events, across its batches */
  while (!decided) {
    int waitMs = kEngineSilenceMs;
    const auto now = Clock::now();
    if (call.open) {
      const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(now - call.since).count();
      waitMs = int(std::max<int64_t>(0, options.callbackTimeoutMs - spent));
    } else {
      const auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(now - lastWord).count();
      waitMs = int(std::max<int64_t>(0, kEngineSilenceMs - quiet));
    }
    uint32_t type = 0;
    std::vector<uint8_t> payload;
    const gauge_process::Channel::Status status = worker->channel().Receive(&type, &payload, waitMs);
    if (status == gauge_process::Channel::Status::kTimeout) {
      const auto now2 = Clock::now();
      if (call.open && now2 - call.since >= std::chrono::milliseconds(options.callbackTimeoutMs)) {
        timedOut();
      } else if (!call.open && now2 - lastWord >= std::chrono::milliseconds(kEngineSilenceMs)) {
        worker->Kill();
        decide(Verdict::Kind::kTimeout, "the engine sent nothing for " + std::to_string(kEngineSilenceMs / 1000) +
                                            " s (the worker was ended)");
      }
      continue;
    }
    if (status == gauge_process::Channel::Status::kClosed) {
      const gauge_process::ExitStatus exit = worker->Wait();
      if (done && exit.kind == gauge_process::ExitStatus::Kind::kExited && exit.code == 0) {
        decided = true;
        verdict.kind = Verdict::Kind::kFinished;
        verdict.frame = frame;
      } else if (exit.kind == gauge_process::ExitStatus::Kind::kExited) {
        decide(Verdict::Kind::kExited, "the worker ended with exit status " + std::to_string(exit.code) +
                                           (call.open ? " inside the call" : ""));
      } else {
        decide(Verdict::Kind::kCrashed, exit.Text());
      }
      break;
    }
    lastWord = Clock::now();
    switch (type) {
      case kEventsMessage: {
        WireReader in(payload);
        while (!in.done()) {
          if (!decoder.Decode(&in, &event)) {
            worker->Kill();
            decide(Verdict::Kind::kCrashed, "the worker sent a malformed trace batch");
            break;
          }
          take(event);
        }
        break;
      }
      case gauge_process::kFaultMessage: {
        gauge_process::Fault fault;
        worker->Kill();
        decide(Verdict::Kind::kCrashed,
               gauge_process::DecodeFault(payload, &fault) ? gauge_process::DescribeFault(fault) : "a fault it could not describe");
        break;
      }
      case kExceptionMessage:
        worker->Kill();
        decide(Verdict::Kind::kException, "C++ exception: " + std::string(payload.begin(), payload.end()));
        break;
      case kCannotRunMessage:
        decide(Verdict::Kind::kCannotRun, std::string(payload.begin(), payload.end()));
        worker->Kill();
        break;
      case kLoadedMessage: {
        LoadedPanel loaded;
        std::string refused;
        if (!DecodeLoaded(payload, &loaded)) {
          worker->Kill();
          decide(Verdict::Kind::kCrashed, "the worker sent a malformed panel description");
        } else if (!listener->Loaded(loaded, &refused)) {
          worker->Kill();
          decide(Verdict::Kind::kCannotRun, refused);
        }
        break;
      }
      case kPicturesMessage: {
        FramePictures pictures;
        if (DecodePictures(payload, &pictures)) listener->Pictures(std::move(pictures));
        break;
      }
      case kTagsMessage: {
        FrameTags tags;
        if (DecodeTags(payload, &tags)) listener->Tags(tags);
        break;
      }
      case kCallRunningMessage: {
        /* The call began before its batch arrived: count its budget from its start. */
        WireReader in(payload);
        uint64_t ran = 0;
        if (call.open && in.Varint(&ran) && in.done() && ran <= uint64_t(3600) * 1000000) {
          const auto now2 = Clock::now();
          call.since = std::min(call.since, now2 - std::chrono::microseconds(ran));
          /* Also when the call has returned since: it ran past its budget all the same. */
          if (now2 - call.since >= std::chrono::milliseconds(options.callbackTimeoutMs)) timedOut();
        }
        break;
      }
      case kDoneMessage: done = true; break;
      default: break;
    }
  }
  worker->Kill();
  worker->Wait();
  return verdict;
}

}  // namespace gauge_engine
