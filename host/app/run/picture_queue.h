/* picture_queue.h - the run's pictures encoded as PNG on threads of their own
 * while the run goes on, and handed back to be written as each is done.
 *
 *   PictureQueue queue(PictureQueue::DefaultThreads());
 *   queue.Add("frame-0001.png", panel, 1);            // on the listener's thread
 *   queue.Add("frame-0001-x3.png", panel, 3);
 *   queue.TakeFinished(write);                        // never waits
 *   ...
 *   queue.Finish(write);                              // waits for the rest
 *   if (queue.Encoded("frame-0001.png")) ...
 *
 * gauge-host run (run.cpp) owns one: it adds each saved frame's pictures as
 * they arrive from the worker and passes what is done to its output set, so
 * that PNG bytes are held only between their encoding and the next call, and
 * encoding overlaps the frames still to come. One thread (the caller's) calls
 * every function; write is called on it. The queue owns copies of the
 * pictures until they are encoded; the destructor waits for the threads.
 */
#ifndef GAUGE_HOST_APP_RUN_PICTURE_QUEUE_H
#define GAUGE_HOST_APP_RUN_PICTURE_QUEUE_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/host.h"

namespace gauge_app {

class PictureQueue {
 public:
  using Write = std::function<void(const std::string& name, const std::vector<uint8_t>& png)>;

  /* Threads for a run: a few, fewer on a small machine; 0 encodes in Add. */
  static unsigned DefaultThreads();

  explicit PictureQueue(unsigned threads);
  ~PictureQueue();
  PictureQueue(const PictureQueue&) = delete;
  PictureQueue& operator=(const PictureQueue&) = delete;

  /* Queues name's picture, enlarged factor times (1: as it is); first puts it
   * before every picture still waiting (the contact sheet, the largest and
   * the last, which the run's end waits for). A name added again replaces
   * the earlier picture if that one is not yet taken. */
  void Add(const std::string& name, gauge_host::Picture picture, int factor, bool first = false);
  /* Calls write for each picture encoded since the last call, in any order. */
  void TakeFinished(const Write& write);
  /* Waits for every queued picture, then as TakeFinished. */
  void Finish(const Write& write);
  /* Whether name was encoded and handed to write (a picture that cannot be
   * encoded is never handed over). */
  bool Encoded(const std::string& name) const { return encoded_.count(name) != 0; }

 private:
  struct Job {
    std::string name;
    gauge_host::Picture picture;
    int factor = 1;
    uint64_t serial = 0; /* which Add made it: a later Add of the name outdates it */
    bool ok = false;
    std::vector<uint8_t> png;
  };
  void Work();
  static void Encode(Job* job);
  void Hand(std::vector<std::unique_ptr<Job>>* done, const Write& write);

  std::vector<std::thread> threads_;
  std::mutex mutex_; /* guards the three below */
  std::condition_variable wake_, finished_;
  std::deque<std::unique_ptr<Job>> waiting_;
  std::vector<std::unique_ptr<Job>> done_;
  size_t busy_ = 0;
  bool stopping_ = false;
  std::map<std::string, uint64_t> latest_; /* name -> serial of its latest Add; the caller's thread only */
  uint64_t serial_ = 0;
  std::set<std::string> encoded_;
};

}  // namespace gauge_app

#endif
