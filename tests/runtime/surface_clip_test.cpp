/* surface_clip_test.cpp - DrawLine, DrawRect and FillRect with coordinates
 * anywhere: they store exactly the on-picture pixels of the unclipped
 * drawing and nothing outside the picture, and a null pixels pointer draws
 * nothing. The surroundings are watched by canary words and by inaccessible
 * pages flush against the pixel memory. */
#include <gtest/gtest.h>

#include <climits>
#include <random>

#include "gauge/surface.h"
#include "test_canvas.h"

namespace {

constexpr uint32_t kWidth = 13, kHeight = 9, kPitch = 16;

struct Line {
  int32_t x1, y1, x2, y2;
};

/* Off the picture on every side, just off by one, through it, and with the
 * 32-bit extremes, whose deltas need 33 bits. */
const Line kHostileLines[] = {
    {-5, -5, 20, 20},       {-100, 4, 100, 4},        {6, -100, 6, 100},          {-1, -1, -1, -1},
    {13, 0, 13, 8},         {0, 9, 12, 9},            {12, 8, 13, 9},             {-3, 10, 15, -2},
    {-1, 0, -1, 8},         {0, -1, 12, -1},          {-20, 3, -2, 7},            {14, 3, 40, 7},
    {-7, 12, 20, -15},      {12, -1, -1, 9},          {3, -4, 9, 12},             {-30, -2, 40, 11},
    {INT_MIN, 0, INT_MAX, 0}, {0, INT_MIN, 0, INT_MAX}, {INT_MIN, INT_MIN, INT_MAX, INT_MAX},
    {INT_MAX, INT_MIN, INT_MIN, INT_MAX}, {INT_MIN, -1, INT_MAX, 1}, {INT_MIN, 3, 5, 4},
    {INT_MAX, INT_MAX, INT_MAX, INT_MAX}, {INT_MIN, INT_MIN, INT_MIN, INT_MIN}, {0, 0, INT_MAX, 1},
    {12, 0, INT_MIN, 8},    {4, INT_MIN, 5, INT_MAX},  {INT_MAX, 4, INT_MIN, 4}, {INT_MIN, INT_MAX, INT_MAX, INT_MIN},
    {-1000000, -999990, 1000000, 1000010}, {7, 7, INT_MAX, INT_MAX}, {INT_MIN, INT_MIN, 7, 7},
    {INT_MIN, 0, INT_MIN + 1, INT_MAX}, {-2, INT_MIN, 3, INT_MAX}, {INT_MAX, -5, 0, 8}};

std::string Describe(const Line& l) {
  return std::to_string(l.x1) + "," + std::to_string(l.y1) + " -> " + std::to_string(l.x2) + "," +
         std::to_string(l.y2);
}

void ExpectLine(Canvas& canvas, const Line& l) {
  canvas.Reset();
  DrawLine(&canvas.surface, l.x1, l.y1, l.x2, l.y2, kInk);
  const PointSet expected =
      ReferenceLinePoints(l.x1, l.y1, l.x2, l.y2, canvas.surface.width, canvas.surface.height);
  ASSERT_EQ(PictureDifference(canvas.Picture(), canvas.PictureWith(expected), canvas.surface.width), "")
      << Describe(l);
  ASSERT_EQ(canvas.OutsideDamage(), "") << Describe(l);
}

TEST(DrawLineClipping, HostileLinesStoreExactlyTheirOnPicturePixels) {
  Canvas canvas(kWidth, kHeight, kPitch);
  for (const Line& l : kHostileLines) ExpectLine(canvas, l);
}

TEST(DrawLineClipping, ExtremeLinesThroughThePictureAsReasoned) {
  Canvas canvas(kWidth, kHeight, kPitch);
  /* Full row and full column. */
  DrawLine(&canvas.surface, INT_MIN, 4, INT_MAX, 4, kInk);
  PointSet row;
  for (int x = 0; x < int(kWidth); ++x) row.insert({x, 4});
  EXPECT_EQ(canvas.PointsOf(kInk), row);
  canvas.Reset();
  /* dx == dy == 2^32 - 1: the exact diagonal through (0, 0). */
  DrawLine(&canvas.surface, INT_MIN, INT_MIN, INT_MAX, INT_MAX, kInk);
  PointSet diagonal;
  for (int i = 0; i < int(kHeight); ++i) diagonal.insert({i, i});
  EXPECT_EQ(canvas.PointsOf(kInk), diagonal);
  canvas.Reset();
  /* dx = 2^32 - 1, dy = 2: the first y step comes at step 2^31 - 1, x = -1, so
   * the whole of row 0 is drawn and nothing else. */
  DrawLine(&canvas.surface, INT_MIN, -1, INT_MAX, 1, kInk);
  PointSet top;
  for (int x = 0; x < int(kWidth); ++x) top.insert({x, 0});
  EXPECT_EQ(canvas.PointsOf(kInk), top);
  EXPECT_EQ(canvas.OutsideDamage(), "");
}

TEST(DrawLineClipping, RandomLinesAroundThePictureMatchTheUnclippedWalk) {
  std::mt19937 random(20240611);
  std::uniform_int_distribution<int32_t> x(-40, 53), y(-30, 39);
  Canvas canvas(kWidth, kHeight, kPitch);
  for (int i = 0; i < 20000; ++i) ExpectLine(canvas, {x(random), y(random), x(random), y(random)});
}

TEST(DrawLineClipping, LongRandomLinesThroughThePictureMatchTheUnclippedWalk) {
  std::mt19937 random(77);
  std::uniform_int_distribution<int32_t> px(0, kWidth - 1), py(0, kHeight - 1), dir(-1000, 1000), reach(1, 60);
  Canvas canvas(kWidth, kHeight, kPitch);
  for (int i = 0; i < 400; ++i) {
    const int32_t cx = px(random), cy = py(random), dx = dir(random), dy = dir(random);
    const int32_t back = reach(random), ahead = reach(random);
    ExpectLine(canvas, {cx - back * dx, cy - back * dy, cx + ahead * dx, cy + ahead * dy});
  }
}

TEST(DrawRectClipping, HostileRectsOutlineOnlyOnThePicture) {
  Canvas canvas(kWidth, kHeight, kPitch);
  std::vector<Line> rects(std::begin(kHostileLines), std::end(kHostileLines));
  rects.push_back({INT_MIN, 2, INT_MAX, 6});
  rects.push_back({-1, -1, kWidth, kHeight});
  for (const Line& r : rects) {
    canvas.Reset();
    DrawRect(&canvas.surface, r.x1, r.y1, r.x2, r.y2, kInk);
    PointSet expected;
    for (const Line& side : {Line{r.x1, r.y1, r.x2, r.y1}, Line{r.x2, r.y1, r.x2, r.y2},
                             Line{r.x1, r.y2, r.x2, r.y2}, Line{r.x1, r.y1, r.x1, r.y2}})
      expected.merge(ReferenceLinePoints(side.x1, side.y1, side.x2, side.y2, kWidth, kHeight));
    ASSERT_EQ(PictureDifference(canvas.Picture(), canvas.PictureWith(expected), kWidth), "") << Describe(r);
    ASSERT_EQ(canvas.OutsideDamage(), "") << Describe(r);
  }
}

PointSet FillPoints(const Line& r, uint32_t width, uint32_t height) {
  PointSet points;
  for (int64_t y = 0; y < height; ++y)
    for (int64_t x = 0; x < width; ++x)
      if (x >= r.x1 && x < r.x2 && y >= r.y1 && y < r.y2) points.insert({x, y});
  return points;
}

TEST(FillRectClipping, HostileExtentsFillOnlyTheirPartOfThePicture) {
  const Line extents[] = {{INT_MIN, INT_MIN, INT_MAX, INT_MAX}, {-5, -5, 3, 2},        {10, 7, 100, 100},
                          {13, 0, 20, 9},                      {-10, 0, 0, 9},        {0, 9, 13, 20},
                          {0, -20, 13, 0},                     {0, 0, 13, 9},         {-1, -1, 14, 10},
                          {INT_MIN, 3, 4, INT_MAX},            {12, 8, INT_MAX, 9},   {INT_MAX, 0, INT_MIN, 9},
                          {5, INT_MAX, 6, INT_MIN},            {INT_MIN, INT_MIN, INT_MIN + 1, INT_MIN + 1}};
  Canvas canvas(kWidth, kHeight, kPitch);
  for (const Line& r : extents) {
    canvas.Reset();
    FillRect(&canvas.surface, r.x1, r.y1, r.x2, r.y2, kInk);
    ASSERT_EQ(PictureDifference(canvas.Picture(), canvas.PictureWith(FillPoints(r, kWidth, kHeight)), kWidth), "")
        << Describe(r);
    ASSERT_EQ(canvas.OutsideDamage(), "") << Describe(r);
  }
}

/* Pixel memory with no slack (pitch == width) flush against a page that
 * faults on any access, once after its last word and once before its first. */
TEST(GuardPages, HostileDrawingStaysInsideThePixelMemory) {
  for (auto guard : {GuardedPixels::Guard::kAfter, GuardedPixels::Guard::kBefore}) {
    GuardedPixels memory(size_t(kWidth) * kHeight, guard);
    Surface surface{memory.words(), kWidth, kHeight, kWidth};
    std::mt19937 random(5);
    std::uniform_int_distribution<int32_t> x(-30, 43), y(-30, 39);
    std::vector<Line> lines(std::begin(kHostileLines), std::end(kHostileLines));
    for (int i = 0; i < 3000; ++i) lines.push_back({x(random), y(random), x(random), y(random)});
    for (const Line& l : lines) {
      EraseSurface(&surface);
      DrawLine(&surface, l.x1, l.y1, l.x2, l.y2, kInk);
      DrawRect(&surface, l.x1, l.y1, l.x2, l.y2, kInk);
      FillRect(&surface, l.x1, l.y1, l.x2, l.y2, kInk);
      DrawCircle(&surface, l.x1, l.y1, l.x2 & 63, kInk);
      DrawDot(&surface, l.x2, l.y2, kInk);
      FillSurface(&surface, kInk);
      /* The drawing itself must match the reference too, right up to the guard. */
      EraseSurface(&surface);
      DrawLine(&surface, l.x1, l.y1, l.x2, l.y2, kInk);
      const PointSet expected = ReferenceLinePoints(l.x1, l.y1, l.x2, l.y2, kWidth, kHeight);
      PointSet actual;
      for (uint32_t i = 0; i < kWidth * kHeight; ++i)
        if (memory.words()[i] == kInk) actual.insert({i % kWidth, i / kWidth});
      ASSERT_EQ(actual, expected) << Describe(l);
    }
  }
}

TEST(NullPixels, NoRoutineStoresAnything) {
  Surface surface{nullptr, kWidth, kHeight, kPitch};
  for (const Line& l : kHostileLines) {
    DrawLine(&surface, l.x1, l.y1, l.x2, l.y2, kInk);
    DrawRect(&surface, l.x1, l.y1, l.x2, l.y2, kInk);
    FillRect(&surface, l.x1, l.y1, l.x2, l.y2, kInk);
  }
  /* On-picture coordinates, which would be stored with pixel memory. */
  DrawLine(&surface, 0, 0, 12, 8, kInk);
  DrawRect(&surface, 0, 0, 12, 8, kInk);
  FillRect(&surface, 0, 0, 13, 9, kInk);
  DrawDot(&surface, 1, 1, kInk);
  PlotCirclePoints(&surface, 6, 4, 2, 1, kInk);
  DrawCircle(&surface, 6, 4, 3, kInk);
  FillSurface(&surface, kInk);
  EraseSurface(&surface);
  /* Reaching here means nothing dereferenced the null pointer; the record is
   * never written either. */
  EXPECT_EQ(surface.pixels, nullptr);
  EXPECT_EQ(surface.width, kWidth);
  EXPECT_EQ(surface.height, kHeight);
  EXPECT_EQ(surface.pitch, kPitch);
}

}  // namespace
