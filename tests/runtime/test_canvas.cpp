/* test_canvas.cpp - the watched surfaces and the line reference of test_canvas.h. */
#include "test_canvas.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>

// Gives drawing tests a picture set among canary words and works out which pixels a line should
// cover. One buffer holds kPad words, pitch times height words, then kPad words again; surface
// points at the middle part and Reset fills it all. A test can turn the points of
// ReferenceLinePoints into a picture with PictureWith and compare that to Picture through
// PictureDifference, while OutsideDamage checks the words around it.
Canvas::Canvas(uint32_t width, uint32_t height, uint32_t pitch)
    : memory_(kPad + size_t(pitch) * height + kPad, kCanary) {
  surface.pixels = memory_.data() + kPad;
  surface.width = width;
  surface.height = height;
  surface.pitch = pitch;
  Reset();
}

void Canvas::Reset() {
  // Canaries go everywhere first, then the background over the visible part of each row; the other
  // order would wipe the picture.
  std::fill(memory_.begin(), memory_.end(), kCanary);
  for (uint32_t y = 0; y < surface.height; ++y)
    std::fill_n(surface.pixels + size_t(y) * surface.pitch, surface.width, kBackground);
}

std::vector<uint32_t> Canvas::Picture() const {
  std::vector<uint32_t> picture;
  for (uint32_t y = 0; y < surface.height; ++y)
    for (uint32_t x = 0; x < surface.width; ++x) picture.push_back(surface.pixels[size_t(y) * surface.pitch + x]);
  return picture;
}

std::vector<uint32_t> Canvas::PictureWith(const PointSet& points) const {
  std::vector<uint32_t> picture(size_t(surface.width) * surface.height, kBackground);
  for (const auto& [x, y] : points) picture[size_t(y) * surface.width + size_t(x)] = kInk;
  return picture;
}

PointSet Canvas::PointsOf(uint32_t colour) const {
  PointSet points;
  for (uint32_t y = 0; y < surface.height; ++y)
    for (uint32_t x = 0; x < surface.width; ++x)
      if (surface.pixels[size_t(y) * surface.pitch + x] == colour) points.insert({x, y});
  return points;
}

std::string Canvas::OutsideDamage() const {
  std::ostringstream damage;
  const size_t picture = size_t(surface.pitch) * surface.height;
  for (size_t i = 0; i < memory_.size(); ++i) {
    const bool inPadding = i < kPad || i >= kPad + picture;
    // With width 3 and pitch 5, word 8 of the picture area is column 3 of row 1, so a canary. A
    // pitch of 0 makes all words padding, and the modulo is not reached.
    const bool beyondWidth = !inPadding && (i - kPad) % surface.pitch >= surface.width;
    if ((inPadding || beyondWidth) && memory_[i] != kCanary)
      damage << "word " << (int64_t(i) - int64_t(kPad)) << " changed; ";
  }
  return damage.str();
}

std::string PictureDifference(const std::vector<uint32_t>& actual, const std::vector<uint32_t>& expected,
                              uint32_t width) {
  std::ostringstream out;
  if (actual.size() != expected.size()) return "picture sizes differ";
  int shown = 0;
  for (size_t i = 0; i < actual.size() && shown < 12; ++i) {
    if (actual[i] == expected[i]) continue;
    out << "(" << i % width << "," << i / width << ") is " << std::hex << actual[i] << " not " << expected[i]
        << std::dec << "; ";
    ++shown;
  }
  return out.str();
}

namespace {
constexpr int64_t kWalkLimit = int64_t(1) << 22;

/* Largest m in [0, minor] with m * major < (k + 1) * minor, by bisection. */
uint64_t SearchMinorOffset(uint64_t k, uint64_t major, uint64_t minor) {
  if (minor == 0) return 0;
  const uint64_t bound = (k + 1) * minor;
  uint64_t low = 0, high = minor;
  while (low < high) {
    // Rounding up keeps the search moving: with low 0 and high 1, mid must be 1, or low = mid
    // would repeat forever. For k = 2, major 4 and minor 2 the bound is 6 and the result 1.
    const uint64_t mid = low + (high - low + 1) / 2;
    if (mid * major < bound)
      low = mid;
    else
      high = mid - 1;
  }
  return low;
}
}  // namespace

PointSet ReferenceLinePoints(int64_t x1, int64_t y1, int64_t x2, int64_t y2, uint32_t width, uint32_t height) {
  PointSet points;
  const auto keep = [&](int64_t x, int64_t y) {
    if (x >= 0 && y >= 0 && x < int64_t(width) && y < int64_t(height)) points.insert({x, y});
  };
  const int64_t length = std::max(std::llabs(x2 - x1), std::llabs(y2 - y1));
  if (length <= kWalkLimit) {
    ReferenceLineWalk(x1, y1, x2, y2, keep);
    return points;
  }
  // Ties fall differently from the other end, so the ends take the same order as in
  // ReferenceLineWalk.
  if (y1 > y2) {
    std::swap(x1, x2);
    std::swap(y1, y2);
  }
  const int64_t dy = y2 - y1;
  const int64_t xstep = x2 < x1 ? -1 : 1;
  const int64_t dx = (x2 - x1) * xstep;
  if (dx > dy) {
    // Going by columns bounds the work by the picture's width, however long the line. With x1 = 10
    // and xstep = -1, column 7 is step 3.
    for (int64_t x = 0; x < int64_t(width); ++x) {
      const int64_t k = (x - x1) * xstep;
      if (k < 0 || k > dx) continue;
      keep(x, y1 + int64_t(SearchMinorOffset(uint64_t(k), uint64_t(dx), uint64_t(dy))));
    }
  } else {
    for (int64_t y = 0; y < int64_t(height); ++y) {
      const int64_t k = y - y1;
      if (k < 0 || k > dy) continue;
      keep(x1 + xstep * int64_t(SearchMinorOffset(uint64_t(k), uint64_t(dy), uint64_t(dx))), y);
    }
  }
  return points;
}
