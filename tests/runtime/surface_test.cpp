/* surface_test.cpp - the drawing routines on coordinates inside the picture:
 * exact pixel lists, counts, what stays untouched, colour packing. */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <iterator>
#include <ostream>

#include "gauge/surface.h"
#include "test_canvas.h"

namespace {

struct LineCase {
  int32_t x1, y1, x2, y2;
  PointSet expected;
};

// GoogleTest finds this overload by argument-dependent lookup and names a failing case by its end
// points, without the whole pixel list.
void PrintTo(const LineCase& c, std::ostream* out) {
  *out << c.x1 << "," << c.y1 << " to " << c.x2 << "," << c.y2;
}

class DrawLineExact : public testing::TestWithParam<LineCase> {};

// The pitch of 19 leaves three words after each 16-pixel row, so a store that runs past a row's
// end lands where OutsideDamage looks instead of in the next row.
TEST_P(DrawLineExact, StoresExactlyTheListedPixels) {
  const LineCase& c = GetParam();
  Canvas canvas(16, 12, 19);
  DrawLine(&canvas.surface, c.x1, c.y1, c.x2, c.y2, kInk);
  EXPECT_EQ(canvas.PointsOf(kInk), c.expected);
  EXPECT_EQ(PictureDifference(canvas.Picture(), canvas.PictureWith(c.expected), 16), "");
  EXPECT_EQ(canvas.OutsideDamage(), "");
}

// Gives count points starting at (x0, y0), each one step (sx, sy) from the last; both ends are
// included, so a line from x = 2 to x = 14 needs a count of 13.
PointSet Range(int64_t x0, int64_t y0, int64_t sx, int64_t sy, int count) {
  PointSet points;
  for (int i = 0; i < count; ++i) points.insert({x0 + sx * i, y0 + sy * i});
  return points;
}

// At step k the minor offset is ceil((k+1)*3/10) - 1: k = 2 gives ceil(0.9) - 1 = 0, k = 3 gives
// ceil(1.2) - 1 = 1, k = 9 still gives 2 and k = 10 gives 3.
const PointSet kShallow = {{0, 0}, {1, 0}, {2, 0}, {3, 1}, {4, 1}, {5, 1}, {6, 2}, {7, 2}, {8, 2}, {9, 2}, {10, 3}};
// The same steps as kShallow with x replaced by 10 - x.
const PointSet kShallowLeft = {{10, 0}, {9, 0}, {8, 0}, {7, 1}, {6, 1}, {5, 1},
                               {4, 2},  {3, 2}, {2, 2}, {1, 2}, {0, 3}};

// With dx = 1 and dy = 10 the offset ceil((k+1)/10) - 1 stays 0 up to k = 9 and becomes 1 only at
// k = 10, so the sideways step falls on the very last pixel.
PointSet SteepWithLateStep() {
  PointSet points = Range(3, 0, 0, 1, 10);
  points.insert({4, 10});
  return points;
}

// Several lines are listed in both directions with one expected set: swapping the end points must
// not change which pixels are stored.
INSTANTIATE_TEST_SUITE_P(
    Lines, DrawLineExact,
    testing::Values(LineCase{0, 0, 10, 3, kShallow}, LineCase{10, 3, 0, 0, kShallow},
                    LineCase{10, 0, 0, 3, kShallowLeft}, LineCase{0, 3, 10, 0, kShallowLeft},
                    LineCase{3, 0, 4, 10, SteepWithLateStep()}, LineCase{4, 10, 3, 0, SteepWithLateStep()},
                    LineCase{0, 0, 5, 5, Range(0, 0, 1, 1, 6)}, LineCase{5, 5, 0, 0, Range(0, 0, 1, 1, 6)},
                    LineCase{9, 2, 4, 7, Range(9, 2, -1, 1, 6)}, LineCase{7, 7, 7, 7, {{7, 7}}},
                    LineCase{2, 4, 14, 4, Range(2, 4, 1, 0, 13)}, LineCase{14, 4, 2, 4, Range(2, 4, 1, 0, 13)},
                    LineCase{6, 11, 6, 0, Range(6, 0, 0, 1, 12)}, LineCase{0, 0, 15, 11, [] {
                      /* 15 x 11: shallow, the minor offset at step k is ceil((k+1)*11/15) - 1 */
                      PointSet p;
                      // Adding 14 before dividing by 15 rounds up in integers: k = 0 gives 25 / 15
                      // - 1 = 0, k = 1 gives 36 / 15 - 1 = 1, and k = 15 gives 190 / 15 - 1 = 11,
                      // the end point.
                      for (int k = 0; k <= 15; ++k) p.insert({k, ((k + 1) * 11 + 14) / 15 - 1});
                      return p;
                    }()}));

TEST(DrawRect, OutlinesBothCornerColumnsAndRows) {
  // The four ways to name one rectangle by opposite corners; all must give the same outline.
  const int corners[][4] = {{2, 3, 6, 8}, {6, 8, 2, 3}, {6, 3, 2, 8}, {2, 8, 6, 3}};
  for (const auto& c : corners) {
    Canvas canvas(12, 12, 12);
    DrawRect(&canvas.surface, c[0], c[1], c[2], c[3], kInk);
    PointSet expected;
    // The two loops add 10 and 12 points, and the set keeps the four shared corners once, which
    // leaves 18 pixels.
    for (int x = 2; x <= 6; ++x) expected.insert({{x, 3}, {x, 8}});
    for (int y = 3; y <= 8; ++y) expected.insert({{2, y}, {6, y}});
    EXPECT_EQ(canvas.PointsOf(kInk), expected) << c[0] << "," << c[1] << " " << c[2] << "," << c[3];
    EXPECT_EQ(canvas.OutsideDamage(), "");
  }
}

// Both corners belong to the outline, so x from 3 to 9 stores seven pixels and equal corners store
// one.
TEST(DrawRect, DegenerateRectIsALineOrADot) {
  Canvas canvas(12, 12, 12);
  DrawRect(&canvas.surface, 3, 5, 9, 5, kInk);
  EXPECT_EQ(canvas.PointsOf(kInk), Range(3, 5, 1, 0, 7));
  canvas.Reset();
  DrawRect(&canvas.surface, 4, 4, 4, 4, kInk);
  EXPECT_EQ(canvas.PointsOf(kInk), (PointSet{{4, 4}}));
}

struct FillCase {
  int32_t x1, y1, x2, y2;
  size_t stored;
};

// The right and lower bounds are excluded: {2, 3, 6, 8} stores 4 * 5 = 20 pixels. Reversed corners
// are an empty extent here, whereas DrawRect accepts them in any order.
TEST(FillRect, IsHalfOpenAndStoresNothingForAnEmptyExtent) {
  const FillCase cases[] = {{2, 3, 6, 8, 20}, {0, 0, 12, 10, 120}, {5, 5, 6, 6, 1}, {5, 5, 5, 9, 0},
                            {5, 5, 9, 5, 0},  {6, 3, 2, 8, 0},     {2, 8, 6, 3, 0}, {6, 8, 2, 3, 0}};
  for (const FillCase& c : cases) {
    Canvas canvas(12, 10, 14);
    FillRect(&canvas.surface, c.x1, c.y1, c.x2, c.y2, kInk);
    PointSet expected;
    for (int y = c.y1; y < c.y2; ++y)
      for (int x = c.x1; x < c.x2; ++x) expected.insert({x, y});
    // Checks the hand-written count against the loop above, so a mistake in the table cannot pass
    // unnoticed.
    EXPECT_EQ(expected.size(), c.stored);
    EXPECT_EQ(canvas.PointsOf(kInk), expected) << c.x1 << "," << c.y1 << " " << c.x2 << "," << c.y2;
    EXPECT_EQ(canvas.OutsideDamage(), "");
  }
}

TEST(DrawDot, StoresOnlyInsideThePicture) {
  // On a 10 by 7 picture (9, 6) is the last pixel, while x = 10 and y = 7 are the first
  // coordinates off it; the 32-bit extremes must be refused as well.
  struct {
    int32_t x, y;
    bool stored;
  } const cases[] = {{0, 0, true},   {9, 6, true},    {10, 0, false},      {0, 7, false},     {-1, 0, false},
                     {0, -1, false}, {10, 7, false},  {INT_MIN, 0, false}, {0, INT_MAX, false},
                     {INT_MAX, INT_MAX, false}};
  for (const auto& c : cases) {
    Canvas canvas(10, 7, 13);
    DrawDot(&canvas.surface, c.x, c.y, kInk);
    const PointSet expected = c.stored ? PointSet{{c.x, c.y}} : PointSet{};
    EXPECT_EQ(canvas.PointsOf(kInk), expected) << c.x << "," << c.y;
    EXPECT_EQ(canvas.OutsideDamage(), "") << c.x << "," << c.y;
  }
  Canvas canvas(10, 7, 13);
  DrawDot(&canvas.surface, 0, 0, kInk);
  // Ties pixel (0, 0) to the first word of the pixel memory, independently of how PointsOf maps
  // words to coordinates.
  EXPECT_EQ(canvas.Word(0), kInk);
}

struct CircleCase {
  int32_t cx, cy, radius;
  PointSet expected;
};

// Moves a point list written around the origin to the centre (cx, cy).
PointSet Offset(int64_t cx, int64_t cy, std::initializer_list<Point> relative) {
  PointSet points;
  for (const auto& [x, y] : relative) points.insert({cx + x, cy + y});
  return points;
}

TEST(DrawCircle, SpecifiedCircles) {
  // A radius of zero or less draws nothing, not even the centre. The last circle has its centre
  // one column left of the picture, so just the points with a relative x of 1 to 3 appear: (3, -1)
  // becomes (2, 4).
  const CircleCase cases[] = {
      {6, 6, 0, {}},
      {6, 6, -3, {}},
      {6, 6, INT_MIN, {}},
      {6, 6, 1, Offset(6, 6, {{1, 0}, {-1, 0}, {0, 1}, {0, -1}})},
      {6, 6, 2, Offset(6, 6, {{2, 0}, {-2, 0}, {0, 2}, {0, -2}, {1, 2}, {-1, 2}, {1, -2}, {-1, -2},
                              {2, 1}, {-2, 1}, {2, -1}, {-2, -1}})},
      {-1, 5, 3, {{0, 2}, {0, 8}, {1, 3}, {1, 7}, {2, 4}, {2, 5}, {2, 6}}},
  };
  for (const CircleCase& c : cases) {
    Canvas canvas(13, 13, 15);
    DrawCircle(&canvas.surface, c.cx, c.cy, c.radius, kInk);
    EXPECT_EQ(canvas.PointsOf(kInk), c.expected) << c.cx << "," << c.cy << " r" << c.radius;
    EXPECT_EQ(canvas.OutsideDamage(), "");
  }
}

TEST(PlotCirclePoints, StoresTheEightSymmetricPointsOnThePicture) {
  Canvas canvas(20, 20, 20);
  PlotCirclePoints(&canvas.surface, 10, 9, 3, 1, kInk);
  EXPECT_EQ(canvas.PointsOf(kInk), Offset(10, 9, {{3, 1}, {-3, 1}, {3, -1}, {-3, -1},
                                                  {1, 3}, {-1, 3}, {1, -3}, {-1, -3}}));
  canvas.Reset();
  // With b = 0 the eight points coincide in pairs, leaving (3, 1), (-1, 1), (1, 3) and (1, -1), of
  // which two are on the picture.
  PlotCirclePoints(&canvas.surface, 1, 1, 2, 0, kInk); /* half the points fall off the top and left */
  EXPECT_EQ(canvas.PointsOf(kInk), (PointSet{{3, 1}, {1, 3}}));
  canvas.Reset();
  /* Coordinates are exact sums: cx - a = 2 is on the picture, while
   * cx + a = -2^32 + 4 is far off it (wrapped to 32 bits it would be 4). */
  PlotCirclePoints(&canvas.surface, INT_MIN + 3, 2, INT_MIN + 1, 0, kInk);
  EXPECT_EQ(canvas.PointsOf(kInk), (PointSet{{2, 2}}));
  canvas.Reset();
  // The sums are 2^32 - 2, which would wrap to -2 in 32 bits, and every difference is 0, so a
  // single pixel remains.
  PlotCirclePoints(&canvas.surface, INT_MAX, INT_MAX, INT_MAX, INT_MAX, kInk); /* only cx - a, cy - b */
  EXPECT_EQ(canvas.PointsOf(kInk), (PointSet{{0, 0}}));
  EXPECT_EQ(canvas.OutsideDamage(), "");
}

/* A circle cut by the picture's edges is the same circle drawn on a larger
 * picture, cropped: culling and per-pixel tests drop only what is off. */
TEST(DrawCircle, ClippedCircleIsTheCropOfTheWholeOne) {
  // The margin must keep the larger drawing uncut. The farthest reach to the left or top is -12 -
  // 13 = -25, which lands at 15, and to the right 24 + 13 = 37, which lands at 77 of 93 columns.
  constexpr int kMargin = 40;
  for (int cx = -12; cx <= 24; cx += 3)
    for (int cy = -12; cy <= 22; cy += 2)
      for (int radius : {1, 2, 5, 9, 12, 13}) {
        Canvas small(13, 11, 16);
        Canvas large(13 + 2 * kMargin, 11 + 2 * kMargin, 13 + 2 * kMargin);
        DrawCircle(&small.surface, cx, cy, radius, kInk);
        DrawCircle(&large.surface, cx + kMargin, cy + kMargin, radius, kInk);
        PointSet expected;
        // Cuts the 13 by 11 window out of the large picture and moves it back by the margin into
        // the small picture's coordinates.
        for (const auto& [x, y] : large.PointsOf(kInk))
          if (x >= kMargin && y >= kMargin && x < kMargin + 13 && y < kMargin + 11)
            expected.insert({x - kMargin, y - kMargin});
        ASSERT_EQ(small.PointsOf(kInk), expected) << cx << "," << cy << " r" << radius;
        ASSERT_EQ(small.OutsideDamage(), "");
      }
}

// The erase covers pitch * height = 32 words, padding included, unlike FillSurface, which keeps to
// the width. The words directly before and after the block must keep their canary value.
TEST(EraseSurface, ZeroesTheWholeBlockIncludingWordsBeyondWidth) {
  Canvas canvas(5, 4, 8);
  EraseSurface(&canvas.surface);
  for (size_t i = 0; i < 8 * 4; ++i) EXPECT_EQ(canvas.Word(i), 0u) << i;
  EXPECT_EQ(canvas.Word(8 * 4), kCanary);
  EXPECT_EQ(canvas.Word(size_t(-1)), kCanary);
}

/* The erase stores in 16-byte blocks once the first word is aligned: every
 * start within a block and every length around the block sizes clears
 * exactly the block's words. */
TEST(EraseSurface, ClearsExactlyTheBlockAtAnyAlignmentAndLength) {
  constexpr uint32_t kFill = 0xA5A5A5A5u;
  constexpr size_t kMost = 41, kSpare = 4;
  for (size_t start = 0; start < 4; ++start)
    for (uint32_t words = 1; words <= kMost; ++words) {
      // kSpare is four words, or 16 bytes, so buffer + kSpare is itself 16-byte aligned and start
      // shifts the block by 0, 4, 8 or 12 bytes. The largest case ends at word 4 + 3 + 41 = 48 of
      // 52, which still leaves four words to watch.
      alignas(16) uint32_t buffer[kSpare + 3 + kMost + kSpare];
      std::fill(std::begin(buffer), std::end(buffer), kFill);
      // A single row whose pitch equals its width makes the block exactly words long.
      Surface surface{buffer + kSpare + start, words, 1, words};
      EraseSurface(&surface);
      for (size_t i = 0; i < std::size(buffer); ++i) {
        const bool inside = i >= kSpare + start && i < kSpare + start + words;
        ASSERT_EQ(buffer[i], inside ? 0u : kFill) << "start " << start << ", " << words << " words, word " << i;
      }
    }
}

TEST(FillSurface, FillsThePictureAndLeavesWordsBeyondWidth) {
  Canvas canvas(5, 4, 8);
  FillSurface(&canvas.surface, kInk);
  EXPECT_EQ(canvas.Picture(), std::vector<uint32_t>(5 * 4, kInk));
  EXPECT_EQ(canvas.OutsideDamage(), "");
}

// A width of 0 still has four rows of eight words, and none of them may change; a height of 0 has
// no rows at all.
TEST(FillSurface, EmptyPictureStoresNothing) {
  for (auto [width, height] : {std::pair{0u, 4u}, std::pair{5u, 0u}}) {
    Canvas canvas(width, height, 8);
    FillSurface(&canvas.surface, kInk);
    EXPECT_EQ(canvas.OutsideDamage(), "");
  }
}

// With no rows the length is 8 * 0 = 0 words, so not even a first word stored on the way to
// alignment may be touched.
TEST(EraseSurface, ZeroRowsClearNothing) {
  Canvas canvas(5, 0, 8);
  EraseSurface(&canvas.surface);
  EXPECT_EQ(canvas.OutsideDamage(), "");
}

// Components are shifted into place without being cut to 8 bits, so excess bits reach the
// neighbouring field: a green of 256 gives 0x00010000, the same word as a red of 1. A red of
// 0x10000 is shifted out of the 32 bits and leaves 0.
TEST(MakeRGB, PacksWithoutMasking) {
  struct {
    uint32_t r, g, b, word;
  } const cases[] = {{255, 0, 0, 0x00FF0000u},  {1, 2, 3, 0x00010203u},    {256, 0, 0, 0x01000000u},
                     {0, 256, 0, 0x00010000u},  {0, 0, 256, 0x00000100u},  {0, 0, 0, 0u},
                     {255, 255, 255, 0x00FFFFFFu}, {0x1FF, 0, 0, 0x01FF0000u}, {0x10000, 0, 0, 0u}};
  for (const auto& c : cases) EXPECT_EQ(MakeRGB(c.r, c.g, c.b), c.word) << c.r << "," << c.g << "," << c.b;
}

}  // namespace
