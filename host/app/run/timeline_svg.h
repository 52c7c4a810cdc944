/* timeline_svg.h - the report's timeline: one small line chart per data tag
 * and vehicle query over the frames of a run, as inline SVG (no script, no
 * file beside it), with the frames of failed expectations and the clicks
 * marked on it.
 *
 * The values come in as the run goes (RunValues' changes) and are kept per
 * chart column, never per frame: a run of up to kMaxColumns frames has one
 * column a frame, a longer one folds frames into kMaxColumns columns, each
 * keeping the smallest and largest value of its frames and the last, so a
 * run of a million frames costs as little as one of six hundred and its
 * charts stay a few kilobytes each.
 *
 *   gauge_app::ValueTimeline timeline(scenario.frames);
 *   for (each change, in order) timeline.Add(change);    // from RunValues
 *   timeline.Click(frame);                                // each click made
 *   timeline.Finish();                                    // after the last frame
 *   html += timeline.Html(failedFrames, anchoredFrames);
 *
 * Owned by the run's recorder, used on its one thread.
 */
#ifndef GAUGE_HOST_APP_TIMELINE_SVG_H
#define GAUGE_HOST_APP_TIMELINE_SVG_H

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/run/run_values.h"

namespace gauge_app {

class ValueTimeline {
 public:
  static constexpr int kMaxColumns = 600;
  /* Runs of at most this many frames draw each frame's value as a dot that
   * links to the frame in the report. */
  static constexpr int kMaxDots = 120;
  /* Charts beyond this many are counted, not drawn. */
  static constexpr size_t kMaxSeries = 64;

  explicit ValueTimeline(int frames);
  void Add(const ValueChange& change);
  void Click(int frame);
  /* Folds the frames still open; later calls change nothing. */
  void Finish();

  /* The charts as HTML: one <svg class="timeline"> per value, data tags
   * first, each in the order first seen. failed: frames with a failed
   * expectation; anchors: frames that have an id="frame-N" on the page. */
  std::string Html(const std::set<int>& failed, const std::set<int>& anchors) const;
  bool empty() const { return series_.empty(); }

 private:
  struct Column {
    bool value = false;   /* some frame of it ended with a number */
    bool gap = false;     /* some frame of it ended with none (or NaN) */
    bool seen = false;    /* min and max hold something */
    double min = 0, max = 0, last = 0;
  };
  struct Series {
    bool vehicle = false;
    std::string name;
    bool integer = false; /* every value it had was an int */
    std::optional<double> current;
    std::vector<Column> columns;
  };
  int ColumnOf(int frame) const;
  /* Ends every frame before frame: their last values go into their columns. */
  void Reach(int frame);
  std::string Chart(const Series& series, const std::set<int>& failed, const std::set<int>& anchors) const;

  int frames_;
  int columns_;
  int reached_ = 0; /* frames up to this one are folded */
  bool finished_ = false;
  std::vector<Series> series_;
  std::map<std::string, size_t> index_; /* "data AB_C" -> series_ */
  size_t dropped_ = 0;                  /* values beyond kMaxSeries */
  std::vector<int> clicks_;             /* per column */
};

}  // namespace gauge_app

#endif
