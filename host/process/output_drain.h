/* output_drain.h - what a worker prints, kept for its supervisor; private to
 * host/process.
 *
 * The platform code reads the worker's stdout-and-stderr pipe on a thread of
 * its own (so the worker never blocks on a full pipe) and hands each piece
 * to Append; the Worker's TakeOutput and DrainOutput read it here. Shared
 * between that thread and the Worker, which may go first.
 */
#ifndef GAUGE_HOST_PROCESS_OUTPUT_DRAIN_H
#define GAUGE_HOST_PROCESS_OUTPUT_DRAIN_H

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "process/worker_process.h"

namespace gauge_process {

class OutputDrain {
 public:
  /* From the reading thread: keeps what fits within kOutputKept, counts the rest. */
  void Append(const char* bytes, size_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t room = kept_.size() < kOutputKept ? kOutputKept - kept_.size() : 0;
    const size_t take = std::min(room, size);
    kept_.append(bytes, take);
    dropped_ += size - take;
  }
  /* From the reading thread: the pipe's end. */
  void End() {
    std::lock_guard<std::mutex> lock(mutex_);
    atEnd_ = true;
    ended_.notify_all();
  }
  /* Worker::TakeOutput. */
  std::string Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string text = std::move(kept_);
    kept_.clear();
    if (dropped_ > 0) {
      text += "\n(" + std::to_string(dropped_) + " more bytes of output were dropped)\n";
      dropped_ = 0;
    }
    return text;
  }
  /* Worker::DrainOutput. */
  bool WaitForEnd(int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    return ended_.wait_for(lock, std::chrono::milliseconds(std::max(0, timeoutMs)), [&] { return atEnd_; });
  }
  /* The Worker is gone: a reading thread that can stop looks here. */
  std::atomic<bool> abandoned{false};

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  std::string kept_;
  size_t dropped_ = 0;
  bool atEnd_ = false;
};

}  // namespace gauge_process

#endif
