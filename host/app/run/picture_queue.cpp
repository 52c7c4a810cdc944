/* picture_queue.cpp - encoding a run's pictures beside it (see picture_queue.h). */
#include "app/run/picture_queue.h"

#include <algorithm>

#include "app/run/pictures.h"

namespace gauge_app {

// Encodes pictures to PNG on worker threads and assembles a contact sheet from tiles. Jobs are
// staged without a lock, moved to waiting_ by Submit, taken by Work, and left in done_ for
// TakeFinished or Finish to hand to the writer. mutex_ guards waiting_, done_ and busy_; the
// staging lists, latest_ and encoded_ have no lock, so the adding and collecting calls belong on
// one thread.
unsigned PictureQueue::DefaultThreads() {
  /* The demo's pictures keep four threads busy; more would compete with the
   * worker and the listener, which set the run's pace. */
  const unsigned cores = std::thread::hardware_concurrency();
  // An unknown core count is reported as 0 and gives one thread, so cores - 1 cannot wrap; 4 cores
  // give 3 threads, 8 give 4.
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

// Jobs still waiting are dropped, because Work tests stopping_ before taking one; a job already in
// hand is completed before join returns.
PictureQueue::~PictureQueue() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void PictureQueue::Encode(Job* job) {
  const gauge_host::Picture& picture = *job->picture;
  if (job->factor > 1) {
    /* Kept by the thread: a fresh enlargement each time would be faulted in anew. */
    thread_local gauge_host::Picture scaled;
    ScaleTo(picture, job->factor, &scaled);
    job->ok = EncodePng(scaled, &job->png);
  } else {
    job->ok = EncodePng(picture, &job->png);
  }
  job->picture.reset(); /* its pixels are no longer needed here */
}

void PictureQueue::Work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
    if (stopping_) return;
    std::unique_ptr<Job> job = std::move(waiting_.front());
    waiting_.pop_front();
    // Raised under the same lock as the pop, so Finish cannot see an empty queue and no busy
    // worker while this job is in hand.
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

// Entered and left with the lock held, but released around drawing, deflating and joining. The
// last tile of a band queues that band's stripes, and the last stripe of the sheet joins them all
// into one finished job.
void PictureQueue::BuildSheet(std::unique_ptr<Job> job, std::unique_lock<std::mutex>* lock) {
  Sheet& sheet = *job->sheet;
  const SheetLayout& layout = sheet.layout;
  if (job->kind == Job::Kind::kTile) {
    const size_t band = layout.BandOf(job->index);
    lock->unlock();
    // The first tile to reach a band blanks it while others for that band wait here, so nobody
    // draws on rows that are not ready. Taking mutex_ inside is possible only because it was
    // released just above.
    std::call_once(sheet.bandBlank[band], [&] {
      gauge_host::Picture rows;
      {
        std::lock_guard<std::mutex> spareLock(mutex_);
        if (!sheet.spare.empty()) {
          rows = std::move(sheet.spare.back());
          sheet.spare.pop_back();
        }
      }
      layout.BlankBand(band, &rows);
      sheet.bands[band] = std::move(rows);
    });
    /* No other tile's cell overlaps this one, and no stripe reads it before its band's last tile is in. */
    layout.Draw(&sheet.bands[band], layout.BandTop(band), job->index, job->label, *job->picture, sheet.scale,
                sheet.labelled ? &sheet.font : nullptr);
    job->picture.reset();
    lock->lock();
    // Stripes are queued only when every tile of the band is drawn, so a tile that is never added
    // keeps the sheet from being finished.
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
  const size_t band = sheet.pieceBand[job->index];
  lock->unlock();
  const gauge_host::Picture& rows = sheet.bands[band];
  const uint32_t inBand = piece.firstRow - layout.BandTop(band);
  const uint32_t* first = rows.pixels.data() + size_t(inBand) * rows.width;
  // PNG filters a row against the one above it. A band's first row uses the background row instead
  // of the previous band's pixels, so bands can be deflated in any order and their memory reused.
  const uint32_t* above = piece.firstRow == 0 ? nullptr : inBand == 0 ? sheet.background.data() : first - rows.width;
  const bool ok =
      gauge_formats::DeflatePngStripe(first, above, rows.width, piece.firstRow, piece.rows, piece.last, &piece);
  lock->lock();
  sheet.failed = sheet.failed || !ok;
  // The band's last stripe gives its pixels back, for a later band to be blanked into.
  if (--sheet.piecesLeftInBand[band] == 0) sheet.spare.push_back(std::move(sheet.bands[band]));
  if (--sheet.piecesLeft != 0) return;
  /* The last stripe: every other one is written and none is being written. */
  const bool failed = sheet.failed;
  lock->unlock();
  auto made = std::make_unique<Job>();
  made->name = sheet.name;
  made->serial = sheet.serial;
  made->ok = !failed && gauge_formats::JoinPngStripes(layout.width(), layout.height(), sheet.pieces, &made->png);
  sheet.pieces.clear();
  lock->lock();
  sheet.spare.clear();
  done_.push_back(std::move(made));
}

// On false nothing has changed, and the caller has to make the sheet another way.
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
  sheet->bands.resize(layout.bands());
  sheet->bandBlank.reset(new std::once_flag[layout.bands()]);
  sheet->background = layout.BackgroundRow();
  /* Each band in as many stripes as there are threads, so that the last
   * band, which the run's end waits for, is deflated by all of them. */
  const uint32_t stripes = uint32_t(threads_.size());
  for (size_t band = 0; band < layout.bands(); ++band) {
    sheet->tilesLeft.push_back(layout.TilesInBand(band));
    const uint32_t top = layout.BandTop(band), rows = layout.BandRows(band);
    // No more stripes than rows, so none is empty.
    const uint32_t pieces = std::min(stripes, rows);
    std::vector<size_t> indices;
    sheet->piecesLeftInBand.push_back(pieces);
    for (uint32_t i = 0; i < pieces; ++i) {
      gauge_formats::PngStripe piece;
      // Computing both ends from the same formula leaves no gap or overlap: 100 rows in 3 pieces
      // start at 0, 33 and 66 and hold 33, 33 and 34 rows.
      piece.firstRow = top + rows * i / pieces;
      piece.rows = top + rows * (i + 1) / pieces - piece.firstRow;
      piece.last = band + 1 == layout.bands() && i + 1 == pieces;
      indices.push_back(sheet->pieces.size());
      sheet->pieces.push_back(std::move(piece));
      sheet->pieceBand.push_back(band);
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

void PictureQueue::AddTile(size_t index, std::string label, std::shared_ptr<const gauge_host::Picture> picture) {
  // A repeated index must not pass: it would count down tilesLeft twice and release the band's
  // stripes too early.
  if (!sheet_ || index >= tileAdded_.size() || tileAdded_[index]) return;
  tileAdded_[index] = true;
  auto job = std::make_unique<Job>();
  job->kind = Job::Kind::kTile;
  job->sheet = sheet_;
  job->index = index;
  job->label = std::move(label);
  job->picture = std::move(picture);
  staged_.push_back(std::move(job));
}

void PictureQueue::Add(const std::string& name, std::shared_ptr<const gauge_host::Picture> picture, int factor,
                       bool first) {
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
  if (first) stagedFirst_.push_back(std::move(job));
  else staged_.push_back(std::move(job));
}

void PictureQueue::Submit() {
  if (staged_.empty() && stagedFirst_.empty()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Walked backwards because each push_front goes ahead of the last: staged A, B is pushed as B,
    // then A, and runs as A, B.
    for (auto it = stagedFirst_.rbegin(); it != stagedFirst_.rend(); ++it) waiting_.push_front(std::move(*it));
    for (std::unique_ptr<Job>& job : staged_) waiting_.push_back(std::move(job));
  }
  staged_.clear();
  stagedFirst_.clear();
  wake_.notify_all();
}

void PictureQueue::Hand(std::vector<std::unique_ptr<Job>>* done, const Write& write) {
  for (std::unique_ptr<Job>& job : *done) {
    // A name added twice, with serials 1 and 2, has 2 as its latest, so result 1 is dropped
    // whichever finishes first. A failed encoding is dropped too and its name stays out of
    // encoded_.
    if (latest_[job->name] != job->serial || !job->ok) continue;
    write(job->name, job->png);
    encoded_.insert(job->name);
  }
  done->clear();
}

void PictureQueue::TakeFinished(const Write& write) {
  Submit();
  std::vector<std::unique_ptr<Job>> done;
  if (threads_.empty()) {
    done.swap(done_);
  } else {
    std::lock_guard<std::mutex> lock(mutex_);
    // Swapped out so that the writer runs without the lock and does not hold up the workers.
    done.swap(done_);
  }
  Hand(&done, write);
}

void PictureQueue::Finish(const Write& write) {
  Submit();
  std::vector<std::unique_ptr<Job>> done;
  if (!threads_.empty()) {
    std::unique_lock<std::mutex> lock(mutex_);
    // A band's stripes enter waiting_ before the worker that drew its last tile lowers busy_, so
    // this cannot come true halfway through a sheet.
    finished_.wait(lock, [this] { return waiting_.empty() && busy_ == 0; });
    done.swap(done_);
  } else {
    done.swap(done_);
  }
  Hand(&done, write);
}

}  // namespace gauge_app
