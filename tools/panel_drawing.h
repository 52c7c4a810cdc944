/* panel_drawing.h - a small software canvas for drawing the gauge faces (mkpanel only).
 *
 * A Canvas owns its 0x00RRGGBB words. Shapes are anti-aliased by sampling
 * each pixel on a 4 x 4 grid, so their edges come out the same on every run.
 * Coordinates are in pixels; a pixel's centre is at (x + 0.5, y + 0.5).
 */
#ifndef GAUGE_TOOLS_PANEL_DRAWING_H
#define GAUGE_TOOLS_PANEL_DRAWING_H

#include <cstdint>
#include <string_view>
#include <vector>

#include "formats/font_file.h"

namespace panel {

constexpr uint32_t Rgb(uint32_t r, uint32_t g, uint32_t b) { return (r << 16) | (g << 8) | b; }

struct Canvas {
  Canvas(uint32_t w, uint32_t h) : width(w), height(h), pixels(size_t(w) * h, 0) {}
  uint32_t width, height;
  std::vector<uint32_t> pixels;

  /* Mixes colour into pixel (x, y) by coverage 0..1; outside the canvas does nothing. */
  void Blend(int x, int y, uint32_t colour, double coverage);
  /* Pixels whose centres lie in [x0, x1) x [y0, y1), top colour at y0 fading to bottom at y1. */
  void FillGradient(int x0, int y0, int x1, int y1, uint32_t top, uint32_t bottom);
  void FillRect(int x0, int y0, int x1, int y1, uint32_t colour) { FillGradient(x0, y0, x1, y1, colour, colour); }
  /* The rectangle [x0, x1) x [y0, y1) with corners rounded by radius. */
  void FillRoundedRect(double x0, double y0, double x1, double y1, double radius, uint32_t colour);
  void FillCircle(double cx, double cy, double radius, uint32_t colour);
  /* A soft halo: opacity `strength` at radius inner, falling to nothing at radius outer. */
  void Glow(double cx, double cy, double inner, double outer, uint32_t colour, double strength);
  /* Text with its cell's top at y, starting at x or centred on cx. */
  void Text(const gauge_formats::Font& font, int x, int y, uint32_t colour, std::string_view text);
  void TextCentred(const gauge_formats::Font& font, int cx, int y, uint32_t colour, std::string_view text);
};

}  // namespace panel

#endif
