/* shared_ring.h - the worker's frames to its supervisor through memory both
 * processes map, private to host/process.
 *
 * A socket or a pipe costs two kernel copies per byte and a lock per send
 * and per receive that both processes contend for; on a virtual machine a
 * preempted holder makes that lock far dearer still, and the worker, which
 * sets the pace of a run, pays for it. So the worker writes its frames into
 * a ring of shared memory, and the stream between the two keeps the jobs it
 * does well: the supervisor's commands to the worker, a wake-up byte when
 * the supervisor sleeps on an empty ring (a doorbell), and telling each side
 * that the other is gone.
 *
 *   supervisor: RingStream(stream, memory, kSupervisor)  Read() takes from the ring,
 *                                                        sleeping on the stream when it is empty;
 *                                                        WriteAll() goes to the stream
 *   worker:     RingStream(stream, memory, kWorker)      Read() reads the stream;
 *                                                        WriteAll()/WriteFrame() put into the ring,
 *                                                        waiting while it is full
 *
 * The worker runs plug-in code, which can scribble on the shared page as on
 * anything else. So the worker keeps the mapping read-only except while it
 * puts a frame in (a stray or forged write faults instead of landing), the
 * platform part maps it at a random place between inaccessible pages and
 * gives it no name, and the supervisor keeps its own count of what it took
 * and treats a fill level that cannot be as a damaged channel (Damage), so a
 * scribbled ring is a broken channel, never a wild read.
 *
 * Who owns what: the platform part makes the mapping (the supervisor before
 * it starts the worker, the worker from the handle it was given) and hands
 * it and the stream to one RingStream, which owns both.
 */
#ifndef GAUGE_HOST_PROCESS_SHARED_RING_H
#define GAUGE_HOST_PROCESS_SHARED_RING_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "process/stream_channel.h"

namespace gauge_process {

/* Bytes of frames the ring holds; a power of two, so positions may wrap. */
inline constexpr uint32_t kRingBytes = 1u << 20;

/* The start of the mapping. Positions count bytes ever written or taken,
 * modulo 2^32, so they stay 32-bit atomics on both targets. Each sits on a
 * cache line of its own: the two processes write different ones. */
struct RingControl {
  std::atomic<uint32_t> written;      /* by the worker, after the bytes are in place */
  char writtenLine[60];
  std::atomic<uint32_t> taken;        /* by the supervisor, after it copied the bytes out */
  char takenLine[60];
  std::atomic<uint32_t> readerAsleep; /* 1: the supervisor waits on the stream for a doorbell */
  char asleepLine[60];
};
static_assert(std::atomic<uint32_t>::is_always_lock_free, "the ring's positions are shared between processes");
static_assert(sizeof(RingControl) == 192);
inline constexpr size_t kRingMappingBytes = sizeof(RingControl) + kRingBytes;
/* The worker's scratch (Channel::scratch), shared too, and left writable:
 * the memory holds it first, then the ring, at an offset every platform
 * can map from. */
inline constexpr size_t kScratchBytes = 2u << 20;
inline constexpr size_t kSharedFileBytes = kScratchBytes + kRingMappingBytes;

/* A mapping of kRingMappingBytes shared with the other process; unmapped when destroyed. */
class SharedMemory {
 public:
  virtual ~SharedMemory() = default;
  virtual uint8_t* base() = 0;
  /* Worker side: the pages holding bytes [offset, offset + length) of the
   * mapping writable or read-only. Async-signal-safe. */
  virtual void Protect(bool writable, size_t offset, size_t length) {
    (void)writable, (void)offset, (void)length;
  }
  /* The scratch of kScratchBytes, or null when there is none. */
  virtual uint8_t* scratch() { return nullptr; }
};

/* Platform part: waits about this long without allocating or taking a lock
 * (a crash handler calls it); 0 only yields the processor. The wait may be
 * far longer than asked (a Windows sleep lasts a clock tick), so waiters
 * count time with MonotonicMicroseconds, not with what they asked for. */
void PauseBriefly(unsigned microseconds);
/* A steady clock, async-signal-safe. */
uint64_t MonotonicMicroseconds();
/* A number for the calling thread, never 0, async-signal-safe. */
uintptr_t CurrentThreadToken();

class RingStream : public RawStream {
 public:
  enum class Side { kSupervisor, kWorker };
  RingStream(std::unique_ptr<RawStream> stream, std::unique_ptr<SharedMemory> memory, Side side);
  size_t Read(void* data, size_t size) override;
  bool WriteAll(const void* data, size_t size) override;
  bool WriteFrame(uint32_t type, const void* body, size_t bodySize) override;
  const char* Damage() const override { return damaged_ ? "the shared ring's positions were overwritten" : nullptr; }
  void Shut() override { stream_->Shut(); }
  uint8_t* Scratch(size_t* size) override {
    *size = memory_->scratch() != nullptr ? kScratchBytes : 0;
    return memory_->scratch();
  }
  bool Wake() override { return stream_->Wake(); }
  /* The calling thread holds writing_: a handler that interrupted its send. */
  bool InsideOwnSend() const override {
    return writing_.load(std::memory_order_acquire) && writer_.load(std::memory_order_relaxed) == CurrentThreadToken();
  }

