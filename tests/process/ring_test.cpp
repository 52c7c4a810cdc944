/* ring_test.cpp - the shared-memory ring between a worker and its
 * supervisor, both ends in this process: a heap block stands for the
 * shared mapping and an in-memory pipe for the socket beside it. */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "process/shared_ring.h"

namespace {

using gauge_process::kRingBytes;
using gauge_process::kRingMappingBytes;
using gauge_process::RawStream;
using gauge_process::RingControl;
using gauge_process::RingStream;
using gauge_process::SharedMemory;

/* One block both RingStreams see, as two processes see one mapping. */
struct Block {
  Block() : bytes(kRingMappingBytes) { new (bytes.data()) RingControl{}; }
  RingControl* control() { return reinterpret_cast<RingControl*>(bytes.data()); }
  std::vector<uint8_t> bytes;
};

/* The block as the worker's mapping: it keeps which of its pages are
 * writable now, and which were at any time since `opened` was last cleared. */
class BlockView : public SharedMemory {
 public:
  static constexpr size_t kPage = 4096;
  static constexpr size_t kPages = (kRingMappingBytes + kPage - 1) / kPage;
  explicit BlockView(Block* block) : block_(block), writable(kPages, true), opened(kPages, false) {}
  uint8_t* base() override { return block_->bytes.data(); }
  void Protect(bool allow, size_t offset, size_t length) override {
    if (allow && whileOpening) std::exchange(whileOpening, nullptr)();
    if (length == 0) return;
    for (size_t page = offset / kPage; page <= (offset + length - 1) / kPage && page < kPages; ++page) {
      writable[page] = allow;
      if (allow) opened[page] = true;
    }
  }

 private:
  Block* block_;

