/* pictures.h - PNG in and out for gauge-host, and the pictures it makes from
 * frames: enlargements and the contact sheet of saved frames; the PNG coder
 * and the golden comparison are testing/pictures.h's.
 *
 *   std::vector<uint8_t> png;
 *   gauge_app::EncodePng(gauge_app::Scale(host.panel(), 3), &png);
 *   gauge_app::Comparison c = gauge_app::Compare(actual, golden, 2);
 *   if (c.differing > allowed) EncodePng(gauge_app::DifferencePicture(actual, golden, 2), &png);
 *
 * Pictures are plain data (gauge_host::Picture: 0x00RRGGBB words, row-major)
 * owned by the caller; nothing here writes files.
 */
#ifndef GAUGE_HOST_APP_PICTURES_H
#define GAUGE_HOST_APP_PICTURES_H

#include <cstdint>
#include <string>
#include <vector>

#include "core/host.h"
#include "testing/pictures.h"

namespace gauge_formats {
struct Font;
}

namespace gauge_app {

using gauge_host::Picture;

/* The PNG coder and the golden comparison, shared with the C++ test API. */
using gauge_testing::Comparison;
using gauge_testing::Compare;
using gauge_testing::DecodePng;
using gauge_testing::DifferencePicture;
using gauge_testing::EncodePng;

/* Each pixel becomes a factor x factor block (factor >= 1). */
Picture Scale(const Picture& picture, int factor);
/* The same into scaled, whose room is reused (a thread making many). */
void ScaleTo(const Picture& picture, int factor, Picture* scaled);
/* The same drawn into target with its top left at (x, y), clipped at target's edges. */
void ScaleInto(const Picture& picture, int factor, Picture* target, uint32_t x, uint32_t y);

/* A labelled grid of frames for looking at a run at a glance: each tile is a
 * picture enlarged by scale with its label ("frame 12") above it, drawn with
 * font when given (no labels when null). */
struct SheetTile {
  std::string label;
  const Picture* picture = nullptr;
};
Picture ContactSheet(const std::vector<SheetTile>& tiles, int scale, const gauge_formats::Font* font);

/* Where ContactSheet puts things, for a sheet made a tile at a time as its
 * frames come (picture_queue.h): tiles of the same size, each drawn into its
 * own cell, which no other tile touches, so tiles can be drawn on several
 * threads at once. A band is a row of cells with the gap below it (the first
 * also the gap above): it holds its tiles' rows, no other band's tiles touch
 * it, and the row above it is background, so a band can be deflated as soon
 * as its own tiles are drawn (png_write.h's stripes).
 *
 *   SheetLayout layout(19, 472, 128, &font);
 *   Picture sheet = layout.Blank();
 *   layout.Draw(&sheet, 0, 4, "frame 5", panel, 2, &font);
 *   Picture band;                                    // or a band alone:
 *   layout.BlankBand(layout.BandOf(4), &band);
 *   layout.Draw(&band, layout.BandTop(layout.BandOf(4)), 4, "frame 5", panel, 2, &font);
 */
class SheetLayout {
 public:
  SheetLayout() = default;
  /* tileWidth x tileHeight: each picture as enlarged for the sheet. */
  SheetLayout(size_t tiles, uint32_t tileWidth, uint32_t tileHeight, const gauge_formats::Font* font);

  size_t tiles() const { return tiles_; }
  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  uint32_t tileWidth() const { return tileWidth_; }
  uint32_t tileHeight() const { return tileHeight_; }
  /* The sheet with no tile yet: the background. */
  Picture Blank() const;
  /* Band's rows with no tile yet, into band (its room reused). */
  void BlankBand(size_t band, Picture* into) const;
  /* One row of background, the row above every band but the first. */
  std::vector<uint32_t> BackgroundRow() const;
  /* Tile index's label and picture, enlarged by scale, into its cell, on
   * target, whose row 0 is the sheet's row top (0: the whole sheet; a
   * band's top: that band alone). */
  void Draw(Picture* target, uint32_t top, size_t index, const std::string& label, const Picture& picture, int scale,
            const gauge_formats::Font* font) const;

  size_t bands() const { return rows_; }
  size_t BandOf(size_t index) const { return index / columns_; }
  size_t TilesInBand(size_t band) const;
  /* The first row of band and how many rows it has, from the top of the sheet down. */
  uint32_t BandTop(size_t band) const { return band == 0 ? 0 : kGap + uint32_t(band) * cellHeight_; }
  uint32_t BandRows(size_t band) const;

 private:
  static constexpr uint32_t kGap = 8; /* pixels between the cells and around them */
  size_t tiles_ = 0;
  uint32_t tileWidth_ = 0, tileHeight_ = 0, labelHeight_ = 0, cellWidth_ = 0, cellHeight_ = 0;
  uint32_t columns_ = 1, rows_ = 0, width_ = 0, height_ = 0;
};

/* The font of the sheet's labels and of the view window, read from the first
 * asset directory that has it. False when none has a readable one. */
inline constexpr const char* kLabelFontName = "FTASCI10.RAW";
bool ReadLabelFont(const std::vector<std::string>& assetDirs, gauge_formats::Font* font);

}  // namespace gauge_app

#endif
