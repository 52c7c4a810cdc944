/* surface.cpp - the software drawing routines of gauge/surface.h.
 *
 * Everything works on 64-bit intermediates: a coordinate difference of two
 * 32-bit ints, or a coordinate plus a radius, needs 33 bits, and wrapping
 * would either be undefined or land a far-away pixel on the picture.
 *
 * DrawLine clips analytically. The pixel at step k of a line is known in
 * closed form (see MinorOffset), so the steps whose pixel lies on the
 * picture form one interval that is computed up front; the loop then walks
 * only that interval with the ordinary decision value and no bounds tests,
 * storing exactly what the unclipped walk would have stored there.
 */
#include "gauge/surface.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstddef>

namespace {

bool HasPixels(const Surface* surface) { return surface->pixels != nullptr; }

uint32_t* PixelAt(const Surface* surface, int64_t x, int64_t y) {
  return surface->pixels + size_t(y) * surface->pitch + size_t(x);
}

void StoreIfOnPicture(const Surface* surface, int64_t x, int64_t y, uint32_t colour) {
  if (!HasPixels(surface) || x < 0 || y < 0 || x >= int64_t(surface->width) || y >= int64_t(surface->height)) return;
  *PixelAt(surface, x, y) = colour;
}

/* How far the minor coordinate has moved at step k (0 <= k <= major) of a
 * line with the given deltas: the largest m with m * major < (k + 1) * minor,
 * and 0 for an axis-parallel line. Products stay below 2^64 because both
 * deltas and k are below 2^32. */
uint64_t MinorOffset(uint64_t k, uint64_t major, uint64_t minor) {
  if (minor == 0) return 0;
  return ((k + 1) * minor - 1) / major;
}

/* The first step whose minor offset is at least b. */
int64_t FirstStepReaching(int64_t b, uint64_t major, uint64_t minor) {
  if (b <= 0) return 0;
  if (minor == 0 || uint64_t(b) > minor) return int64_t(major) + 1; /* never */
  /* m(k) >= b  <=>  b * major < (k + 1) * minor  <=>  k >= floor(b * major / minor) */
  return int64_t(uint64_t(b) * major / minor);
}

/* The last step whose minor offset is at most b. */
int64_t LastStepWithin(int64_t b, uint64_t major, uint64_t minor) {
  if (b < 0) return -1; /* never */
  if (uint64_t(b) >= minor) return int64_t(major);
  return FirstStepReaching(b + 1, major, minor) - 1;
}

/* The counts t (steps, or minor offsets) for which origin + step * t lies
 * in [0, limit); step is +1 or -1. */
void CountsInside(int64_t origin, int64_t step, int64_t limit, int64_t* first, int64_t* last) {
  if (step > 0) {
    *first = -origin;
    *last = limit - 1 - origin;
  } else {
    *first = origin - (limit - 1);
    *last = origin;
  }
}

/* Stores colour in count consecutive words. Whole groups of eight let the
 * compiler emit vector stores at -O2 on both targets (std::fill_n stays one
 * word per store there, several times slower than a block fill). */
void FillWords(uint32_t* words, size_t count, uint32_t colour) {
  size_t i = 0;
  for (; i + 8 <= count; i += 8)
    for (size_t j = 0; j < 8; ++j) words[i + j] = colour;
  for (; i < count; ++i) words[i] = colour;
}

/* A line whose minor coordinate changes at most every fourth step, from step
 * k (pixel p, minor offset m) to step last, as whole runs: run m holds the
 * steps from K(m) up to K(m + 1) - 1, K(m) = FirstStepReaching(m), and K
 * advances by major / minor or one more, which the remainder tracks without a
 * division per run. A run along a row is one block fill; a run down a column
 * is a plain strided store loop, with no decision value to update. */
template <bool AlongRow>
void DrawRuns(uint32_t* p, ptrdiff_t majorStep, ptrdiff_t minorStep, int64_t k, int64_t last, uint64_t m,
              uint64_t major, uint64_t minor, uint32_t colour) {
  int64_t next = last + 1; /* K(m + 1), for a straight line past the end */
  uint64_t whole = 0, part = 0, remainder = 0;
  if (minor != 0) {
    whole = major / minor;
    part = major % minor;
    next = int64_t((m + 1) * major / minor);
    remainder = (m + 1) * major % minor;
  }
  for (;;) {
    const int64_t end = std::min(next - 1, last);
    const ptrdiff_t length = ptrdiff_t(end - k + 1);
    if constexpr (AlongRow) {
      FillWords(majorStep > 0 ? p : p - length + 1, size_t(length), colour);
      p += majorStep * length;
    } else {
      for (ptrdiff_t i = 0; i < length; ++i, p += majorStep) *p = colour;
    }
    p += minorStep;
    if (end == last) return;
    k = next;
    remainder += part;
    const bool carry = remainder >= minor;
    next += int64_t(whole) + carry;
    if (carry) remainder -= minor;
  }
}

/* Zeroes count words with 16-byte stores. Not the C library's memset: the
 * one a 32-bit DLL gets under Wine stores four bytes at a time, so there it
 * cost a gauge's frame more than all of its drawing; these stores keep up
 * with the native memset on both targets (SSE2 is the baseline of both).
 * Written with intrinsics, and kept from being turned back into a memset
 * call, which GCC makes of a plain zeroing loop. */
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("no-tree-loop-distribute-patterns")))
#endif
void ZeroWords(uint32_t* words, size_t count) {
  size_t i = 0;
  for (; i < count && (reinterpret_cast<uintptr_t>(words + i) & 15) != 0; ++i) words[i] = 0;
  const __m128i zero = _mm_setzero_si128();
  for (; i + 16 <= count; i += 16) {
    _mm_store_si128(reinterpret_cast<__m128i*>(words + i), zero);
    _mm_store_si128(reinterpret_cast<__m128i*>(words + i + 4), zero);
    _mm_store_si128(reinterpret_cast<__m128i*>(words + i + 8), zero);
    _mm_store_si128(reinterpret_cast<__m128i*>(words + i + 12), zero);
  }
  for (; i + 4 <= count; i += 4) _mm_store_si128(reinterpret_cast<__m128i*>(words + i), zero);
  for (; i < count; ++i) words[i] = 0;
}

}  // namespace

