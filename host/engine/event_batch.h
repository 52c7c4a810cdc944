/* event_batch.h - the worker's side of the channel, shared by both workers:
 * the batch run's (worker.cpp) and the view's (live_worker.cpp). Internal
 * to the engine.
 *
 * Every trace event is encoded into one frame-shaped batch as it is
 * committed. The batch goes out at the end of a frame once it is large or a
 * few milliseconds old, when it grows very large, before any other message,
 * and, while a call into plug-in code runs, every tenth of a second together
 * with how long the call has run, so the supervisor times the call from its
 * start; a call that took more than a few milliseconds is reported so as
 * soon as it returns, so none overruns its budget unseen. Each message wakes
 * the supervisor (on a virtual machine that is dearer than encoding a
 * frame), hence no send before every call: the crash guard writes whatever
 * is still batched before its fault report, and an exit() inside a callback
 * sends it from an exit handler, so a fault still loses nothing that
 * happened before it. And the batch is kept in the channel's scratch, its
 * header saying how much of it is whole and which batch it is, so that a
 * worker that dies with no handler running (an _exit, a fault with the
 * signal ignored or blocked) still leaves its last events to the
 * supervisor, which reads them once the worker is gone (WorkerWatch).
 *
 * Who owns what: the worker's entry point makes one EventBatch on the stack
 * for the channel it owns, hands it to its host as trace sink and call
 * observer, and destroys it (after a last Flush) before the channel.
 */
#ifndef GAUGE_HOST_ENGINE_EVENT_BATCH_H
#define GAUGE_HOST_ENGINE_EVENT_BATCH_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/host.h"
#include "engine/wire.h"

namespace gauge_engine {

class EventBatch : public gauge_host::TraceSink, public gauge_host::CallObserver {
 public:
  /* One at a time per process: it is the one the exit handler flushes. */
  explicit EventBatch(gauge_process::Channel* channel);
  ~EventBatch() override;
  EventBatch(const EventBatch&) = delete;
  EventBatch& operator=(const EventBatch&) = delete;

  void Write(const gauge_host::TraceEvent& event) override { WriteAll(&event, 1); }
  void WriteAll(const gauge_host::TraceEvent* events, size_t count) override;
  void Flush();
  /* A frame ended: send what it recorded unless more frames can join it. */
  void FrameEnded();
  /* Sends a message after everything batched before it, in parts
   * (kPartMessage) when it is larger than kPartBytes. */
  void Send(uint32_t type, const std::vector<uint8_t>& payload);
  /* Sends the worker's end message (EncodeDone) after everything batched. */
  void SendDone();

  void BeforeCall(const gauge_host::Plugin*, const gauge_host::Gauge*, const char*) override;
  void AfterCall(const gauge_host::Plugin*, const gauge_host::Gauge*, const char*) override;
  /* Reports the exception and ends the process. */
  void Threw(const gauge_host::Plugin*, const gauge_host::Gauge*, const char*, const std::string& what) override;

 private:
  using Clock = std::chrono::steady_clock;
  void Reset();
  void SendLocked();
  void Beat();
  void SendRunning(Clock::duration ran);
  static void FlushAtExit();

  /* The batch's lock: taken for every commit of the trace, so it costs its
   * taker one exchange and its giver one store, where a mutex's two calls
   * cost a commit of a short event as much again. The heartbeat, the only
   * other taker, holds it only while it sends. */
  class BatchLock {
   public:
    void lock() {
      while (taken_.exchange(true, std::memory_order_acquire))
        while (taken_.load(std::memory_order_relaxed)) std::this_thread::yield();
    }
    void unlock() { taken_.store(false, std::memory_order_release); }

   private:
    std::atomic<bool> taken_{false};
  };

  gauge_process::Channel* channel_;
  BatchLock batchLock_;
  std::mutex beatMutex_; /* the heartbeat's sleep, and stopping_ */
  std::condition_variable wake_;
  WireBuffer buffer_;
  uint8_t* scratch_ = nullptr; /* the channel's, where buffer_ lives while it fits */
  size_t scratchBytes_ = 0;
  uint32_t batches_ = 0; /* batches sent so far: the number of the one being made */
  EventEncoder encoder_; /* one stream for the worker's life: the supervisor decodes it in order */
  const uint8_t* data_ = nullptr; /* what the crash guard writes: whole frames only */
  size_t size_ = 0;
  std::atomic<bool> inCall_{false};
  std::atomic<Clock::rep> callStart_{0}; /* when the call under way began */
  Clock::time_point lastSend_ = Clock::now();
  bool stopping_ = false;
  std::thread heartbeat_;
  static EventBatch* current_;
};

}  // namespace gauge_engine

#endif
