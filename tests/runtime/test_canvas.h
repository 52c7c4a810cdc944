/* test_canvas.h - surfaces for the drawing tests, with their surroundings
 * watched.
 *
 * Canvas: pixel memory between two runs of canary words; the words beyond
 * the width of each row are canaries too, the picture starts as kBackground.
 * A test draws into canvas.surface and then compares Picture() with what
 * it expects and checks OutsideIntact().
 *
 * GuardedPixels: pixel memory that ends (or starts) exactly at a page the
 * process may not touch, so any store just outside it faults at once.
 */
#ifndef TESTS_RUNTIME_TEST_CANVAS_H
#define TESTS_RUNTIME_TEST_CANVAS_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "gauge/abi/surface.h"
#include "guarded_memory.h"

using Point = std::pair<int64_t, int64_t>;
using PointSet = std::set<Point>;

constexpr uint32_t kCanary = 0xC0FFEE11u;
constexpr uint32_t kBackground = 0x0BADF00Du;
constexpr uint32_t kInk = 0x00ABCDEFu;

class Canvas {
 public:
  Canvas(uint32_t width, uint32_t height, uint32_t pitch);
  Canvas(const Canvas&) = delete;
  Canvas& operator=(const Canvas&) = delete;

  /* Back to the starting state: background picture, canaries around it. */
  void Reset();
  /* The picture's pixels row by row (width x height, no padding). */
  std::vector<uint32_t> Picture() const;
  /* The picture that holds kInk exactly at points and kBackground elsewhere. */
  std::vector<uint32_t> PictureWith(const PointSet& points) const;
  /* Points of the picture that hold colour. */
  PointSet PointsOf(uint32_t colour) const;
  /* Empty when no word outside the picture changed, else where one did. */
  std::string OutsideDamage() const;
  uint32_t Word(size_t index) const { return memory_[kPad + index]; }

  Surface surface{};

 private:
  static constexpr size_t kPad = 64;
  std::vector<uint32_t> memory_;
};

/* Describes how two pictures of the given width differ, "" when equal. */
std::string PictureDifference(const std::vector<uint32_t>& actual, const std::vector<uint32_t>& expected,
                              uint32_t width);

class GuardedPixels {
 public:
  using Guard = GuardedMemory::Guard;
  /* Aborts when the system gives no guarded pages: a test must not pass unguarded. */
  GuardedPixels(size_t words, Guard guard) : memory_(words * sizeof(uint32_t), guard) {
    if (memory_.data() == nullptr) std::abort();
  }
  uint32_t* words() const { return static_cast<uint32_t*>(memory_.data()); }

 private:
  GuardedMemory memory_;
};

/* The drawing of a line as the unclipped routine does it, step by step on
 * 64-bit coordinates; visit(x, y) gets every pixel it would store. */
template <class Visit>
void ReferenceLineWalk(int64_t x1, int64_t y1, int64_t x2, int64_t y2, Visit visit) {
  if (y1 > y2) {
    std::swap(x1, x2);
    std::swap(y1, y2);
  }
  const int64_t dy = y2 - y1;
  int64_t dx = x2 - x1;
  int64_t xstep = 1;
  if (dx < 0) {
    xstep = -1;
    dx = -dx;
  }
  int64_t x = x1, y = y1;
  if (dx > dy) {
    int64_t d = 2 * dy - dx;
    for (int64_t i = 0; i <= dx; ++i) {
      visit(x, y);
      if (d > 0) {
        ++y;
        d -= dx;
      }
      d += dy;
      x += xstep;
    }
  } else {
    int64_t d = 2 * dx - dy;
    for (int64_t i = 0; i <= dy; ++i) {
      visit(x, y);
      if (d > 0) {
        x += xstep;
        d -= dy;
      }
      d += dx;
      ++y;
    }
  }
}

/* The on-picture pixels of a line: by the step-by-step walk when the line
 * is short enough to walk, otherwise from the line's defining property (the
 * minor coordinate at step k has moved by the largest m with
 * m * major < (k + 1) * minor), found by search for each column or row of
 * the picture. */
PointSet ReferenceLinePoints(int64_t x1, int64_t y1, int64_t x2, int64_t y2, uint32_t width, uint32_t height);

#endif
