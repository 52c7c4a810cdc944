/* timeline_svg.cpp - the report's charts of the run's values (see timeline_svg.h). */
#include "app/run/timeline_svg.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "app/run/report.h"

namespace gauge_app {
namespace {

/* The plot inside each chart, in SVG pixels: labels to the left, click marks below. */
constexpr double kLeft = 64, kTop = 6, kWidth = ValueTimeline::kMaxColumns, kHeight = 56;
// The width leaves 8 pixels right of the plot and the height 20 below it, for the click marks and
// the frame labels: 6 + 56 + 20 makes 82 pixels high.
constexpr int kChartWidth = int(kLeft + kWidth + 8), kChartHeight = int(kTop + kHeight + 20);

// The class names here are the ones Chart writes into its elements; renaming one means changing
// both. Html emits this once, ahead of the charts.
constexpr const char* kStyle =
    "<style>\n"
    "svg.timeline { display: block; background: #fff; border: 1px solid #d8d8d0; margin: 2px 0 8px; }\n"
    "svg.timeline .plot { fill: #f6f6f2; }\n"
    "svg.timeline .line { fill: none; stroke: #2456a8; stroke-width: 1.5; }\n"
    "svg.timeline .range { fill: none; stroke: #2456a8; stroke-width: 1; opacity: .5; }\n"
    "svg.timeline circle { fill: #2456a8; }\n"
    "svg.timeline .failed { stroke: #c01818; stroke-width: 2; }\n"
    "svg.timeline .click { fill: #d08000; }\n"
    "svg.timeline text { font: 10px sans-serif; fill: #505050; }\n"
    "figure.chart { display: block; margin: 0; } figure.chart figcaption { font-family: monospace; }\n"
    "</style>\n";

// One decimal is enough for pixel coordinates and keeps long paths short. Meant for coordinates
// only; values go through ValueText or AxisText.
std::string Number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

// The cast relies on a finite value. Callers pass only column minima, maxima and last values, and
// those are recorded from finite numbers alone.
std::string ValueText(double value, bool integer) {
  return integer ? std::to_string(int64_t(value)) : RealTextShortest(value);
}

/* The same short enough for the axis ("-0.4", not "-0.4000000059604645"); the caption has it in full. */
std::string AxisText(double value, bool integer) {
  if (integer) return ValueText(value, true);
  char text[32];
  std::snprintf(text, sizeof text, "%.5g", value);
  return text;
}

}  // namespace

// At least one frame and so at least one column, which keeps the divisions in ColumnOf and Chart
// away from zero. There are never more columns than frames, so no column is without a frame.
ValueTimeline::ValueTimeline(int frames)
    : frames_(std::max(frames, 1)), columns_(std::min(std::max(frames, 1), kMaxColumns)), clicks_(size_t(columns_), 0) {}

// Spreads the frames evenly over the columns. With 10 frames in 4 columns, frames 1-3 go to column
// 0, 4-5 to 1, 6-8 to 2 and 9-10 to 3. The product is taken in 64 bits so that a long run cannot
// overflow it.
int ValueTimeline::ColumnOf(int frame) const {
  const int clamped = std::clamp(frame, 1, frames_);
  return int(int64_t(clamped - 1) * columns_ / frames_);
}

// Closes every frame before the given one: each series' current value is written down as that
// frame's final value. A column shared by several frames keeps the last one's value in last. No
// value, or one that is not finite, marks a gap, so a column can hold both a value and a gap.
// Frames already closed are not revisited, hence changes must arrive in frame order.
void ValueTimeline::Reach(int frame) {
  const int last = std::min(frame - 1, frames_);
  for (int f = reached_ + 1; f <= last; ++f) {
    const int column = ColumnOf(f);
    for (Series& series : series_) {
      Column& c = series.columns[size_t(column)];
      if (series.current && std::isfinite(*series.current)) {
        const double v = *series.current;
        c.min = c.seen ? std::min(c.min, v) : v;
        c.max = c.seen ? std::max(c.max, v) : v;
        c.seen = c.value = true;
        c.last = v;
      } else {
        c.gap = true;
      }
    }
  }
  reached_ = std::max(reached_, last);
}

// Earlier frames are closed first, while current still holds the old value; only then does the
// change take effect. The change's own frame stays open, so a later change in the same frame
// replaces its final value.
void ValueTimeline::Add(const ValueChange& change) {
  if (finished_) return;
  Reach(change.frame);
  // The prefix keeps a data tag and a vehicle value of the same name apart.
  const std::string key = (change.vehicle ? "vehicle " : "data ") + change.name;
  auto found = index_.find(key);
  if (found == index_.end()) {
    if (series_.size() >= kMaxSeries) {
      ++dropped_;
      // Remembering the refused name with this marker counts it in dropped_ once, however often it
      // changes later.
      index_[key] = size_t(-1);
      return;
    }
    Series series;
    series.vehicle = change.vehicle;
    series.name = change.name;
    series.integer = true;
    series.columns.resize(size_t(columns_));
    /* Frames already past had no value of it. */
    for (int f = 1; f <= reached_; ++f) series.columns[size_t(ColumnOf(f))].gap = true;
    // The index is taken before the push, so it is the new series' position.
    found = index_.emplace(key, series_.size()).first;
    series_.push_back(std::move(series));
  }
  if (found->second == size_t(-1)) return;
  Series& series = series_[found->second];
  /* An int tag given a real once is charted as real. */
  if (change.value) series.integer = series.integer && change.integer;
  series.current = change.value;
  /* A value that lasts less than its frame still widens its column's range. */
  if (change.frame >= 1 && change.frame <= frames_ && change.value && std::isfinite(*change.value)) {
    // Only the range grows here; value and last wait for Reach. A tag going 3, 7, 3 within one
    // frame gets a bar from 3 to 7 and a line point at 3. One set and cleared within its frame
    // gets no line point from that frame.
    Column& c = series.columns[size_t(ColumnOf(change.frame))];
    c.min = c.seen ? std::min(c.min, *change.value) : *change.value;
    c.max = c.seen ? std::max(c.max, *change.value) : *change.value;
    c.seen = true;
  }
}

void ValueTimeline::Click(int frame) {
  if (!finished_ && frame >= 1 && frame <= frames_) ++clicks_[size_t(ColumnOf(frame))];
}

// Closes the last frame, which no later change would do. Call it before Html, which does not do so
// itself; afterwards Add and Click are ignored.
void ValueTimeline::Finish() {
  if (finished_) return;
  Reach(frames_ + 1);
  finished_ = true;
}

std::string ValueTimeline::Chart(const Series& series, const std::set<int>& failed, const std::set<int>& anchors) const {
  double lo = 0, hi = 0;
  bool any = false;
  for (const Column& c : series.columns)
    if (c.seen) {
      lo = any ? std::min(lo, c.min) : c.min;
      hi = any ? std::max(hi, c.max) : c.max;
      any = true;
    }
  // The middle of the column, so a short run still fills the plot's width.
  const auto x = [this](int column) { return kLeft + (column + 0.5) * kWidth / columns_; };
  /* Halved first, so that the span of the largest doubles does not overflow. */
  const auto y = [&](double v) {
    // SVG's y grows downwards, hence the 1 minus. With lo 0 and hi 10, 2.5 lands at 6 + 56 * 0.75
    // = 48. A constant series has no span to divide by and runs at mid-height.
    return hi > lo ? kTop + kHeight * (1 - (v / 2 - lo / 2) / (hi / 2 - lo / 2)) : kTop + kHeight / 2;
  };
  // The inverse of ColumnOf, rounding up: with 10 frames in 4 columns, column 1 gives (10 + 3) / 4
  // + 1 = 4. It must change together with ColumnOf.
  const auto firstFrame = [this](int column) { return int((int64_t(column) * frames_ + columns_ - 1) / columns_) + 1; };
  const auto lastFrame = [&](int column) { return column + 1 < columns_ ? firstFrame(column + 1) - 1 : frames_; };
  /* The frame a mark in this column links to: the first of its frames the page has. */
  const auto anchorIn = [&](int column) {
    auto at = anchors.lower_bound(firstFrame(column));
    // 0 stands for no such frame, and link then returns the mark without an anchor.
    return at != anchors.end() && *at <= lastFrame(column) ? *at : 0;
  };
  const auto link = [](int frame, const std::string& inner) {
    return frame > 0 ? "<a href=\"#frame-" + std::to_string(frame) + "\">" + inner + "</a>" : inner;
  };
  const auto frames = [&](int column) {
    const int first = firstFrame(column), last = lastFrame(column);
    return first == last ? "frame " + std::to_string(first) : "frames " + std::to_string(first) + "-" + std::to_string(last);
  };

  const std::string label = std::string(series.vehicle ? "vehicle " : "data ") + series.name;
  std::string svg = "<figure class=\"chart\"><figcaption>" + EscapeHtml(label) + " (" +
                    (series.integer ? "int" : "real") + ")";
  if (any) svg += EscapeHtml(": " + ValueText(lo, series.integer) + " to " + ValueText(hi, series.integer));
  svg += "</figcaption>\n<svg class=\"timeline\" data-series=\"" + EscapeHtml(label) + "\" width=\"" +
         std::to_string(kChartWidth) + "\" height=\"" + std::to_string(kChartHeight) + "\" viewBox=\"0 0 " +
         std::to_string(kChartWidth) + " " + std::to_string(kChartHeight) + "\" role=\"img\" aria-label=\"" +
         EscapeHtml(label) + " over the frames\">";
  svg += "<rect class=\"plot\" x=\"" + Number(kLeft) + "\" y=\"" + Number(kTop) + "\" width=\"" + Number(kWidth) +
         "\" height=\"" + Number(kHeight) + "\"/>";
  if (any) {
    svg += "<text x=\"" + Number(kLeft - 4) + "\" y=\"" + Number(kTop + 8) + "\" text-anchor=\"end\">" +
           EscapeHtml(AxisText(hi, series.integer)) + "</text>";
    // A constant series gets one label, as the lower would repeat the upper.
    if (hi > lo)
      svg += "<text x=\"" + Number(kLeft - 4) + "\" y=\"" + Number(kTop + kHeight) + "\" text-anchor=\"end\">" +
             EscapeHtml(AxisText(lo, series.integer)) + "</text>";
  }
  svg += "<text x=\"" + Number(kLeft) + "\" y=\"" + Number(kTop + kHeight + 17) + "\">frame 1</text>";
  svg += "<text x=\"" + Number(kLeft + kWidth) + "\" y=\"" + Number(kTop + kHeight + 17) +
         "\" text-anchor=\"end\">frame " + std::to_string(frames_) + "</text>";

  /* The line through each column's last value; a column where the value
   * stopped begins a new piece, and points between equal neighbours go. */
  std::string line, range;
  for (int c = 0; c < columns_;) {
    if (!series.columns[size_t(c)].value) {
      ++c;
      continue;
    }
    int end = c;
    // A gap on either side ends the piece, so a column that has both a value and a gap stands
    // alone as a point.
    while (end + 1 < columns_ && series.columns[size_t(end + 1)].value && !series.columns[size_t(end + 1)].gap &&
           !series.columns[size_t(end)].gap)
      ++end;
    for (int i = c; i <= end; ++i) {
      const double here = y(series.columns[size_t(i)].last);
      // The tests for the ends come first and keep the neighbour lookups inside the piece. For 5 5
      // 5 5 9 the first, fourth and fifth points remain.
      const bool keep = i == c || i == end || here != y(series.columns[size_t(i - 1)].last) ||
                        here != y(series.columns[size_t(i + 1)].last);
      if (keep) line += (i == c ? "M" : "L") + Number(x(i)) + " " + Number(here);
    }
    if (c == end) line += "h0.1"; /* a lone point still shows */
    c = end + 1;
  }
  for (int c = 0; c < columns_; ++c) {
    const Column& column = series.columns[size_t(c)];
    if (column.seen && y(column.max) != y(column.min))
      range += "M" + Number(x(c)) + " " + Number(y(column.max)) + "V" + Number(y(column.min));
  }
  // Later elements paint over earlier ones, so the line lies on top of the range bars.
  if (!range.empty()) svg += "<path class=\"range\" d=\"" + range + "\"/>";
  if (!line.empty()) svg += "<path class=\"line\" d=\"" + line + "\"/>";
  if (frames_ <= kMaxDots)
    for (int c = 0; c < columns_; ++c) {
      const Column& column = series.columns[size_t(c)];
      if (!column.value) continue;
      svg += link(anchorIn(c), "<circle cx=\"" + Number(x(c)) + "\" cy=\"" + Number(y(column.last)) +
                                   "\" r=\"2.5\"><title>" + frames(c) + ": " +
                                   EscapeHtml(ValueText(column.last, series.integer)) + "</title></circle>");
    }
  std::set<int> failedColumns;
  // Frames outside the run are dropped here, since ColumnOf would clamp them into the first or
  // last column. The set draws one line for a column with several failed frames.
  for (int frame : failed)
    if (frame >= 1 && frame <= frames_) failedColumns.insert(ColumnOf(frame));
  for (int c : failedColumns)
    svg += link(anchorIn(c), "<line class=\"failed\" x1=\"" + Number(x(c)) + "\" y1=\"" + Number(kTop) + "\" x2=\"" +
                                 Number(x(c)) + "\" y2=\"" + Number(kTop + kHeight) + "\"><title>" + frames(c) +
                                 ": an expectation failed</title></line>");
  for (int c = 0; c < columns_; ++c)
    if (clicks_[size_t(c)] > 0)
      svg += link(anchorIn(c), "<path class=\"click\" d=\"M" + Number(x(c)) + " " + Number(kTop + kHeight + 1) +
                                   "l-3 6h6z\"><title>" + frames(c) + ": " + std::to_string(clicks_[size_t(c)]) +
                                   (clicks_[size_t(c)] == 1 ? " click" : " clicks") + "</title></path>");
  return svg + "</svg></figure>\n";
}

std::string ValueTimeline::Html(const std::set<int>& failed, const std::set<int>& anchors) const {
  std::string html = kStyle;
  html += "<p class=\"quiet\">Each data tag and vehicle value at the end of each frame";
  if (columns_ < frames_)
    html += " (" + std::to_string(frames_) + " frames in " + std::to_string(columns_) +
            " columns: each column's bar spans its frames' smallest to largest value, the line joins their last)";
  else
    html += " (a thin bar: the value changed within its frame)";
  html += "; red lines: frames with a failed expectation; orange marks: clicks. A mark";
  if (frames_ <= kMaxDots) html += " or a dot";
  html += " links to its frame below.</p>\n";
  for (const Series& series : series_)
    if (!series.vehicle) html += Chart(series, failed, anchors);
  // A second pass puts vehicle values after all data tags; within each group they keep the order
  // in which they first appeared.
  for (const Series& series : series_)
    if (series.vehicle) html += Chart(series, failed, anchors);
  if (dropped_ > 0)
    html += "<p class=\"quiet\">" + EscapeHtml("... and " + std::to_string(dropped_) + " more values not charted") + "</p>\n";
  return html;
}

}  // namespace gauge_app