  /* Worker side: puts the bytes into the ring after the frames already
   * there, waiting for room as a sender does. It first waits a while for a
   * send that another thread has under way to end, so the bytes never land
   * inside that frame. Its wait for room is bounded too: a supervisor that
   * stopped reading a ring it found damaged never frees any. A handler that
   * interrupted its own thread's send puts nothing in: that send cannot end
   * before the handler returns, and bytes put in now would cut its frame in
   * two, which the supervisor would take for a corrupted channel. */
  void WriteFromCrashHandler(const void* data, size_t size) override;
  void SendFrameFromCrashHandler(uint32_t type, const void* body, size_t bodySize) override;

 private:
  /* The writer holds writing_ and has the mapping writable; deadline 0: none. */
  bool Put(const void* data, size_t size, uint64_t deadline = 0);
  /* Makes writable the control block and the pages the next `size` bytes
   * will land in, from position_ on (the whole ring when it is more), and
   * Close makes them read-only again. Only those pages: changing a page's
   * rights costs a walk of its entry, and most writes are far smaller than
   * the ring (a 256 KB batch took two walks of all its 257 pages). */
  void Open(size_t size);
  void Reopen(); /* what the last Open made writable, again */
  void Close();
  /* The supervisor is gone: every later write fails at once, as a socket's
   * does, instead of waiting for room in a ring nobody reads. */
  bool Break() {
    broken_ = true;
    return false;
  }
  bool Lock(int patienceMs);
  void Unlock() {
    writer_.store(0, std::memory_order_relaxed);
    writing_.store(false, std::memory_order_release);
    if (afterOwnSend != nullptr) afterOwnSend();
  }

  std::unique_ptr<RawStream> stream_;
  std::unique_ptr<SharedMemory> memory_;
  RingControl* control_;
  uint8_t* bytes_;
  Side side_;
  uint32_t position_ = 0;  /* written (worker) or taken (supervisor): each side trusts only its own count */
  bool streamEnded_ = false;
  bool broken_ = false; /* worker side: the supervisor is gone */
  bool damaged_ = false; /* supervisor side: the positions were scribbled on */
  std::atomic<bool> writing_{false}; /* a send (or the crash handler) is putting bytes in */
  std::atomic<uintptr_t> writer_{0};  /* CurrentThreadToken of writing_'s holder, 0 while none */
  /* What Open made writable, as [offset, end) of the mapping: the control
   * block with the part of the write that wrapped to the ring's start, and
   * the part before the wrap (empty when merged into the first). */
  size_t openEnd_ = 0;
  size_t openTailFrom_ = 0, openTailEnd_ = 0;
};

}  // namespace gauge_process

#endif