 public:
  std::vector<bool> writable, opened;
  /* Run once, the next time a send opens the ring: a signal in the middle of it. */
  std::function<void()> whileOpening;
};

/* A byte pipe each way between two ends; closing one end ends the other's reads and writes. */
struct Pipes {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<uint8_t> toSupervisor, toWorker;
  bool closed = false;
  size_t wakeUps = 0;
};

class PipeEnd : public RawStream {
 public:
  PipeEnd(Pipes* pipes, bool supervisor) : pipes_(pipes), supervisor_(supervisor) {}
  size_t Read(void* data, size_t size) override {
    std::unique_lock<std::mutex> lock(pipes_->mutex);
    std::deque<uint8_t>& in = supervisor_ ? pipes_->toSupervisor : pipes_->toWorker;
    pipes_->changed.wait(lock, [&] { return !in.empty() || pipes_->closed; });
    size_t count = 0;
    while (count < size && !in.empty()) {
      static_cast<uint8_t*>(data)[count++] = in.front();
      in.pop_front();
    }
    return count;
  }
  bool WriteAll(const void* data, size_t size) override {
    std::lock_guard<std::mutex> lock(pipes_->mutex);
    if (pipes_->closed) return false;
    std::deque<uint8_t>& out = supervisor_ ? pipes_->toWorker : pipes_->toSupervisor;
    out.insert(out.end(), static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
    pipes_->changed.notify_all();
    return true;
  }
  void Shut() override {
    std::lock_guard<std::mutex> lock(pipes_->mutex);
    pipes_->closed = true;
    pipes_->changed.notify_all();
  }
  bool Wake() override {
    {
      std::lock_guard<std::mutex> lock(pipes_->mutex);
      ++pipes_->wakeUps;
    }
    const uint8_t bell = 1;
    return WriteAll(&bell, 1);
  }
  void WriteFromCrashHandler(const void* data, size_t size) override { WriteAll(data, size); }

 private:
  Pipes* pipes_;
  bool supervisor_;
};

struct Ends {
  Ends()
      : workerView(new BlockView(&block)),
        supervisor(std::make_unique<PipeEnd>(&pipes, true), std::make_unique<BlockView>(&block), RingStream::Side::kSupervisor),
        worker(std::make_unique<PipeEnd>(&pipes, false), std::unique_ptr<SharedMemory>(workerView), RingStream::Side::kWorker) {}
  Block block;
  Pipes pipes;
  BlockView* workerView; /* owned by the worker's end */
  RingStream supervisor;
  RingStream worker;
};

bool ReadExactly(RawStream* stream, uint8_t* data, size_t size) {
  while (size > 0) {
    const size_t got = stream->Read(data, size);
    if (got == 0) return false;
    data += got;
    size -= got;
  }
  return true;
}

uint8_t Pattern(size_t i) { return uint8_t(i * 131 + (i >> 11)); }

/* Pieces of every size, some larger than the ring, wrap it many times over
 * while the reader sometimes sleeps on an empty ring and the writer waits on
 * a full one: every byte arrives once and in order. */
TEST(SharedRing, EveryByteArrivesOnceAndInOrder) {
  Ends ends;
  const std::vector<size_t> sizes = {1, 7, 8, 4096, 65536, kRingBytes - 3, kRingBytes, kRingBytes + 5, 3 * kRingBytes + 17, 1};
  size_t total = 0;
  for (size_t size : sizes) total += size;
  std::thread writer([&] {
    size_t at = 0;
    for (size_t size : sizes) {
      std::vector<uint8_t> piece(size);
      for (size_t i = 0; i < size; ++i) piece[i] = Pattern(at + i);
      ASSERT_TRUE(ends.worker.WriteAll(piece.data(), piece.size()));
      at += size;
      std::this_thread::sleep_for(std::chrono::milliseconds(2)); /* the reader catches up and sleeps */
    }
  });
  std::vector<uint8_t> got(total);
  size_t at = 0;
  for (size_t chunk : {size_t(3), size_t(100000), size_t(1), total}) {
    const size_t take = std::min(chunk, total - at);
    if (chunk == 100000) std::this_thread::sleep_for(std::chrono::milliseconds(50)); /* the ring fills */
    ASSERT_TRUE(ReadExactly(&ends.supervisor, got.data() + at, take));
    at += take;
  }
  writer.join();
  for (size_t i = 0; i < total; ++i) ASSERT_EQ(got[i], Pattern(i)) << i;
  /* The reader slept and was woken, not polling. */
  EXPECT_GT(ends.pipes.wakeUps, 0u);
}

/* The worker can scribble on the shared page: a fill level no ring can
 * hold ends the stream instead of reading past the ring. */
TEST(SharedRing, AnImpossibleFillLevelEndsTheStream) {
  Ends ends;
  const uint8_t byte = 42;
  ASSERT_TRUE(ends.worker.WriteAll(&byte, 1));
  uint8_t got = 0;
  ASSERT_EQ(ends.supervisor.Read(&got, 1), 1u);
  EXPECT_EQ(got, 42);
  ends.block.control()->written.store(1 + kRingBytes + 1);
  std::vector<uint8_t> buffer(64);
  EXPECT_EQ(ends.supervisor.Read(buffer.data(), buffer.size()), 0u);
}

/* What the worker wrote before it went is read before the end is. */
TEST(SharedRing, TheLastBytesComeBeforeTheEnd) {
  Ends ends;
  const char text[] = "last words";
  ASSERT_TRUE(ends.worker.WriteAll(text, sizeof text));
  ends.worker.Shut();
  char got[sizeof text] = {};
  ASSERT_TRUE(ReadExactly(&ends.supervisor, reinterpret_cast<uint8_t*>(got), sizeof got));
  EXPECT_STREQ(got, text);
  EXPECT_EQ(ends.supervisor.Read(got, 1), 0u);
}

/* The worker opens only the control block and the pages its bytes land in,
 * and leaves every page read-only again: writes that end at the ring's end,
 * wrap past it, start at its start, and fill all of it. */
TEST(SharedRing, AWriteOpensOnlyThePagesItsBytesLandInAndClosesThemAgain) {
  struct Case {
    size_t fromRingEnd; /* where the write starts, counted back from the ring's end */
    size_t size;
  };
  const Case cases[] = {{kRingBytes, 1},       {kRingBytes, 5000},   {kRingBytes - 100, 3},
                        {4096, 4096},          {10, 100},            {1, 1},
                        {1, kRingBytes},       {3000, 3000 + 8192},  {kRingBytes / 2, kRingBytes / 2 + 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE("write of " + std::to_string(c.size) + " bytes from " + std::to_string(c.fromRingEnd) + " before the end");
    Ends ends;
    /* Move both positions to the start wanted, one ring's worth at most at a time. */
    std::vector<uint8_t> skip(kRingBytes - c.fromRingEnd);
    if (!skip.empty()) {
      ASSERT_TRUE(ends.worker.WriteAll(skip.data(), skip.size()));
      ASSERT_TRUE(ReadExactly(&ends.supervisor, skip.data(), skip.size()));
    }
    std::fill(ends.block.bytes.begin() + sizeof(RingControl), ends.block.bytes.end(), uint8_t(0));
    std::fill(ends.workerView->opened.begin(), ends.workerView->opened.end(), false);
    std::vector<uint8_t> piece(c.size);
    for (size_t i = 0; i < piece.size(); ++i) piece[i] = uint8_t(1 + i % 251);
    ASSERT_TRUE(ends.worker.WriteAll(piece.data(), piece.size()));
    std::vector<bool> landed(BlockView::kPages, false);
    landed[0] = true; /* the control block */
    for (size_t at = sizeof(RingControl); at < ends.block.bytes.size(); ++at)
      if (ends.block.bytes[at] != 0) landed[at / BlockView::kPage] = true;
    for (size_t page = 0; page < BlockView::kPages; ++page) {
      EXPECT_EQ(ends.workerView->opened[page], landed[page]) << "page " << page;
      EXPECT_FALSE(ends.workerView->writable[page]) << "page " << page << " left writable";
    }
    std::vector<uint8_t> got(c.size);
    ASSERT_TRUE(ReadExactly(&ends.supervisor, got.data(), got.size()));
    EXPECT_EQ(got, piece);
  }
}

/* A crash handler (or a stack request) that interrupts its own thread's
 * send puts nothing into the ring: the send cannot end before the handler
 * returns, and a frame put in then would land inside the one under way.
 * The send itself arrives whole, and at once: no wait for a lock that this
 * very thread holds. */
TEST(SharedRing, AHandlerInsideItsOwnThreadsSendPutsNothingIn) {
  Ends ends;
  const std::vector<uint8_t> piece(5000, 0x5A);
  const uint8_t fault[16] = {1, 2, 3};
  bool interrupted = false;
  ends.workerView->whileOpening = [&] {
    interrupted = true;
    ends.worker.SendFrameFromCrashHandler(7, fault, sizeof fault);
    ends.worker.WriteFromCrashHandler(fault, sizeof fault);
  };
  ASSERT_TRUE(ends.worker.WriteAll(piece.data(), piece.size()));
  ASSERT_TRUE(interrupted);
  EXPECT_EQ(ends.block.control()->written.load(), piece.size());
  std::vector<uint8_t> got(piece.size());
  ASSERT_TRUE(ReadExactly(&ends.supervisor, got.data(), got.size()));
  EXPECT_EQ(got, piece);
  /* A handler on a thread that holds no send still gets its frame in. */
  ends.worker.SendFrameFromCrashHandler(7, fault, sizeof fault);
  EXPECT_EQ(ends.block.control()->written.load(), piece.size() + gauge_process::kFrameHeaderBytes + sizeof fault);
}

/* A worker facing a full ring whose supervisor is gone stops waiting. */
TEST(SharedRing, AWriterFacingAFullRingGivesUpWhenTheReaderIsGone) {
  Ends ends;
  std::vector<uint8_t> full(kRingBytes, 7);
  ASSERT_TRUE(ends.worker.WriteAll(full.data(), full.size()));
  bool wrote = true;
  std::thread writer([&] { wrote = ends.worker.WriteAll(full.data(), 1); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ends.supervisor.Shut();
  writer.join();
  EXPECT_FALSE(wrote);
  /* And from then on at once: no further wait for room, which would end in
   * asking the stream again. */
  const size_t asked = ends.pipes.wakeUps;
  EXPECT_FALSE(ends.worker.WriteAll(full.data(), 1));
  EXPECT_EQ(ends.pipes.wakeUps, asked);
}

}  // namespace
