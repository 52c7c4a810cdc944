/* stream_channel.h - a Channel over a byte stream, private to host/process.
 *
 * The stream is a socket on Linux or a pair of anonymous pipes on Windows,
 * with the worker's direction carried by a shared-memory ring
 * (shared_ring.h). A reader thread splits the incoming bytes into frames and
 * queues them, so Receive() can wait with a deadline the same way on both
 * platforms, and a busy receiver never stalls the sender for longer than
 * the ring's or the pipe's buffer lasts. The platform part supplies the raw
 * stream.
 *
 * The reader trusts no header: a frame must be the next in its sequence and
 * no larger than kMaxPayload before a byte of room is made for it, so a
 * scribbled or forged stream ends the channel with a reason (Damage) instead
 * of a wild allocation or a wait for bytes that never come.
 */
#ifndef GAUGE_HOST_PROCESS_STREAM_CHANNEL_H
#define GAUGE_HOST_PROCESS_STREAM_CHANNEL_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "process/worker_process.h"

namespace gauge_process {

/* Frames waiting to be received hold at most this much before the reader
 * stops reading, so a sender that outruns the receiver is slowed by the
 * pipe instead of growing the receiver's memory. */
inline constexpr size_t kQueueLimit = 1u << 20;
/* How long a starting worker waits for its supervisor's greeting. */
inline constexpr int kGreetingWaitMs = 30000;

/* One end of the byte stream, owned by the StreamChannel. */
class RawStream {
 public:
  virtual ~RawStream() = default;
  /* Reads up to size bytes, blocking; 0 at the end of the stream or on error. */
  virtual size_t Read(void* data, size_t size) = 0;
  /* Writes all of it; false once the other side is gone. */
  virtual bool WriteAll(const void* data, size_t size) = 0;
  /* One frame: its header, numbered here, then its payload, written as one
   * piece as far as other writers and a crash can tell. The sender holds
   * its channel's send lock. */
  virtual bool WriteFrame(uint32_t type, const void* body, size_t bodySize);
  /* Makes a blocked Read return (where the platform can) and refuses further writes. */
  virtual void Shut() = 0;
  /* Writes one wake-up byte, without waiting on a full stream; false once
   * the other side is gone. Async-signal-safe: crash handlers call it. */
  virtual bool Wake() = 0;
  /* From a crash handler: writes the bytes after the frames already sent,
   * neither allocating nor taking a lock; gives up when the other side is gone. */
  virtual void WriteFromCrashHandler(const void* data, size_t size) = 0;
  /* From a crash handler: whole frames (headers included) as SetCrashBacklog
   * describes them, each numbered as it goes; stops at a header that claims
   * more than the bytes hold. */
  void SendFromCrashHandler(const void* frames, size_t size);
  /* From a crash handler: one frame of the payload given, numbered as it goes. */
  virtual void SendFrameFromCrashHandler(uint32_t type, const void* body, size_t bodySize);
  /* From a handler: whether it interrupted its own thread in the middle of a
   * send, where anything it sends is not put in (see RingStream). */
  virtual bool InsideOwnSend() const { return false; }
  /* Called by the thread that has just ended a send, outside it: where a
   * handler that found itself inside that send asks again (a stack request
   * is answered then). Set once, before any send; async-signal-safe. */
  static inline void (*afterOwnSend)() = nullptr;
  /* Memory shared with the other side that is no part of the stream (see
   * Channel::scratch); null and *size 0 when there is none. */
  virtual uint8_t* Scratch(size_t* size) {
    *size = 0;
    return nullptr;
  }
  /* Reader side, after Read returned 0: why the bytes could not be a
   * channel's (the shared ring's positions were scribbled on), or null. */
  virtual const char* Damage() const { return nullptr; }

 protected:
  /* The sequence number of the next frame sent. */
  uint32_t TakeSequence() { return nextSequence_.fetch_add(1, std::memory_order_relaxed); }

 private:
  std::atomic<uint32_t> nextSequence_{0};
};

class StreamChannel : public Channel {
 public:
  explicit StreamChannel(std::unique_ptr<RawStream> stream);
  ~StreamChannel() override;
  bool Send(uint32_t type, const void* data, size_t size) override;
  using Channel::Send;
  Status Receive(uint32_t* type, std::vector<uint8_t>* payload, int timeoutMs) override;
  std::string Damage() const override;
  uint64_t token() const override { return token_; }
  uint32_t sent() const override { return sent_.load(); }
  uint32_t received() const override { return received_; }
  uint8_t* scratch(size_t* size) override { return shared_->stream->Scratch(size); }
  /* Supervisor side, once, first: sends the greeting with a token drawn now. */
  bool Greet();
  /* Worker side, once, first: takes the supervisor's greeting; false when
   * none came within timeoutMs or the first frame was something else. */
  bool AwaitGreeting(int timeoutMs);
  /* The stream itself, for the crash guard, which writes past the channel. */
  RawStream* stream() const { return shared_->stream.get(); }

 private:
  struct Frame {
    uint32_t type;
    std::vector<uint8_t> payload;
  };
  /* Shared with the reader thread, which may outlive the channel when the
   * platform cannot interrupt a blocked read (the thread is then detached). */
  struct Shared {
    std::unique_ptr<RawStream> stream;
    mutable std::mutex mutex;
    std::condition_variable arrived;
    std::condition_variable drained;
    std::deque<Frame> frames;
    size_t queuedBytes = 0;
    bool closed = false;
    std::string damage; /* why the reader stopped at a frame no sender of ours writes */
    bool abandoned = false; /* the channel is gone: the reader only drains the stream */
  };
  static void ReadLoop(std::shared_ptr<Shared> shared);

  std::shared_ptr<Shared> shared_;
  std::mutex sendMutex_;
  uint64_t token_ = 0;
  std::atomic<uint32_t> sent_{0};
  uint32_t received_ = 0;
  std::thread reader_;
};

}  // namespace gauge_process

#endif
