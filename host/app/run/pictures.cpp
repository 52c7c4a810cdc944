/* pictures.cpp - enlargement and the contact sheet. */
#include "app/run/pictures.h"

#include <algorithm>
#include <cstdlib>

#include "formats/font_file.h"
#include "formats/formats_io.h"
#include "loader/search_paths.h"

namespace gauge_app {

using gauge_formats::JoinPath;

namespace {

// The blank sheet, the lone band, the background row and the label strip all fill with this one
// value, so a band made by itself has the same pixels as those rows of a whole sheet.
constexpr uint32_t kSheetBackground = 0x00202428;
constexpr uint32_t kSheetLabel = 0x00E8E8E0;
constexpr int kSheetMaxWidth = 1600;

/* Copies picture into target at (x, y), clipped. */
void Paste(Picture* target, const Picture& picture, uint32_t x, uint32_t y) {
  // The widths are unsigned, so without this test the subtraction below would wrap to a huge room
  // and the copy would run past the row.
  if (x >= target->width) return;
  const uint32_t width = std::min(picture.width, target->width - x);
  for (uint32_t row = 0; row < picture.height && y + row < target->height; ++row)
    std::copy_n(&picture.pixels[size_t(row) * picture.width], width, &target->pixels[size_t(y + row) * target->width + x]);
}

}  // namespace

void ScaleInto(const Picture& picture, int factor, Picture* target, uint32_t x, uint32_t y) {
  if (factor < 1) factor = 1;
  if (x >= target->width) return;
  const uint32_t f = uint32_t(factor);
  // The product is taken in 64 bits so that it cannot wrap before it is cut to the room right of
  // x.
  const uint32_t width = uint32_t(std::min<uint64_t>(uint64_t(picture.width) * f, target->width - x));
  /* Each source row widened once, straight into its first target row, then copied to the other rows it covers. */
  for (uint32_t row = 0; row < picture.height; ++row) {
    const uint64_t top = uint64_t(y) + uint64_t(row) * f;
    // Rows only move down, so the first one below the target's bottom edge ends the whole picture.
    if (top >= target->height) return;
    uint32_t* first = &target->pixels[size_t(top) * target->width + x];
    const uint32_t* source = &picture.pixels[size_t(row) * picture.width];
    uint32_t at = 0;
    for (uint32_t column = 0; column < picture.width && at < width; ++column) {
      // The last block is cut at the clipped width: with f 3 and width 7 the runs are 3, 3 and 1
      // pixels.
      const uint32_t run = std::min(f, width - at);
      std::fill_n(first + at, run, source[column]);
      at += run;
    }
    for (uint32_t copy = 1; copy < f && top + copy < target->height; ++copy)
      std::copy_n(first, width, first + size_t(copy) * target->width);
  }
}

void ScaleTo(const Picture& picture, int factor, Picture* scaled) {
  const uint32_t f = uint32_t(std::max(factor, 1));
  scaled->width = picture.width * f;
  scaled->height = picture.height * f;
  // Pixels left from an earlier picture need no clearing, because ScaleInto at (0, 0) with the
  // same factor overwrites the whole of this exact size.
  scaled->pixels.resize(size_t(scaled->width) * scaled->height);
  ScaleInto(picture, factor, scaled, 0, 0);
}

Picture Scale(const Picture& picture, int factor) {
  if (factor <= 1) return picture;
  Picture scaled;
  ScaleTo(picture, factor, &scaled);
  return scaled;
}

SheetLayout::SheetLayout(size_t tiles, uint32_t tileWidth, uint32_t tileHeight, const gauge_formats::Font* font)
    : tiles_(tiles), tileWidth_(tileWidth), tileHeight_(tileHeight) {
  // An empty layout keeps its defaults: no bands and a size of 0 x 0, but one column, so BandOf
  // still has a nonzero divisor.
  if (tiles == 0) return;
  labelHeight_ = font != nullptr ? uint32_t(font->lineHeight) + 4 : 0;
  cellWidth_ = tileWidth + kGap;
  cellHeight_ = tileHeight + labelHeight_ + kGap;
  // As many columns as fit the maximum width, but at least one for a very wide tile and no more
  // than there are tiles. For 19 tiles of 472 x 128 without a font, cells are 480 x 136, 1592 /
  // 480 gives 3 columns, the rounded-up division gives 7 rows, and the sheet is 1448 x 960.
  columns_ = std::clamp<uint32_t>((kSheetMaxWidth - kGap) / std::max<uint32_t>(cellWidth_, 1), 1, uint32_t(tiles));
  rows_ = uint32_t((tiles + columns_ - 1) / columns_);
  width_ = kGap + columns_ * cellWidth_;
  height_ = kGap + rows_ * cellHeight_;
}

Picture SheetLayout::Blank() const {
  Picture sheet;
  sheet.width = width_;
  sheet.height = height_;
  sheet.pixels.assign(size_t(width_) * height_, kSheetBackground);
  return sheet;
}

void SheetLayout::BlankBand(size_t band, Picture* into) const {
  into->width = width_;
  into->height = BandRows(band);
  into->pixels.assign(size_t(into->width) * into->height, kSheetBackground);
}

std::vector<uint32_t> SheetLayout::BackgroundRow() const { return std::vector<uint32_t>(width_, kSheetBackground); }

size_t SheetLayout::TilesInBand(size_t band) const {
  if (band >= rows_) return 0;
  // The last band may be short: 19 tiles in 3 columns leave 19 - 18 = 1 for band 6.
  return std::min<size_t>(columns_, tiles_ - band * columns_);
}

uint32_t SheetLayout::BandRows(size_t band) const {
  if (band >= rows_) return 0;
  // Must agree with BandTop: band 0 takes the top gap too, so band 1 starts at kGap + cellHeight_,
  // and the bands' rows add up to the sheet's height without overlap.
  return band == 0 ? kGap + cellHeight_ : cellHeight_;
}

void SheetLayout::Draw(Picture* sheet, uint32_t top, size_t index, const std::string& label, const Picture& picture,
                       int scale, const gauge_formats::Font* font) const {
  if (index >= tiles_) return;
  const uint32_t x = kGap + uint32_t(index % columns_) * cellWidth_;
  const uint32_t cellTop = kGap + uint32_t(index / columns_) * cellHeight_;
  if (cellTop < top) return; /* a target that starts below the cell */
  // For a band drawn alone this is 0, except in band 0, whose top is the sheet's and leaves the
  // gap of 8 rows.
  const uint32_t y = cellTop - top;
  if (font != nullptr && labelHeight_ != 0) {
    /* Drawn on its own strip so that a long label is cut at its tile's edge. */
    Picture strip;
    strip.width = tileWidth_;
    strip.height = labelHeight_;
    strip.pixels.assign(size_t(strip.width) * strip.height, kSheetBackground);
    gauge_formats::DrawFontText(strip.pixels.data(), strip.width, strip.height, strip.width, *font, 0, 1, kSheetLabel,
                                label);
    Paste(sheet, strip, x, y);
  }
  // Clipping here is at the target's edges, not the cell's, so the enlarged picture must fit the
  // layout's tile size to stay off its neighbours.
  ScaleInto(picture, scale, sheet, x, y + labelHeight_);
}

Picture ContactSheet(const std::vector<SheetTile>& tiles, int scale, const gauge_formats::Font* font) {
  if (tiles.empty() || tiles.front().picture == nullptr) return {};
  uint32_t tileWidth = 0, tileHeight = 0;
  for (const SheetTile& tile : tiles) {
    // Width and height are maximized separately, so a cell may be larger than any one picture; a
    // smaller one sits at its cell's top left with background around it.
    tileWidth = std::max(tileWidth, tile.picture->width * uint32_t(scale));
    tileHeight = std::max(tileHeight, tile.picture->height * uint32_t(scale));
  }
  const SheetLayout layout(tiles.size(), tileWidth, tileHeight, font);
  Picture sheet = layout.Blank();
  for (size_t i = 0; i < tiles.size(); ++i) layout.Draw(&sheet, 0, i, tiles[i].label, *tiles[i].picture, scale, font);
  return sheet;
}

bool ReadLabelFont(const std::vector<std::string>& assetDirs, gauge_formats::Font* font) {
  std::string ignored;
  const std::string path = gauge_loader::FindAsset(kLabelFontName, assetDirs);
  return !path.empty() && gauge_formats::ReadFontFile(path, font, &ignored);
}

}  // namespace gauge_app
