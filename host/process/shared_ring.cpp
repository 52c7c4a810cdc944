/* shared_ring.cpp - the shared-memory ring and its doorbell (see shared_ring.h). */
#include "process/shared_ring.h"

#include "process/fault_wire.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace gauge_process {

namespace {

constexpr uint32_t kRingMask = kRingBytes - 1;
static_assert((kRingBytes & kRingMask) == 0, "the ring's size is a power of two");

/* A writer waiting for room asks the stream every this many microseconds
 * whether the supervisor is still there: a full ring then ends instead of
 * waiting for ever on a reader that is gone. */
constexpr unsigned kAliveCheckUs = 100000;

/* The doorbell a worker rings instead of the usual one when it finds the
 * supervisor's position scribbled on: the supervisor stops at it. */
constexpr uint8_t kDamageBell = 0xDA;

}  // namespace

RingStream::RingStream(std::unique_ptr<RawStream> stream, std::unique_ptr<SharedMemory> memory, Side side)
    : stream_(std::move(stream)), memory_(std::move(memory)), side_(side) {
  control_ = std::launder(reinterpret_cast<RingControl*>(memory_->base()));
  bytes_ = memory_->base() + sizeof(RingControl);
  position_ = side_ == Side::kWorker ? control_->written.load(std::memory_order_relaxed)
                                     : control_->taken.load(std::memory_order_relaxed);
  if (side_ == Side::kWorker) memory_->Protect(false, 0, kRingMappingBytes);
}

void RingStream::Open(size_t size) {
  const size_t count = std::min<size_t>(size, kRingBytes);
  const size_t at = position_ & kRingMask;
  const size_t first = std::min(count, kRingBytes - at);
  openEnd_ = sizeof(RingControl) + (count - first);
  openTailFrom_ = sizeof(RingControl) + at;
  openTailEnd_ = openTailFrom_ + first;
  if (openTailFrom_ <= openEnd_) {
    openEnd_ = std::max(openEnd_, openTailEnd_);
    openTailFrom_ = openTailEnd_ = 0;
  }
  Reopen();
}

void RingStream::Reopen() {
  memory_->Protect(true, 0, openEnd_);
  if (openTailEnd_ > openTailFrom_) memory_->Protect(true, openTailFrom_, openTailEnd_ - openTailFrom_);
}

void RingStream::Close() {
  memory_->Protect(false, 0, openEnd_);
  if (openTailEnd_ > openTailFrom_) memory_->Protect(false, openTailFrom_, openTailEnd_ - openTailFrom_);
}

size_t RingStream::Read(void* data, size_t size) {
  if (side_ == Side::kWorker) return stream_->Read(data, size);
  for (;;) {
    const uint32_t filled = control_->written.load(std::memory_order_acquire) - position_;
    /* More than the ring holds: the shared page was scribbled on. */
    if (filled > kRingBytes) {
      damaged_ = true;
      return 0;
    }
    if (filled > 0) {
      const uint32_t count = uint32_t(std::min<size_t>(filled, size));
      const uint32_t at = position_ & kRingMask;
      const uint32_t first = std::min(count, kRingBytes - at);
      std::memcpy(data, bytes_ + at, first);
      std::memcpy(static_cast<uint8_t*>(data) + first, bytes_, count - first);
      position_ += count;
      control_->taken.store(position_, std::memory_order_release);
      return count;
    }
    /* The worker is gone and its last bytes are read. */
    if (streamEnded_) return 0;
    /* Say so before the last look, so a writer either sees the flag and
     * rings, or wrote before the look and its bytes are seen. */
    control_->readerAsleep.store(1, std::memory_order_seq_cst);
    if (control_->written.load(std::memory_order_seq_cst) != position_) {
      control_->readerAsleep.store(0, std::memory_order_relaxed);
      continue;
    }
    uint8_t doorbells[256];
    const size_t bells = stream_->Read(doorbells, sizeof doorbells);
    if (bells == 0) streamEnded_ = true;
    if (std::memchr(doorbells, kDamageBell, bells) != nullptr) {
      damaged_ = true;
      return 0;
    }
    control_->readerAsleep.store(0, std::memory_order_relaxed);
  }
}

