/* worker_watch.cpp - a worker's messages taken in, its calls timed, its end
 * turned into a verdict (see worker_watch.h).
 */
#include "engine/worker_watch.h"

#include <algorithm>
#include <cstring>

#include "loader/search_paths.h"

namespace gauge_engine {

using gauge_host::TraceEvent;

namespace {

using gauge_loader::kPluginSuffix;

/* Between calls the engine does only its own work; this long without a word
 * from it means it is stuck where no budget applies. */
constexpr int kEngineSilenceMs = 30000;

constexpr const char* kCorruptedChannel = "the plug-in corrupted the host's channel";

/* "2 s", "1500 ms". */
std::string DurationText(int ms) { return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms"; }

}  // namespace

WorkerWatch::WorkerWatch(gauge_process::Worker* worker, int callbackTimeoutMs, int frameBase)
    : worker_(worker), callbackTimeoutMs_(callbackTimeoutMs), frameBase_(frameBase), silenceMs_(kEngineSilenceMs) {}

std::string WorkerWatch::Where() const {
  if (!call_.open) return "outside any plug-in call, frame " + std::to_string(frame_ + frameBase_);
  std::string text = call_.plugin + kPluginSuffix + ", ";
  if (!call_.gauge.empty()) text += "gauge '" + call_.gauge + "', ";
  return text + call_.name + ", frame " + std::to_string(call_.frame + frameBase_);
}

void WorkerWatch::Decide(Verdict::Kind kind, const std::string& detail) {
  if (decided_) return;
  decided_ = true;
  verdict_.kind = kind;
  verdict_.frame = (call_.open ? call_.frame : frame_) + frameBase_;
  verdict_.text = kind == Verdict::Kind::kCannotRun ? detail : std::string(VerdictWord(kind)) + ": " + Where() + ": " + detail;
}

void WorkerWatch::Fail(Verdict::Kind kind, const std::string& detail) {
  worker_->Kill();
  Decide(kind, detail);
}

void WorkerWatch::Corrupt(const std::string& what) {
  if (decided_) return;
  /* Ended and reaped first, so the batch it left is what it holds for good:
   * that names the call the channel broke in. */
  worker_->Kill();
  worker_->Wait();
  if (taker_ != nullptr && !eventsBroken_) TakeLeftover(*taker_);
  corruption_ = what;
  Decide(Verdict::Kind::kCrashed, kCorruptedChannel + (": " + what));
}

void WorkerWatch::TimedOut() {
  Fail(Verdict::Kind::kTimeout, "no return within " + DurationText(callbackTimeoutMs_) + " (the worker was ended)");
}

bool WorkerWatch::TakeEvents(const uint8_t* data, size_t size, const EventTaker& onEvent) {
  WireReader in(data, size);
  while (!in.done()) {
    if (!decoder_.Decode(&in, &event_)) return false;
    frame_ = event_.frame;
    if (event_.kind == TraceEvent::Kind::kCall) {
      call_.open = true;
      call_.plugin = event_.pluginName;
      call_.gauge = event_.gaugeName;
      call_.name = event_.name;
      call_.frame = event_.frame;
      call_.since = Clock::now();
    } else if (event_.kind == TraceEvent::Kind::kReturn) {
      call_.open = false;
    }
    onEvent(event_);
  }
  return true;
}

void WorkerWatch::TakeLeftover(const EventTaker& onEvent) {
  size_t size = 0;
  const uint8_t* scratch = worker_->channel().scratch(&size);
  if (scratch == nullptr || size < gauge_process::kFrameHeaderBytes) return;
  /* The worker is gone: nothing changes these bytes any more, but the
   * plug-in may have written them, so they are checked as a frame is. */
  uint32_t header[3];
  std::memcpy(header, scratch, sizeof header);
  const uint32_t bytes = header[0], type = header[1], batch = header[2];
  if (type != kEventsMessage || batch != batches_ || bytes > size - gauge_process::kFrameHeaderBytes) return;
  const std::vector<uint8_t> leftover(scratch + gauge_process::kFrameHeaderBytes,
                                      scratch + gauge_process::kFrameHeaderBytes + bytes);
  ++batches_;
  TakeEvents(leftover.data(), leftover.size(), onEvent);
}

bool WorkerWatch::Next(uint32_t* type, std::vector<uint8_t>* payload, const EventTaker& onEvent) {
  taker_ = &onEvent;
  while (!decided_) {
    int waitMs = silenceMs_;
    const auto now = Clock::now();
    if (call_.open) {
      const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(now - call_.since).count();
      waitMs = int(std::max<int64_t>(0, callbackTimeoutMs_ - spent));
    } else {
      const auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(now - lastWord_).count();
      waitMs = int(std::max<int64_t>(0, silenceMs_ - quiet));
    }
    payload->clear();
    const gauge_process::Channel::Status status = worker_->channel().Receive(type, payload, waitMs);
    if (status == gauge_process::Channel::Status::kTimeout) {
      const auto later = Clock::now();
      if (call_.open && later - call_.since >= std::chrono::milliseconds(callbackTimeoutMs_)) {
        TimedOut();
      } else if (!call_.open && later - lastWord_ >= std::chrono::milliseconds(silenceMs_)) {
        Fail(Verdict::Kind::kTimeout, "the engine sent nothing for " + DurationText(silenceMs_) + " (the worker was ended)");
      }
      continue;
    }
    if (status == gauge_process::Channel::Status::kClosed) {
      /* Killed first: a worker whose frames broke the channel may be
       * waiting for room in a ring nobody reads any more. */
      if (const std::string damage = worker_->channel().Damage(); !damage.empty()) {
        Corrupt(damage);
        return false;
      }
      const gauge_process::ExitStatus exit = worker_->Wait();
      /* Whatever it had recorded and not sent: where it was when it ended. */
      TakeLeftover(onEvent);
      if (done_ && exit.kind == gauge_process::ExitStatus::Kind::kExited && exit.code == 0) {
        decided_ = true;
        verdict_.kind = Verdict::Kind::kFinished;
        verdict_.frame = frame_ + frameBase_;
      } else if (exit.kind == gauge_process::ExitStatus::Kind::kExited) {
        Decide(Verdict::Kind::kExited,
               "the worker ended with exit status " + std::to_string(exit.code) + (call_.open ? " inside the call" : ""));
      } else {
        Decide(Verdict::Kind::kCrashed, exit.Text());
      }
      return false;
    }
    lastWord_ = Clock::now();
    if (*type == kPartMessage || !joined_.empty()) {
      /* Bounded before it grows: no legal panel's pictures or state are larger. */
      if (joined_.size() + payload->size() > kMaxJoinedBytes) {
        Corrupt("parts of a message beyond " + std::to_string(kMaxJoinedBytes >> 20) + " MiB");
        continue;
      }
      joined_.insert(joined_.end(), payload->begin(), payload->end());
      if (*type == kPartMessage) continue;
      /* Only what the caller takes comes in parts. */
      if (*type < kLoadedMessage || *type == kDoneMessage || *type == kCallRunningMessage) {
        Corrupt("parts of a message that ended as type " + std::to_string(*type));
        continue;
      }
      payload->swap(joined_);
      joined_ = {}; /* its room goes with the message */
    }
    switch (*type) {
      case kEventsMessage:
        ++batches_;
        if (!TakeEvents(payload->data(), payload->size(), onEvent)) {
          eventsBroken_ = true;
          Corrupt("a malformed trace batch");
        }
        break;
      case gauge_process::kFaultMessage: {
        gauge_process::Fault fault;
        faulted_ = true;
        if (gauge_process::DecodeFault(*payload, &fault)) fault_ = fault;
        Fail(Verdict::Kind::kCrashed, fault_ ? gauge_process::DescribeFault(*fault_) : "a fault it could not describe");
        break;
      }
      case kExceptionMessage:
        Fail(Verdict::Kind::kException, "C++ exception: " + std::string(payload->begin(), payload->end()));
        break;
      case kCannotRunMessage:
        Fail(Verdict::Kind::kCannotRun, std::string(payload->begin(), payload->end()));
        break;
      case kCallRunningMessage: {
        /* The call began before its batch arrived: count its budget from its start. */
        WireReader in(*payload);
        uint64_t ran = 0;
        if (call_.open && in.Varint(&ran) && in.done() && ran <= uint64_t(3600) * 1000000) {
          const auto later = Clock::now();
          call_.since = std::min(call_.since, later - std::chrono::microseconds(ran));
          /* Also when the call has returned since: it ran past its budget all the same. */
          if (later - call_.since >= std::chrono::milliseconds(callbackTimeoutMs_)) TimedOut();
        }
        break;
      }
      case kDoneMessage: {
        std::string lost;
        const DoneCheck check = CheckDone(*payload, worker_->channel(), &lost);
        if (check == DoneCheck::kForged) Corrupt("an end message that is not the worker's own");
        else if (check == DoneCheck::kLost) Fail(Verdict::Kind::kCrashed, "output of the run was lost on the way: " + lost);
        else done_ = true;
        break;
      }
      default: return true;
    }
  }
  return false;
}

}  // namespace gauge_engine
