/* check_worker.cpp - a check's worker and its supervisor: the job out, what
 * the check tells as typed messages back, the watch over both (see
 * check_worker.h).
 */
#include "engine/check_worker.h"

#include <algorithm>
#include <cstdio>

#include "engine/worker_watch.h"
#include "output/console.h"

namespace gauge_engine {

namespace {

/* A worker that has not had its job this long after starting has lost its supervisor. */
constexpr int kJobWaitMs = 30000;

/* The worker's channel, never destroyed: the crash guard writes to it until
 * the process has ended, and a fault in what runs at exit must still be
 * told. Held here, so a leak checker sees it is still in use. */
gauge_process::Channel* workerChannel = nullptr;

/* The worker's listener: each call one message, sent at once, so the
 * supervisor hears of progress as it happens and a crash loses nothing told. */
class SendingListener : public CheckListener {
 public:
  explicit SendingListener(gauge_process::Channel* channel) : channel_(channel) {}
  void Progress(const std::string& text) override { SendText(kCheckProgressMessage, text); }
  void Guarded(const GuardedSurface& surface) override {
    std::vector<uint8_t> payload;
    WireWriter out(&payload);
    out.Varint(surface.first);
    out.Varint(surface.end);
    out.Varint(surface.page);
    channel_->Send(kGuardedSurfaceMessage, payload);
  }
  void FuzzPanel(const std::string& text) override { SendText(kFuzzPanelMessage, text); }
  void FuzzFrame(const std::string& entry) override { SendText(kFuzzFrameMessage, entry); }