bool RingStream::Lock(int patienceMs) {
  const uint64_t start = MonotonicMicroseconds();
  for (;;) {
    bool expected = false;
    if (writing_.compare_exchange_weak(expected, true, std::memory_order_acquire)) {
      writer_.store(CurrentThreadToken(), std::memory_order_relaxed);
      return true;
    }
    if (patienceMs >= 0 && MonotonicMicroseconds() - start >= uint64_t(patienceMs) * 1000) return false;
    PauseBriefly(50);
  }
}

bool RingStream::Put(const void* data, size_t size, uint64_t deadline) {
  if (broken_) return false;
  const auto* from = static_cast<const uint8_t*>(data);
  uint64_t lastCheck = 0;
  unsigned pauseUs = 0;
  while (size > 0) {
    const uint32_t used = position_ - control_->taken.load(std::memory_order_acquire);
    if (used > kRingBytes) {
      /* Taken more than was written: not the supervisor's doing. */
      stream_->WriteAll(&kDamageBell, 1);
      return Break();
    }
    const uint32_t room = kRingBytes - used;
    if (room == 0) {
      /* The supervisor is behind (writing files, most likely): short naps
       * first, longer ones while it stays behind. */
      const uint64_t now = MonotonicMicroseconds();
      if (deadline != 0 && now >= deadline) return false;
      if (lastCheck == 0) {
        lastCheck = now;
      } else if (now - lastCheck >= kAliveCheckUs) {
        if (!stream_->Wake()) return Break();
        lastCheck = now;
      }
      /* Nobody else may write the ring while this one waits. */
      Close();
      PauseBriefly(pauseUs);
      Reopen();
      pauseUs = std::min(pauseUs == 0 ? 20u : pauseUs * 2, 1000u);
      continue;
    }
    pauseUs = 0;
    const uint32_t count = uint32_t(std::min<size_t>(room, size));
    const uint32_t at = position_ & kRingMask;
    const uint32_t first = std::min(count, kRingBytes - at);
    std::memcpy(bytes_ + at, from, first);
    std::memcpy(bytes_, from + first, count - first);
    position_ += count;
    from += count;
    size -= count;
    control_->written.store(position_, std::memory_order_seq_cst);
    if (control_->readerAsleep.load(std::memory_order_seq_cst) != 0 &&
        control_->readerAsleep.exchange(0, std::memory_order_seq_cst) != 0 && !stream_->Wake()) {
      return Break();
    }
  }
  return true;
}

bool RingStream::WriteAll(const void* data, size_t size) {
  if (side_ == Side::kSupervisor) return stream_->WriteAll(data, size);
  Lock(-1);
  Open(size);
  const bool put = Put(data, size);
  Close();
  Unlock();
  return put;
}

bool RingStream::WriteFrame(uint32_t type, const void* body, size_t bodySize) {
  if (side_ == Side::kSupervisor) return stream_->WriteFrame(type, body, bodySize);
  Lock(-1);
  const FrameHeader header{uint32_t(bodySize), type, TakeSequence()};
  Open(sizeof header + bodySize);
  const bool put = Put(&header, sizeof header) && Put(body, bodySize);
  Close();
  Unlock();
  return put;
}

namespace {
/* How long a crash handler waits for the lock and then for room. */
constexpr int kCrashPatienceMs = 2000;
}  // namespace

void RingStream::WriteFromCrashHandler(const void* data, size_t size) {
  if (InsideOwnSend()) return;
  /* A thread that holds the lock and does not let go within the patience
   * is the one that faulted inside a send: its frame is lost either way. */
  const bool locked = Lock(kCrashPatienceMs);
  Open(size);
  Put(data, size, MonotonicMicroseconds() + uint64_t(kCrashPatienceMs) * 1000);
  Close();
  if (locked) Unlock();
}

void RingStream::SendFrameFromCrashHandler(uint32_t type, const void* body, size_t bodySize) {
  if (InsideOwnSend()) return;
  const bool locked = Lock(kCrashPatienceMs);
  const FrameHeader header{uint32_t(bodySize), type, TakeSequence()};
  const uint64_t deadline = MonotonicMicroseconds() + uint64_t(kCrashPatienceMs) * 1000;
  Open(sizeof header + bodySize);
  if (Put(&header, sizeof header, deadline)) Put(body, bodySize, deadline);
  Close();
  if (locked) Unlock();
}

}  // namespace gauge_process
