/* panel_drawing.cpp - the canvas of panel_drawing.h. */
#include "panel_drawing.h"

#include <algorithm>
#include <cmath>

namespace panel {

namespace {

constexpr int kGrid = 4;

// Works on one 8-bit channel at a time and stops at bit 24, so the top byte of the result is 0.
// Rounds to the nearest level: 0 under 255 at coverage 0.5 gives 127.5, stored as 128. Coverage
// must lie in 0..1, or a channel could leave 0..255 and spill into its neighbours.
uint32_t Mix(uint32_t under, uint32_t over, double coverage) {
  uint32_t result = 0;
  for (int shift = 0; shift < 24; shift += 8) {
    double a = (under >> shift) & 0xFF, b = (over >> shift) & 0xFF;
    result |= uint32_t(std::lround(a + (b - a) * coverage)) << shift;
  }
  return result;
}

/* Covers each pixel of the box by the share of its 4 x 4 samples for which inside(x, y) holds. */
template <typename Inside>
void Cover(Canvas& canvas, double x0, double y0, double x1, double y1, uint32_t colour, Inside inside) {
  // Floor and ceil widen the box to whole pixels, so edge pixels covered only in part are sampled
  // too. A span of 65.9 to 73.1 visits pixels 65 to 73.
  int first_x = std::max(0, int(std::floor(x0))), last_x = std::min(int(canvas.width), int(std::ceil(x1)));
  int first_y = std::max(0, int(std::floor(y0))), last_y = std::min(int(canvas.height), int(std::ceil(y1)));
  for (int y = first_y; y < last_y; ++y)
    for (int x = first_x; x < last_x; ++x) {
      int hits = 0;
      for (int j = 0; j < kGrid; ++j)
        for (int i = 0; i < kGrid; ++i) hits += inside(x + (i + 0.5) / kGrid, y + (j + 0.5) / kGrid) ? 1 : 0;
      // Four hits of sixteen blend at 0.25; pixels without a hit stay untouched.
      if (hits) canvas.Blend(x, y, colour, double(hits) / (kGrid * kGrid));
    }
}

}  // namespace

// The bounds test here lets FillGradient and Glow loop over areas that hang off the canvas.
void Canvas::Blend(int x, int y, uint32_t colour, double coverage) {
  if (x < 0 || y < 0 || x >= int(width) || y >= int(height)) return;
  uint32_t& pixel = pixels[size_t(y) * width + x];
  pixel = Mix(pixel, colour, std::clamp(coverage, 0.0, 1.0));
}

void Canvas::FillGradient(int x0, int y0, int x1, int y1, uint32_t top, uint32_t bottom) {
  for (int y = y0; y < y1; ++y) {
    // Dividing by the row count less one gives the last row exactly the bottom colour: of 40 rows,
    // row 39 gets 39/39. A single row would divide by zero, so it takes the top colour.
    uint32_t colour = y1 - y0 > 1 ? Mix(top, bottom, double(y - y0) / (y1 - y0 - 1)) : top;
    for (int x = x0; x < x1; ++x) Blend(x, y, colour, 1.0);
  }
}

void Canvas::FillRoundedRect(double x0, double y0, double x1, double y1, double radius, uint32_t colour) {
  Cover(*this, x0, y0, x1, y1, colour, [&](double x, double y) {
    if (x < x0 || x >= x1 || y < y0 || y >= y1) return false;
    // Distance into the corner region, measured from the corner circle's centre.
    double dx = std::max({x0 + radius - x, x - (x1 - radius), 0.0});
    // Along a straight edge one of dx and dy is 0 and the other at most radius, so only corner
    // samples can fail the circle test.
    double dy = std::max({y0 + radius - y, y - (y1 - radius), 0.0});
    return dx * dx + dy * dy <= radius * radius;
  });
}

void Canvas::FillCircle(double cx, double cy, double radius, uint32_t colour) {
  Cover(*this, cx - radius, cy - radius, cx + radius, cy + radius, colour, [&](double x, double y) {
    return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= radius * radius;
  });
}

void Canvas::Glow(double cx, double cy, double inner, double outer, uint32_t colour, double strength) {
  int x0 = int(std::floor(cx - outer)), x1 = int(std::ceil(cx + outer));
  int y0 = int(std::floor(cy - outer)), y1 = int(std::ceil(cy + outer));
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) {
      double distance = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
      if (distance >= outer) continue;
      // Reached only between inner and outer, so the divisor is positive. Squaring softens the
      // outer edge: with inner 3, outer 8 and strength 0.35, distance 5.5 gives fade 0.5 and
      // opacity 0.0875.
      double fade = distance <= inner ? 1.0 : (outer - distance) / (outer - inner);
      Blend(x, y, colour, strength * fade * fade);
    }
}

void Canvas::Text(const gauge_formats::Font& font, int x, int y, uint32_t colour, std::string_view text) {
  gauge_formats::DrawFontText(pixels.data(), width, height, width, font, x, y, colour, text);
}

void Canvas::TextCentred(const gauge_formats::Font& font, int cx, int y, uint32_t colour, std::string_view text) {
  // The half width is rounded down, so a text 33 pixels wide starts 16 left of cx.
  Text(font, cx - int(font.TextWidth(text) / 2), y, colour, text);
}

}  // namespace panel
