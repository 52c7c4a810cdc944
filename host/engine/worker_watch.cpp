/* worker_watch.cpp - a worker's messages taken in, its calls timed, its end
 * turned into a verdict (see worker_watch.h).
 */
#include "engine/worker_watch.h"

#include <algorithm>

#include "loader/search_paths.h"
#include "process/symbols.h"

namespace gauge_engine {

using gauge_host::TraceEvent;

namespace {

using gauge_loader::kPluginSuffix;

/* Between calls the engine does only its own work; this long without a word
 * from it means it is stuck where no budget applies. */
constexpr int kEngineSilenceMs = 30000;

/* "2 s", "1500 ms". */
std::string DurationText(int ms) { return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms"; }

}  // namespace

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
  worker_->Kill();
  Decide(kind, detail);
}

void WorkerWatch::TimedOut() {
  if (stackAsked_ || decided_) return;
  spentCall_ = call_;
  /* Where the plug-in spins is worth a moment more: the worker answers at once unless it is wedged. */
  if (call_.open && gauge_process::RequestStack(worker_->processId())) {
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

bool WorkerWatch::Next(uint32_t* type, std::vector<uint8_t>* payload, const EventTaker& onEvent) {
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
    const gauge_process::Channel::Status status = worker_->channel().Receive(type, payload, waitMs);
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
      const gauge_process::ExitStatus exit = worker_->Wait();
      if (stackAsked_) {
        /* The budget was spent before the worker went, however it went. */
        FinishTimeout();
      } else if (done_ && exit.kind == gauge_process::ExitStatus::Kind::kExited && exit.code == 0) {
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
    switch (*type) {
      case kEventsMessage: {
        /* After the budget was spent the run is over: what the worker did
         * since, while its stack was taken, is not the run's. */
        if (stackAsked_) break;
        WireReader in(*payload);
        while (!in.done()) {
          if (!decoder_.Decode(&in, &event_)) {
            Fail(Verdict::Kind::kCrashed, "the worker sent a malformed trace batch");
            break;
          }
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
        break;
      }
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
        Fail(Verdict::Kind::kCrashed, fault_ ? FaultDetail(*fault_) : "a fault it could not describe");
        break;
      }
      case kExceptionMessage: {
        std::string thrownAt;
        if (throwStack_) {
          TakeStack(&*throwStack_);
          if (const gauge_process::StackFrame* site = gauge_process::FaultSite(*throwStack_))
            thrownAt = ", thrown in " + gauge_process::FrameText(*site);
        }
        Fail(Verdict::Kind::kException, "C++ exception: " + std::string(payload->begin(), payload->end()) + thrownAt);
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
      case kDoneMessage: done_ = true; break;
      default: return true;
    }
  }
  return false;
}

}  // namespace gauge_engine
