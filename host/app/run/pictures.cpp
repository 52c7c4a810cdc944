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

constexpr uint32_t kSheetBackground = 0x00202428;
constexpr uint32_t kSheetLabel = 0x00E8E8E0;
constexpr int kSheetGap = 8;
constexpr int kSheetMaxWidth = 1600;

/* Copies picture into target at (x, y), clipped. */
void Paste(Picture* target, const Picture& picture, uint32_t x, uint32_t y) {
  if (x >= target->width) return;
  const uint32_t width = std::min(picture.width, target->width - x);
  for (uint32_t row = 0; row < picture.height && y + row < target->height; ++row)
    std::copy_n(&picture.pixels[size_t(row) * picture.width], width, &target->pixels[size_t(y + row) * target->width + x]);
}

}  // namespace

Picture Scale(const Picture& picture, int factor) {
  if (factor <= 1) return picture;
  Picture scaled;
  scaled.width = picture.width * uint32_t(factor);
  scaled.height = picture.height * uint32_t(factor);
  scaled.pixels.resize(size_t(scaled.width) * scaled.height);
  /* Each source row widened once, then copied to the factor rows it covers. */
  for (uint32_t y = 0; y < picture.height; ++y) {
    uint32_t* first = &scaled.pixels[size_t(y) * uint32_t(factor) * scaled.width];
    for (uint32_t x = 0; x < picture.width; ++x) std::fill_n(first + size_t(x) * uint32_t(factor), factor, picture.At(x, y));
    for (int copy = 1; copy < factor; ++copy) std::copy_n(first, scaled.width, first + size_t(copy) * scaled.width);
  }
  return scaled;
}

Picture ContactSheet(const std::vector<SheetTile>& tiles, int scale, const gauge_formats::Font* font) {
  Picture sheet;
  if (tiles.empty() || tiles.front().picture == nullptr) return sheet;
  uint32_t tileWidth = 0, tileHeight = 0;
  for (const SheetTile& tile : tiles) {
    tileWidth = std::max(tileWidth, tile.picture->width * uint32_t(scale));
    tileHeight = std::max(tileHeight, tile.picture->height * uint32_t(scale));
  }
  const uint32_t labelHeight = font != nullptr ? uint32_t(font->lineHeight) + 4 : 0;
  const uint32_t cellWidth = tileWidth + kSheetGap, cellHeight = tileHeight + labelHeight + kSheetGap;
  const uint32_t columns =
      std::clamp<uint32_t>((kSheetMaxWidth - kSheetGap) / std::max<uint32_t>(cellWidth, 1), 1, uint32_t(tiles.size()));
  const uint32_t rows = uint32_t((tiles.size() + columns - 1) / columns);
  sheet.width = kSheetGap + columns * cellWidth;
  sheet.height = kSheetGap + rows * cellHeight;
  sheet.pixels.assign(size_t(sheet.width) * sheet.height, kSheetBackground);
  for (size_t i = 0; i < tiles.size(); ++i) {
    const uint32_t x = kSheetGap + uint32_t(i % columns) * cellWidth;
    const uint32_t y = kSheetGap + uint32_t(i / columns) * cellHeight;
    if (font != nullptr) {
      /* Drawn on its own strip so that a long label is cut at its tile's edge. */
      Picture label;
      label.width = tileWidth;
      label.height = labelHeight;
      label.pixels.assign(size_t(label.width) * label.height, kSheetBackground);
      gauge_formats::DrawFontText(label.pixels.data(), label.width, label.height, label.width, *font, 0, 1,
                                  kSheetLabel, tiles[i].label);
      Paste(&sheet, label, x, y);
    }
    Paste(&sheet, Scale(*tiles[i].picture, scale), x, y + labelHeight);
  }
  return sheet;
}

bool ReadLabelFont(const std::vector<std::string>& assetDirs, gauge_formats::Font* font) {
  std::string ignored;
  const std::string path = gauge_loader::FindAsset(kLabelFontName, assetDirs);
  return !path.empty() && gauge_formats::ReadFontFile(path, font, &ignored);
}

}  // namespace gauge_app
