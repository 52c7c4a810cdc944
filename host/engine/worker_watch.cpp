/* worker_watch.cpp - a worker's messages taken in, its calls timed, its end
 * turned into a verdict (see worker_watch.h).
 */
#include "engine/worker_watch.h"

#include <algorithm>
#include <cstring>

#include "loader/search_paths.h"
#include "output/text.h"
#include "process/symbols.h"

namespace gauge_engine {

using gauge_host::TraceEvent;

namespace {

using gauge_loader::kPluginSuffix;

/* Between calls the engine does only its own work; this long without a word
 * from it means it is stuck where no budget applies. */
constexpr int kEngineSilenceMs = 30000;
/* How often the watch looks whether the worker is stopped or over its memory budget. */
constexpr auto kLookEvery = std::chrono::milliseconds(250);
/* After the worker ended, how long its last output may take to arrive. */
constexpr int kLastOutputMs = 1000;

constexpr const char* kCorruptedChannel = "the plug-in corrupted the host's channel";

/* "2 s", "1500 ms". */
std::string DurationText(int ms) { return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms"; }

}  // namespace

// Follows one worker from its messages to a single verdict. Next waits for a message no longer
// than the current limit allows: the call budget while a call is open, the silence limit
// otherwise. Call and return events switch between the two, and running-call beats move the call's
// start back. The first verdict decided stands and ends the loop, while messages the watch has no
// use for go back to the caller, who calls Next again for more.
WorkerWatch::WorkerWatch(gauge_process::Worker* worker, int callbackTimeoutMs, int frameBase)
    : worker_(worker), callbackTimeoutMs_(callbackTimeoutMs), frameBase_(frameBase), silenceMs_(kEngineSilenceMs) {}

std::string WorkerWatch::Where() const {
  if (!call_.open && !siteModule_.empty()) return siteModule_ + ", frame " + std::to_string(frame_ + frameBase_);
  if (!call_.open) return "outside any plug-in call, frame " + std::to_string(frame_ + frameBase_);
  std::string text = call_.plugin + kPluginSuffix + ", ";
  if (!call_.gauge.empty()) text += "gauge '" + call_.gauge + "', ";
  return text + call_.name + ", frame " + std::to_string(call_.frame + frameBase_);
}

void WorkerWatch::Decide(Verdict::Kind kind, const std::string& detail) {
  if (decided_) return;
  decided_ = true;
  detail_ = detail;
  verdict_.kind = kind;
  verdict_.frame = (call_.open ? call_.frame : frame_) + frameBase_;
  verdict_.text = kind == Verdict::Kind::kCannotRun ? detail : std::string(VerdictWord(kind)) + ": " + Where() + ": " + detail;
  if (haveSite_) verdict_.site = site_;
  verdict_.stack = stack_;
  verdict_.advice = advice_;
}

void WorkerWatch::TakeStack(gauge_process::Fault* fault) {
  gauge_process::Symbolize(fault);
  stack_ = gauge_process::StackLines(*fault);
  const gauge_process::StackFrame* site = gauge_process::FaultSite(*fault);
  if (site == nullptr) return;
  haveSite_ = true;
  site_ = {site->function, site->file, site->line, site->module, site->offset};
  if (site->line == 0) advice_ = gauge_process::DebugInfoAdvice(site->modulePath);
  if (!call_.open) siteModule_ = site->module;
}

/* "DrawGauge of gauge 'flap' wrote past the end of its surface at flap.cpp:99
 * (SIGSEGV at flap.so+0x148e)": a fault in a guard page says whose memory
 * the plug-in missed; any other says what and where. */
std::string WorkerWatch::FaultDetail(const gauge_process::Fault& fault) const {
  using gauge_process::Fault;
  const std::string described = gauge_process::DescribeFault(fault);
  if (fault.guardSide == Fault::GuardSide::kNone) return described;
  std::string who = call_.open ? call_.name + (call_.gauge.empty() ? "" : " of gauge '" + call_.gauge + "'")
                               : std::string("the plug-in");
  const std::string owner = fault.guardOwner;
  const std::string own = "surface of gauge '" + call_.gauge + "'";
  const std::string whose = call_.open && owner == own ? "its surface" : "the " + owner;
  const std::string verb = fault.access == Fault::Access::kRead ? "read" : "wrote";
  std::string text = who + " " + verb +
                     (fault.guardSide == Fault::GuardSide::kPastEnd
                          ? " past the end of " + whose + (fault.guardDistance ? " (" + std::to_string(fault.guardDistance) + " bytes past it)" : "")
                          : " before the start of " + whose + " (" + std::to_string(fault.guardDistance) + " bytes before it)");
  const gauge_process::StackFrame* site = gauge_process::FaultSite(fault);
  if (site != nullptr && site->line != 0) text += " at " + site->file + ":" + std::to_string(site->line);
  else if (site != nullptr) text += " at " + gauge_process::FrameText(*site);
  gauge_process::Fault plain = fault;
  plain.stack.clear();
  return text + " (" + gauge_process::DescribeFault(plain) + ")";
}

void WorkerWatch::Fail(Verdict::Kind kind, const std::string& detail) {
  // The kill comes first and does not depend on Decide, so the worker is ended even when a verdict
  // already stands.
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

std::string WorkerWatch::TakeOutput() {
  if (decided_) worker_->DrainOutput(kLastOutputMs);
  return worker_->TakeOutput();
}

void WorkerWatch::LookAtWorker() {
  lastLook_ = Clock::now();
  if (worker_->Stopped()) {
    stopped_ = true;
    /* Ended and reaped first, so the batch it left unsent is what it holds
     * for good: that names the call it stopped in. */
    worker_->Kill();
    worker_->Wait();
    if (taker_ != nullptr && !eventsBroken_) TakeLeftover(*taker_);
    Fail(Verdict::Kind::kTimeout, "the worker was stopped (SIGSTOP) and could not go on (the worker was ended)");
    return;
  }
  if (OverBudget()) Fail(Verdict::Kind::kCrashed, MemoryWords() + " (the worker was ended)");
}

bool WorkerWatch::OverBudget() const {
  const size_t budget = worker_->limits().memoryMegabytes;
  return budget != 0 && worker_->MemoryInUse() > uint64_t(budget) << 20;
}

std::string WorkerWatch::MemoryWords() const {
  return "used more than " + std::to_string(worker_->limits().memoryMegabytes) + " MB of memory, its budget";
}

void WorkerWatch::Closed() {
  if (stackAsked_) {
    /* The budget was spent before the worker went, however it went. */
    worker_->Kill();
    gauge_process::ExitStatus ended;
    worker_->WaitFor(-1, &ended);
    worker_->DrainOutput(kLastOutputMs);
    FinishTimeout();
    return;
  }
  /* A worker that closed its end yet runs on is given what is left of the
   * call's budget (or a whole budget between calls) to end by itself. */
  int graceMs = callbackTimeoutMs_;
  if (call_.open) {
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - call_.since).count();
    graceMs = int(std::max<int64_t>(0, callbackTimeoutMs_ - spent));
  }
  gauge_process::ExitStatus exit;
  if (!worker_->WaitFor(graceMs, &exit)) {
    Fail(Verdict::Kind::kTimeout, "the worker closed its channel and ran on for " + DurationText(callbackTimeoutMs_) +
                                      " (the worker was ended)");
    worker_->WaitFor(-1, &exit);
    return;
  }
  worker_->DrainOutput(kLastOutputMs);
  /* Whatever it had recorded and not sent: where it was when it ended. */
  if (taker_ != nullptr && !eventsBroken_) TakeLeftover(*taker_);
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
}

void WorkerWatch::TimedOut() {
  if (stackAsked_ || decided_) return;
  spentCall_ = call_;
  /* Where the plug-in spins is worth a moment more: the worker answers at once unless it is wedged. */
  if (call_.open && worker_->RequestStack()) {
    stackAsked_ = true;
    stackDeadline_ = Clock::now() + std::chrono::seconds(2);
    return;
  }
  FinishTimeout();
}

void WorkerWatch::FinishTimeout() {
  std::string where;
  if (hangStack_) {
    TakeStack(&*hangStack_);
    if (const gauge_process::StackFrame* site = gauge_process::FaultSite(*hangStack_))
      where = "; it was running " + gauge_process::FrameText(*site);
  }
  if (spentCall_.open) call_ = spentCall_;
  siteModule_.clear();
  Fail(Verdict::Kind::kTimeout, "no return within " + DurationText(callbackTimeoutMs_) + " (the worker was ended)" + where);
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
    if (stackAsked_) {
      waitMs = int(std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(stackDeadline_ - now).count()));
    } else if (call_.open) {
      const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(now - call_.since).count();
      waitMs = int(std::max<int64_t>(0, callbackTimeoutMs_ - spent));
    } else {
      const auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(now - lastWord_).count();
      waitMs = int(std::max<int64_t>(0, silenceMs_ - quiet));
    }
    payload->clear();
    if (now - lastLook_ >= kLookEvery) {
      LookAtWorker();
      if (decided_) break;
    }
    const int lookMs = int(std::chrono::duration_cast<std::chrono::milliseconds>(kLookEvery).count());
    const gauge_process::Channel::Status status = worker_->channel().Receive(type, payload, std::min(waitMs, lookMs));
    if (status == gauge_process::Channel::Status::kTimeout) {
      const auto later = Clock::now();
      if (stackAsked_) {
        if (later >= stackDeadline_) FinishTimeout();
      } else if (call_.open && later - call_.since >= std::chrono::milliseconds(callbackTimeoutMs_)) {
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
      Closed();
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
        /* After the budget was spent the run is over: what the worker did
         * since, while its stack was taken, is not the run's. */
        if (stackAsked_) break;
        ++batches_;
        if (!TakeEvents(payload->data(), payload->size(), onEvent)) {
          eventsBroken_ = true;
          Corrupt("a malformed trace batch");
        }
        break;
      case gauge_process::kFaultMessage: {
        gauge_process::Fault fault;
        const bool read = gauge_process::DecodeFault(*payload, &fault);
        if (read && fault.kind == gauge_process::Fault::Kind::kThrow) {
          throwStack_ = std::move(fault);
          break;
        }
        if (read && fault.kind == gauge_process::Fault::Kind::kStack) {
          /* The stack a spent budget asked for; unasked, it is no fault. */
          if (stackAsked_) {
            hangStack_ = std::move(fault);
            FinishTimeout();
          }
          break;
        }
        faulted_ = true;
        if (read) {
          TakeStack(&fault);
          fault_ = std::move(fault);
        }
        {
          const std::string what = fault_ ? FaultDetail(*fault_) : "a fault it could not describe";
          /* A library whose allocations failed against the budget often dies of it (abort, a null write). */
          Fail(Verdict::Kind::kCrashed, OverBudget() ? MemoryWords() + " (then " + what + ")" : what);
        }
        break;
      }
      case kExceptionMessage: {
        std::string thrownAt;
        if (throwStack_) {
          TakeStack(&*throwStack_);
          if (const gauge_process::StackFrame* site = gauge_process::FaultSite(*throwStack_))
            thrownAt = ", thrown in " + gauge_process::FrameText(*site);
        }
        const std::string what = "C++ exception: " + std::string(payload->begin(), payload->end()) + thrownAt;
        if (OverBudget()) Fail(Verdict::Kind::kCrashed, MemoryWords() + " (then " + what + ")");
        else Fail(Verdict::Kind::kException, what);
        break;
      }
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
      case gauge_process::kMemorySpentMessage:
        Fail(Verdict::Kind::kCrashed, MemoryWords() + " (an allocation failed; the worker was ended)");
        break;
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

std::vector<std::string> OutputLines(const std::string& printed) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < printed.size()) {
    size_t end = printed.find('\n', at);
    if (end == std::string::npos) end = printed.size();
    std::string_view line(printed.data() + at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(gauge_output::OneLine(line));
    at = end + 1;
  }
  return lines;
}

}  // namespace gauge_engine
