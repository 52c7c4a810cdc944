/* worker_watch.cpp - a worker's messages taken in, its calls timed, its end
 * turned into a verdict (see worker_watch.h).
 */
#include "engine/worker_watch.h"

#include <algorithm>

#include "loader/search_paths.h"
#include "output/text.h"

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
  detail_ = detail;
  verdict_.kind = kind;
  verdict_.frame = (call_.open ? call_.frame : frame_) + frameBase_;
  verdict_.text = kind == Verdict::Kind::kCannotRun ? detail : std::string(VerdictWord(kind)) + ": " + Where() + ": " + detail;
}

void WorkerWatch::Fail(Verdict::Kind kind, const std::string& detail) {
  worker_->Kill();
  Decide(kind, detail);
}

std::string WorkerWatch::TakeOutput() {
  if (decided_) worker_->DrainOutput(kLastOutputMs);
  return worker_->TakeOutput();
}

void WorkerWatch::LookAtWorker() {
  lastLook_ = Clock::now();
  if (worker_->Stopped()) {
    stopped_ = true;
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
  Fail(Verdict::Kind::kTimeout, "no return within " + DurationText(callbackTimeoutMs_) + " (the worker was ended)");
}

bool WorkerWatch::Next(uint32_t* type, std::vector<uint8_t>* payload, const EventTaker& onEvent) {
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
    if (now - lastLook_ >= kLookEvery) {
      LookAtWorker();
      if (decided_) break;
    }
    const int lookMs = int(std::chrono::duration_cast<std::chrono::milliseconds>(kLookEvery).count());
    const gauge_process::Channel::Status status = worker_->channel().Receive(type, payload, std::min(waitMs, lookMs));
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
      Closed();
      return false;
    }
    lastWord_ = Clock::now();
    switch (*type) {
      case kEventsMessage: {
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
        faulted_ = true;
        if (gauge_process::DecodeFault(*payload, &fault)) fault_ = fault;
        {
          const std::string what = fault_ ? gauge_process::DescribeFault(*fault_) : "a fault it could not describe";
          /* A library whose allocations failed against the budget often dies of it (abort, a null write). */
          Fail(Verdict::Kind::kCrashed, OverBudget() ? MemoryWords() + " (then " + what + ")" : what);
        }
        break;
      }
      case kExceptionMessage: {
        const std::string what = "C++ exception: " + std::string(payload->begin(), payload->end());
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
      case kDoneMessage: done_ = true; break;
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
