/* picture_queue.h - the run's pictures encoded as PNG on threads of their own
 * while the run goes on, and handed back to be written as each is done.
 *
 *   PictureQueue queue(PictureQueue::DefaultThreads());
 *   queue.Add("frame-0001.png", panel, 1);            // on the listener's thread
 *   queue.Add("frame-0001-x3.png", panel, 3);
 *   queue.TakeFinished(write);                        // never waits
 *   ...
 *   queue.StartSheet("sheet.png", layout, 3, &font);   // a contact sheet, built as tiles come
 *   queue.AddTile(0, "frame 1", panel);
 *   queue.Finish(write);                              // waits for the rest
 *   if (queue.Encoded("frame-0001.png")) ...
 *
 * gauge-host run (run.cpp) owns one: it adds each saved frame's pictures as
 * they arrive from the worker and passes what is done to its output set, so
 * that PNG bytes are held only between their encoding and the next call, and
 * encoding overlaps the frames still to come. One thread (the caller's) calls
 * every function; write is called on it. The queue owns copies of the
 * pictures until they are encoded; the destructor waits for the threads.
 *
 * The contact sheet, the largest picture by far, would otherwise be made
 * and deflated after the last frame, alone: here each tile is drawn on the
 * queue's threads as its frame comes, and each band of the sheet is
 * deflated, in as many stripes as there are threads, as soon as its tiles
 * are drawn, so that the last frame leaves only its own band to do.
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

#include "app/run/pictures.h"
#include "core/host.h"
#include "formats/font_file.h"
#include "formats/png_write.h"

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

  /* Queues name's picture, enlarged factor times (1: as it is), for the
   * next TakeFinished or Finish to hand to the threads; first puts it
   * before every picture still waiting (the contact sheet, the largest and
   * the last, which the run's end waits for). A name added again replaces
   * the earlier picture if that one is not yet taken. */
  void Add(const std::string& name, std::shared_ptr<const gauge_host::Picture> picture, int factor, bool first = false);
  /* Starts the contact sheet name, of layout's tiles, each enlarged by
   * scale and labelled with font (none when null), drawn by AddTile; when
   * every tile is in, the sheet is handed to write like any picture. False,
   * and nothing started, where the queue cannot build it in parts (no
   * threads, or no striped PNG writer): the caller then adds the whole sheet.
   * A later Add of name replaces it, as for any picture. */
  bool StartSheet(const std::string& name, const SheetLayout& layout, int scale, const gauge_formats::Font* font);
  /* Tile index (from 0) of the started sheet, with its label, handed to the
   * threads as Add's pictures are; an index beyond the layout's, or given
   * before, is ignored. */
  void AddTile(size_t index, std::string label, std::shared_ptr<const gauge_host::Picture> picture);
  /* Hands the pictures added since the last call to the threads, all at
   * once (one wake-up for a frame's pictures rather than one each, which
   * would let each woken thread take the caller's core from it), then calls
   * write for each picture encoded since the last call, in any order. */
  void TakeFinished(const Write& write);
  /* Waits for every queued picture, then as TakeFinished. */
  void Finish(const Write& write);
  /* Whether name was encoded and handed to write (a picture that cannot be
   * encoded is never handed over). */
  bool Encoded(const std::string& name) const { return encoded_.count(name) != 0; }

 private:
  /* A contact sheet being built; its jobs share it. */
  struct Sheet {
    std::string name;
    uint64_t serial = 0;
    SheetLayout layout;
    int scale = 1;
    bool labelled = false;
    gauge_formats::Font font;
    /* Each band's rows alone, made blank by the first of its tiles' jobs
     * (not on the caller's thread) and given back to spare once deflated,
     * so that a few bands' worth of memory serves the whole sheet. */
    std::vector<gauge_host::Picture> bands;
    std::unique_ptr<std::once_flag[]> bandBlank;
    std::vector<uint32_t> background;            /* the row above each band but the first */
    std::vector<size_t> tilesLeft;               /* by band; under mutex_ */
    std::vector<std::vector<size_t>> bandPieces; /* by band: its stripes' indices in pieces */
    std::vector<gauge_formats::PngStripe> pieces; /* each written by one job only */
    std::vector<size_t> pieceBand;               /* by piece */
    std::vector<size_t> piecesLeftInBand;        /* under mutex_ */
    std::vector<gauge_host::Picture> spare;      /* under mutex_ */
    size_t piecesLeft = 0;                       /* under mutex_ */
    bool failed = false;                         /* under mutex_ */
  };
  struct Job {
    enum class Kind { kPicture, kTile, kStripe };
    Kind kind = Kind::kPicture;
    std::string name;
    std::shared_ptr<const gauge_host::Picture> picture; /* shared with the run and the frame's other jobs */
    int factor = 1;
    uint64_t serial = 0; /* which Add made it: a later Add of the name outdates it */
    bool ok = false;
    std::vector<uint8_t> png;
    std::shared_ptr<Sheet> sheet; /* kTile, kStripe */
    size_t index = 0;             /* kTile: the tile; kStripe: the piece */
    std::string label;            /* kTile */
  };
  void Work();
  static void Encode(Job* job);
  /* Runs a tile's or a stripe's job; called and returns with mutex_ held. */
  void BuildSheet(std::unique_ptr<Job> job, std::unique_lock<std::mutex>* lock);
  void Hand(std::vector<std::unique_ptr<Job>>* done, const Write& write);
  void Submit();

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
  std::vector<std::unique_ptr<Job>> staged_, stagedFirst_; /* added, not yet submitted; the caller's thread only */
  std::shared_ptr<Sheet> sheet_;   /* the started sheet; the caller's thread only */
  std::vector<bool> tileAdded_;    /* by tile of sheet_ */
};

}  // namespace gauge_app

#endif