void EraseSurface(Surface* surface) {
  if (!HasPixels(surface)) return;
  ZeroWords(surface->pixels, size_t(surface->pitch) * surface->height);
}

void FillSurface(Surface* surface, uint32_t colour) {
  if (!HasPixels(surface)) return;
  for (uint32_t y = 0; y < surface->height; ++y) FillWords(PixelAt(surface, 0, y), surface->width, colour);
}

void DrawDot(Surface* surface, int32_t x, int32_t y, uint32_t colour) { StoreIfOnPicture(surface, x, y, colour); }

void DrawLine(Surface* surface, int32_t x1, int32_t y1, int32_t x2, int32_t y2, uint32_t colour) {
  if (!HasPixels(surface)) return;
  if (y1 > y2) {
    std::swap(x1, x2);
    std::swap(y1, y2);
  }
  const int64_t dy = int64_t(y2) - y1;
  int64_t dx = int64_t(x2) - x1;
  const int64_t xstep = dx < 0 ? -1 : 1;
  if (dx < 0) dx = -dx;

  const bool xMajor = dx > dy;
  const uint64_t major = uint64_t(xMajor ? dx : dy);
  const uint64_t minor = uint64_t(xMajor ? dy : dx);
  const int64_t width = surface->width;
  const int64_t height = surface->height;

  /* Steps on the picture along the major axis, then along the minor one. */
  int64_t first, last, minorLow, minorHigh;
  if (xMajor) {
    CountsInside(x1, xstep, width, &first, &last);
    CountsInside(y1, 1, height, &minorLow, &minorHigh);
  } else {
    CountsInside(y1, 1, height, &first, &last);
    CountsInside(x1, xstep, width, &minorLow, &minorHigh);
  }
  first = std::max({first, int64_t(0), FirstStepReaching(minorLow, major, minor)});
  last = std::min({last, int64_t(major), LastStepWithin(minorHigh, major, minor)});
  if (first > last) return;

  /* State of the unclipped walk at step `first`: the decision value is
   * (k + 2) * minor - (m + 1) * major, which lies in (minor - major, minor];
   * the unsigned products wrap but their difference is exact. */
  const uint64_t k = uint64_t(first);
  const uint64_t m = MinorOffset(k, major, minor);
  int64_t d = int64_t((k + 2) * minor - (m + 1) * major);
  const int64_t x = x1 + (xMajor ? xstep * first : xstep * int64_t(m));
  const int64_t y = y1 + (xMajor ? int64_t(m) : first);

  const ptrdiff_t rowStep = ptrdiff_t(surface->pitch);
  const ptrdiff_t majorStep = xMajor ? ptrdiff_t(xstep) : rowStep;
  const ptrdiff_t minorStep = xMajor ? rowStep : ptrdiff_t(xstep);
  /* Runs of four pixels or more on average: storing them whole beats stepping. */
  if (major >= 4 * minor) {
    if (xMajor) {
      DrawRuns<true>(PixelAt(surface, x, y), majorStep, minorStep, first, last, m, major, minor, colour);
    } else {
      DrawRuns<false>(PixelAt(surface, x, y), majorStep, minorStep, first, last, m, major, minor, colour);
    }
    return;
  }
  const int64_t majorDelta = int64_t(major);
  const int64_t minorDelta = int64_t(minor);
  uint32_t* p = PixelAt(surface, x, y);
  for (int64_t count = last - first; ; --count) {
    *p = colour;
    if (count == 0) break;
    if (d > 0) {
      p += minorStep;
      d -= majorDelta;
    }
    d += minorDelta;
    p += majorStep;
  }
}

