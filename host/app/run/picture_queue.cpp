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
    if (job->kind == Job::Kind::kPicture) {
      lock.unlock();
      Encode(job.get());
      lock.lock();
      done_.push_back(std::move(job));
    } else {
      BuildSheet(std::move(job), &lock);
    }
    --busy_;
    finished_.notify_all();
  }
}

void PictureQueue::BuildSheet(std::unique_ptr<Job> job, std::unique_lock<std::mutex>* lock) {
  Sheet& sheet = *job->sheet;
  if (job->kind == Job::Kind::kTile) {
    lock->unlock();
    /* No other tile's cell overlaps this one, and no stripe reads it before its band's last tile is in. */
    sheet.layout.Draw(&sheet.picture, job->index, job->label, job->picture, sheet.scale,
                      sheet.labelled ? &sheet.font : nullptr);
    job->picture = {};
    lock->lock();
    const size_t band = sheet.layout.BandOf(job->index);
    if (--sheet.tilesLeft[band] != 0) return;
    /* Before the frames' pictures: the sheet is the last thing the run waits for. */
    for (size_t piece : sheet.bandPieces[band]) {
      auto stripe = std::make_unique<Job>();
      stripe->kind = Job::Kind::kStripe;
      stripe->sheet = job->sheet;
      stripe->index = piece;
      waiting_.push_front(std::move(stripe));
    }
    wake_.notify_all();
    return;
  }
  gauge_formats::PngStripe& piece = sheet.pieces[job->index];
  lock->unlock();
  const bool ok = gauge_formats::DeflatePngStripe(sheet.picture.pixels.data(), sheet.picture.width, piece.firstRow,
                                                  piece.rows, piece.last, &piece);
  lock->lock();
  sheet.failed = sheet.failed || !ok;
  if (--sheet.piecesLeft != 0) return;
  /* The last stripe: every other one is written and none is being written. */
  const bool failed = sheet.failed;
  lock->unlock();
  auto made = std::make_unique<Job>();
  made->name = sheet.name;
  made->serial = sheet.serial;
  made->ok = !failed && gauge_formats::JoinPngStripes(sheet.picture.width, sheet.picture.height, sheet.pieces, &made->png);
  sheet.picture = {};
  sheet.pieces.clear();
  lock->lock();
  done_.push_back(std::move(made));
}

bool PictureQueue::StartSheet(const std::string& name, const SheetLayout& layout, int scale,
                              const gauge_formats::Font* font) {
  if (threads_.empty() || !gauge_formats::PngStripesAvailable() || layout.tiles() == 0) return false;
  auto sheet = std::make_shared<Sheet>();
  sheet->name = name;
  sheet->serial = ++serial_;
  sheet->layout = layout;
  sheet->scale = scale;
  sheet->labelled = font != nullptr;
  if (font != nullptr) sheet->font = *font;
  sheet->picture = layout.Blank();
  /* Each band in as many stripes as there are threads, so that the last
   * band, which the run's end waits for, is deflated by all of them. */
  const uint32_t stripes = uint32_t(threads_.size());
  for (size_t band = 0; band < layout.bands(); ++band) {
    sheet->tilesLeft.push_back(layout.TilesInBand(band));
    const uint32_t top = layout.BandTop(band), rows = layout.BandRows(band);
    const uint32_t pieces = std::min(stripes, rows);
    std::vector<size_t> indices;
    for (uint32_t i = 0; i < pieces; ++i) {
      gauge_formats::PngStripe piece;
      piece.firstRow = top + rows * i / pieces;
      piece.rows = top + rows * (i + 1) / pieces - piece.firstRow;
      piece.last = band + 1 == layout.bands() && i + 1 == pieces;
      indices.push_back(sheet->pieces.size());
      sheet->pieces.push_back(std::move(piece));
    }
    sheet->bandPieces.push_back(std::move(indices));
  }
  sheet->piecesLeft = sheet->pieces.size();
  latest_[name] = sheet->serial;
  encoded_.erase(name);
  tileAdded_.assign(layout.tiles(), false);
  sheet_ = std::move(sheet);
  return true;
}

void PictureQueue::AddTile(size_t index, std::string label, gauge_host::Picture picture) {
  if (!sheet_ || index >= tileAdded_.size() || tileAdded_[index]) return;
  tileAdded_[index] = true;
  auto job = std::make_unique<Job>();
  job->kind = Job::Kind::kTile;
  job->sheet = sheet_;
  job->index = index;
  job->label = std::move(label);
  job->picture = std::move(picture);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    waiting_.push_back(std::move(job));
  }
  wake_.notify_one();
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
