/* picture_queue.cpp - encoding a run's pictures beside it (see picture_queue.h). */
#include "app/run/picture_queue.h"

#include <algorithm>

#include "app/run/pictures.h"

namespace gauge_app {

unsigned PictureQueue::DefaultThreads() {
  /* The demo's pictures keep four threads busy; more would compete with the
   * worker and the listener, which set the run's pace. */
  const unsigned cores = std::thread::hardware_concurrency();
  return cores <= 2 ? 1 : std::min(4u, cores - 1);
}

PictureQueue::PictureQueue(unsigned threads) {
  for (unsigned i = 0; i < threads; ++i) {
    try {
      threads_.emplace_back([this] { Work(); });
    } catch (const std::system_error&) {
      break; /* fewer threads, or none: Add then encodes itself */
    }
  }
}

PictureQueue::~PictureQueue() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void PictureQueue::Encode(Job* job) {
  const gauge_host::Picture& picture = job->picture;
  if (job->factor > 1) {
    const gauge_host::Picture scaled = Scale(picture, job->factor);
    job->ok = EncodePng(scaled, &job->png);
  } else {
    job->ok = EncodePng(picture, &job->png);
  }
  job->picture = {}; /* its pixels are no longer needed */
}

void PictureQueue::Work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
    if (stopping_) return;
    std::unique_ptr<Job> job = std::move(waiting_.front());
    waiting_.pop_front();
    ++busy_;
    lock.unlock();
    Encode(job.get());
    lock.lock();
    --busy_;
    done_.push_back(std::move(job));
    finished_.notify_all();
  }
}

void PictureQueue::Add(const std::string& name, gauge_host::Picture picture, int factor, bool first) {
  auto job = std::make_unique<Job>();
  job->name = name;
  job->picture = std::move(picture);
  job->factor = factor;
  job->serial = ++serial_;
  latest_[name] = job->serial;
  encoded_.erase(name);
  if (threads_.empty()) {
    Encode(job.get());
    done_.push_back(std::move(job));
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (first) waiting_.push_front(std::move(job));
    else waiting_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void PictureQueue::Hand(std::vector<std::unique_ptr<Job>>* done, const Write& write) {
  for (std::unique_ptr<Job>& job : *done) {
    if (latest_[job->name] != job->serial || !job->ok) continue;
    write(job->name, job->png);
    encoded_.insert(job->name);
  }
  done->clear();
}

void PictureQueue::TakeFinished(const Write& write) {
  std::vector<std::unique_ptr<Job>> done;
  if (threads_.empty()) {
    done.swap(done_);
  } else {
    std::lock_guard<std::mutex> lock(mutex_);
    done.swap(done_);
  }
  Hand(&done, write);
}

void PictureQueue::Finish(const Write& write) {
  std::vector<std::unique_ptr<Job>> done;
  if (!threads_.empty()) {
    std::unique_lock<std::mutex> lock(mutex_);
    finished_.wait(lock, [this] { return waiting_.empty() && busy_ == 0; });
    done.swap(done_);
  } else {
    done.swap(done_);
  }
  Hand(&done, write);
}

}  // namespace gauge_app