 private:
  void SendText(uint32_t type, const std::string& text) {
    std::vector<uint8_t> payload;
    WireWriter(&payload).String(text);
    channel_->Send(type, payload);
  }
  gauge_process::Channel* channel_;
};

bool ReadText(const std::vector<uint8_t>& payload, std::string* text) {
  WireReader in(payload);
  return in.String(text, gauge_process::kMaxPayload) && in.done();
}

/* Hands one message the watch did not keep to the listener; false for one
 * that is malformed or no check worker's. */
bool Deliver(uint32_t type, const std::vector<uint8_t>& payload, CheckListener* listener) {
  std::string text;
  switch (type) {
    case kCheckProgressMessage:
    case kFuzzPanelMessage:
    case kFuzzFrameMessage:
      if (!ReadText(payload, &text)) return false;
      if (type == kCheckProgressMessage) listener->Progress(text);
      else if (type == kFuzzPanelMessage) listener->FuzzPanel(text);
      else listener->FuzzFrame(text);
      return true;
    case kGuardedSurfaceMessage: {
      WireReader in(payload);
      GuardedSurface surface;
      if (!in.Varint(&surface.first) || !in.Varint(&surface.end) || !in.Varint(&surface.page) || !in.done()) return false;
      listener->Guarded(surface);
      return true;
    }
    default: return false;
  }
}

}  // namespace

int RunCheckWorker(int argc, char** argv, const CheckRun& run) {
  std::string error;
  gauge_process::Channel* channel = workerChannel = gauge_process::ConnectToSupervisor(argc, argv, &error).release();
  if (channel == nullptr) {
    gauge_output::Print(stderr, "gauge-host: check worker: %s\n", error.c_str());
    return 2;
  }
  gauge_process::InstallCrashGuard(channel);
  SendingListener listener(channel);
  for (bool first = true;; first = false) {
    uint32_t type = 0;
    std::vector<uint8_t> job;
    if (channel->Receive(&type, &job, kJobWaitMs) != gauge_process::Channel::Status::kMessage) return first ? 2 : 0;
    if (type == kDoneMessage && !first) break;
    if (type != kCheckJobMessage) return 2;
    std::vector<uint8_t> result;
    if (!run(job, &listener, &result)) return 2;
    channel->Send(kCheckResultMessage, result);
  }
  /* The worker's own end message, which a plug-in that writes results of its own cannot make by chance. */
  channel->Send(kDoneMessage, EncodeDone(*channel));
  return 0;
}

/* The watch lives as long as its worker: the events are one stream for the worker's life. */
struct CheckSupervisor::Watched {
  Watched(gauge_process::Worker* worker, int silenceMs, int startMs) : watch(worker, silenceMs) {
    watch.SetSilenceLimit(std::max(silenceMs, startMs));
  }
  WorkerWatch watch;
};

CheckSupervisor::CheckSupervisor(CheckWorkerOptions options) : options_(std::move(options)) {}

CheckSupervisor::~CheckSupervisor() { End(); }

void CheckSupervisor::Describe(CheckOutcome* outcome) {
  WorkerWatch& watch = watched_->watch;
  outcome->verdict = watch.verdict();
  outcome->corrupted = watch.corruption();
  outcome->faulted = watch.faulted();
  outcome->fault = watch.fault();
  outcome->detail = watch.detail();
  outcome->stopped = watch.stopped();
  outcome->ended = watch.ended();
  worker_->Kill();
  outcome->exit = worker_->Wait();
  outcome->output = watch.TakeOutput();
  outcome->verdict.output = outcome->output;
  watched_.reset();
  worker_.reset();
}

CheckOutcome CheckSupervisor::Run(const std::vector<uint8_t>& job, CheckListener* listener) {
  CheckOutcome outcome;
  if (!worker_) {
    worker_ = gauge_process::Worker::Start(options_.program.empty() ? gauge_process::SelfPath() : options_.program,
                                           options_.args, options_.limits, &outcome.startError);
    if (!worker_) {
      if (outcome.startError.empty()) outcome.startError = "the worker did not start";
      return outcome;
    }
    watched_ = std::make_unique<Watched>(worker_.get(), options_.silenceMs, options_.startMs);
  }
  WorkerWatch& watch = watched_->watch;
  worker_->channel().Send(kCheckJobMessage, job);
  watch.Expect();
  const WorkerWatch::EventTaker ignore = [](gauge_host::TraceEvent&) {};
  uint32_t type = 0;
  std::vector<uint8_t> payload;
  while (watch.Next(&type, &payload, ignore)) {
    watch.SetSilenceLimit(options_.silenceMs);
    if (type == kCheckResultMessage) {
      /* Provisional until the worker ends as told (End): a result the plug-in wrote itself would be anybody's. */
      outcome.result = std::move(payload);
      outcome.verdict.kind = Verdict::Kind::kFinished;
      outcome.output = watch.TakeOutput();
      outcome.verdict.output = outcome.output;
      return outcome;
    }
    if (!Deliver(type, payload, listener)) watch.Corrupt("a malformed or unknown message (type " + std::to_string(type) + ")");
  }
  /* Ended without a result: how, and nothing of this worker is kept for the next job. */
  Describe(&outcome);
  return outcome;
}

std::optional<CheckOutcome> CheckSupervisor::End() {
  if (!worker_) return std::nullopt;
  /* Told to end, a worker that says it is done and exits is let go; one that
   * goes on (in a plug-in's exit code, say) is ended within the silence limit. */
  worker_->channel().Send(kDoneMessage, nullptr, 0);
  WorkerWatch& watch = watched_->watch;
  watch.Expect();
  const WorkerWatch::EventTaker ignore = [](gauge_host::TraceEvent&) {};
  uint32_t type = 0;
  std::vector<uint8_t> payload;
  while (watch.Next(&type, &payload, ignore)) {
    /* After its last result the worker has nothing more to say but its end. */
    watch.Corrupt("a message after the last result (type " + std::to_string(type) + ")");
  }
  CheckOutcome ending;
  Describe(&ending);
  return ending;
}

CheckOutcome SuperviseCheck(const CheckWorkerOptions& options, const std::vector<uint8_t>& job, CheckListener* listener) {
  CheckSupervisor checks(options);
  CheckOutcome outcome = checks.Run(job, listener);
  if (!outcome.result) return outcome;
  /* The result stands once the worker sent its own end message, whatever it does after. */
  CheckOutcome ending = *checks.End();
  if (ending.ended) ending.result = std::move(outcome.result);
  return ending;
}

}  // namespace gauge_engine