void DrawRect(Surface* surface, int32_t x1, int32_t y1, int32_t x2, int32_t y2, uint32_t colour) {
  DrawLine(surface, x1, y1, x2, y1, colour);
  DrawLine(surface, x2, y1, x2, y2, colour);
  DrawLine(surface, x1, y2, x2, y2, colour);
  DrawLine(surface, x1, y1, x1, y2, colour);
}

void FillRect(Surface* surface, int32_t x1, int32_t y1, int32_t x2, int32_t y2, uint32_t colour) {
  if (!HasPixels(surface) || y1 >= y2 || x1 >= x2) return;
  const int64_t left = std::max<int64_t>(x1, 0);
  const int64_t right = std::min<int64_t>(x2, surface->width);
  const int64_t top = std::max<int64_t>(y1, 0);
  const int64_t bottom = std::min<int64_t>(y2, surface->height);
  if (left >= right) return;
  const size_t span = size_t(right - left);
  for (int64_t y = top; y < bottom; ++y) FillWords(PixelAt(surface, left, y), span, colour);
}

void PlotCirclePoints(Surface* surface, int32_t cx, int32_t cy, int32_t a, int32_t b, uint32_t colour) {
  const int64_t x = cx, y = cy;
  StoreIfOnPicture(surface, x + a, y + b, colour);
  StoreIfOnPicture(surface, x - a, y + b, colour);
  StoreIfOnPicture(surface, x + a, y - b, colour);
  StoreIfOnPicture(surface, x - a, y - b, colour);
  StoreIfOnPicture(surface, x + b, y + a, colour);
  StoreIfOnPicture(surface, x - b, y + a, colour);
  StoreIfOnPicture(surface, x + b, y - a, colour);
  StoreIfOnPicture(surface, x - b, y - a, colour);
}

void DrawCircle(Surface* surface, int32_t cx, int32_t cy, int32_t radius, uint32_t colour) {
  if (radius <= 0) return;
  /* Skips only circles wholly above-left or wholly below-right of the
   * picture; DrawDot's test keeps the rest correct. */
  const int64_t r = radius;
  if (cx + r < 0 && cy + r < 0) return;
  if (cx - r > int64_t(surface->width) && cy - r > int64_t(surface->height)) return;
  int32_t x = 0;
  int32_t y = radius;
  int64_t d = 1 - r;
  PlotCirclePoints(surface, cx, cy, x, y, colour);
  while (x < y) {
    ++x;
    if (d < 0) {
      d += 2 * int64_t(x) + 1;
    } else {
      --y;
      d += 2 * (int64_t(x) - y) + 1;
    }
    PlotCirclePoints(surface, cx, cy, x, y, colour);
  }
}

uint32_t MakeRGB(uint32_t red, uint32_t green, uint32_t blue) { return (red << 16) | (green << 8) | blue; }
