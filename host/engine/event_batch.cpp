/* event_batch.cpp - the trace events of a worker batched onto its channel
 * (see event_batch.h for when the batch goes).
 */
#include "engine/event_batch.h"

#include <algorithm>
#include <cstdlib>

namespace gauge_engine {

using gauge_host::Gauge;
using gauge_host::Plugin;
using gauge_host::TraceEvent;

namespace {

constexpr size_t kHeader = gauge_process::kFrameHeaderBytes;
constexpr size_t kFlushAt = 1u << 20;
constexpr size_t kReserve = 4u << 20;
/* At the end of a frame: sent when this large or this old. Every send
 * opens the ring's mapping for writing and closes it again (two mprotect
 * calls, each a walk of the ring's pages): at 64 KB they cost the worker
 * about 0.9 us a frame of the demo. A quarter of the ring still leaves the
 * worker room to write while the supervisor reads the batch before. */
constexpr size_t kFrameFlushAt = 256u << 10;
constexpr auto kFrameFlushAge = std::chrono::milliseconds(20);
/* How often a running call's batch is sent. */
constexpr auto kBeat = std::chrono::milliseconds(100);
/* A call that took this long is reported as soon as it returns: it may have
 * overrun its budget between two beats (no budget is shorter than this). */
constexpr auto kReportCallsFrom = std::chrono::milliseconds(5);

}  // namespace

EventBatch* EventBatch::current_ = nullptr;

/* exit() inside a callback: the supervisor still gets what was batched. */
void EventBatch::FlushAtExit() {
  if (current_ != nullptr) current_->Flush();
}

EventBatch::EventBatch(gauge_process::Channel* channel) : channel_(channel) {
  scratch_ = channel_->scratch(&scratchBytes_);
  if (scratchBytes_ < kFlushAt + kHeader) scratch_ = nullptr;
  if (scratch_ != nullptr) buffer_.UseStorage(scratch_, scratchBytes_);
  else buffer_.Reserve(kReserve);
  Reset();
  gauge_process::SetCrashBacklog(&data_, &size_);
  heartbeat_ = std::thread([this] { Beat(); });
  static const bool registered = std::atexit(FlushAtExit) == 0;
  (void)registered;
  current_ = this;
}

EventBatch::~EventBatch() {
  current_ = nullptr;
  {
    std::lock_guard<std::mutex> lock(beatMutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  heartbeat_.join();
  gauge_process::SetCrashBacklog(nullptr, nullptr);
}

void EventBatch::WriteAll(const TraceEvent* events, size_t count) {
  std::lock_guard<BatchLock> lock(batchLock_);
  /* The crash guard may read the batch at any moment: hide it while the
   * buffer might move, show it again at a frame boundary. The events of one
   * commit are made together by the host, with no plug-in code between
   * them, so the header is written once for them all. */
  size_ = 0;
  for (size_t i = 0; i < count; ++i) {
    encoder_.Encode(events[i], &buffer_);
    if (buffer_.size() >= kFlushAt) SendLocked();
  }
  gauge_process::MakeFrameHeader(kEventsMessage, uint32_t(buffer_.size() - kHeader), buffer_.data(), batches_);
  data_ = buffer_.data();
  size_ = buffer_.size();
}

void EventBatch::Flush() {
  std::lock_guard<BatchLock> lock(batchLock_);
  SendLocked();
}

void EventBatch::FrameEnded() {
  std::lock_guard<BatchLock> lock(batchLock_);
  if (buffer_.size() >= kFrameFlushAt || Clock::now() - lastSend_ >= kFrameFlushAge) SendLocked();
}

void EventBatch::Send(uint32_t type, const std::vector<uint8_t>& payload) {
  std::lock_guard<BatchLock> lock(batchLock_);
  SendLocked();
  size_t at = 0;
  for (; payload.size() - at > kPartBytes; at += kPartBytes) channel_->Send(kPartMessage, payload.data() + at, kPartBytes);
  channel_->Send(type, payload.data() + at, payload.size() - at);
}

void EventBatch::SendDone() {
  std::lock_guard<BatchLock> lock(batchLock_);
  SendLocked();
  /* Made after the batch went: the end message counts every frame before it. */
  channel_->Send(kDoneMessage, EncodeDone(*channel_));
}

void EventBatch::BeforeCall(const Plugin*, const Gauge*, const char*) {
  callStart_ = Clock::now().time_since_epoch().count();
  inCall_ = true;
}

void EventBatch::AfterCall(const Plugin*, const Gauge*, const char*) {
  inCall_ = false;
  const auto ran = Clock::now() - Clock::time_point(Clock::duration(callStart_.load()));
  if (ran < kReportCallsFrom) return;
  /* Before the call's return is recorded: overrun, the run ends inside the call. */
  std::lock_guard<BatchLock> lock(batchLock_);
  SendLocked();
  SendRunning(ran);
}

void EventBatch::Threw(const Plugin*, const Gauge*, const char*, const std::string& what) {
  /* Where it was thrown goes first, for the verdict's site. */
  gauge_process::Fault thrown;
  if (gauge_process::TakeThrowStack(&thrown)) Send(gauge_process::kFaultMessage, gauge_process::EncodeFault(thrown));
  Send(kExceptionMessage, std::vector<uint8_t>(what.begin(), what.end()));
  /* The plug-in's state is unknown after an exception left it: the worker ends here. */
  std::_Exit(4);
}

void EventBatch::Reset() {
  size_ = 0;
  /* Back into the scratch after an event too large for it. */
  if (scratch_ != nullptr && buffer_.data() != scratch_) buffer_.UseStorage(scratch_, scratchBytes_);
  buffer_.Resize(0);
  buffer_.Resize(kHeader);
  gauge_process::MakeFrameHeader(kEventsMessage, 0, buffer_.data(), batches_);
  data_ = buffer_.data();
}

void EventBatch::SendLocked() {
  if (buffer_.size() > kHeader) {
    channel_->Send(kEventsMessage, buffer_.data() + kHeader, buffer_.size() - kHeader);
    ++batches_;
  }
  Reset();
  lastSend_ = Clock::now();
}

/* A call that runs long (or forever) still shows what it did so far, and
 * how long it has run, which the supervisor's time budget counts from. */
void EventBatch::Beat() {
  std::unique_lock<std::mutex> sleep(beatMutex_);
  while (!stopping_) {
    wake_.wait_for(sleep, kBeat);
    if (stopping_ || !inCall_) continue;
    std::lock_guard<BatchLock> lock(batchLock_);
    SendLocked();
    SendRunning(Clock::now() - Clock::time_point(Clock::duration(callStart_.load())));
  }
}

/* How long the call the batch just sent ends in has run. */
void EventBatch::SendRunning(Clock::duration ran) {
  std::vector<uint8_t> payload;
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(ran).count();
  WireWriter(&payload).Varint(uint64_t(std::max<int64_t>(0, us)));
  channel_->Send(kCallRunningMessage, payload);
}

}  // namespace gauge_engine
