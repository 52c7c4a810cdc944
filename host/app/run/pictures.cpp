/* pictures.cpp - PNG coding through stb, enlargement, comparison, contact sheet. */
#include "app/run/pictures.h"

#include <algorithm>
#include <cstdlib>

#include "formats/font_file.h"
#include "formats/formats_io.h"
#include "formats/stb_impl.h"
#include "output/text.h"
#include "loader/search_paths.h"

namespace gauge_app {

using gauge_formats::JoinPath;

namespace {

/* Decoding a hostile PNG must not allocate without bound: golden pictures of
 * a panel are never this large. */
constexpr uint32_t kMaxDecodedSide = 8192;

constexpr uint32_t kRed = 0x00FF0000;
constexpr uint32_t kSheetBackground = 0x00202428;
constexpr uint32_t kSheetLabel = 0x00E8E8E0;
constexpr int kSheetGap = 8;
constexpr int kSheetMaxWidth = 1600;

int Channel(uint32_t pixel, int shift) { return int((pixel >> shift) & 0xFF); }

int ChannelDifference(uint32_t a, uint32_t b) {
  int worst = 0;
  for (int shift : {16, 8, 0}) worst = std::max(worst, std::abs(Channel(a, shift) - Channel(b, shift)));
  return worst;
}

void AppendBytes(void* context, void* data, int size) {
  auto* out = static_cast<std::vector<uint8_t>*>(context);
  const auto* bytes = static_cast<const uint8_t*>(data);
  out->insert(out->end(), bytes, bytes + size);
}

/* Copies picture into target at (x, y), clipped. */
void Paste(Picture* target, const Picture& picture, uint32_t x, uint32_t y) {
  for (uint32_t row = 0; row < picture.height && y + row < target->height; ++row)
    for (uint32_t col = 0; col < picture.width && x + col < target->width; ++col)
      target->pixels[size_t(y + row) * target->width + x + col] = picture.At(col, row);
}

}  // namespace

bool EncodePng(const Picture& picture, std::vector<uint8_t>* png) {
  if (picture.width == 0 || picture.height == 0) return false;
  std::vector<uint8_t> rgb(size_t(picture.width) * picture.height * 3);
  for (size_t i = 0; i < picture.pixels.size(); ++i) {
    rgb[i * 3 + 0] = uint8_t(picture.pixels[i] >> 16);
    rgb[i * 3 + 1] = uint8_t(picture.pixels[i] >> 8);
    rgb[i * 3 + 2] = uint8_t(picture.pixels[i]);
  }
  png->clear();
  return stbi_write_png_to_func(AppendBytes, png, int(picture.width), int(picture.height), 3, rgb.data(),
                                int(picture.width) * 3) != 0;
}

bool DecodePng(const std::vector<uint8_t>& bytes, Picture* picture, std::string* error) {
  int width = 0, height = 0, channels = 0;
  if (!stbi_info_from_memory(bytes.data(), int(bytes.size()), &width, &height, &channels)) {
    *error = "not a PNG picture";
    return false;
  }
  if (width <= 0 || height <= 0 || uint32_t(width) > kMaxDecodedSide || uint32_t(height) > kMaxDecodedSide) {
    *error = "picture of " + std::to_string(width) + " x " + std::to_string(height) + " pixels is too large";
    return false;
  }
  unsigned char* rgb = stbi_load_from_memory(bytes.data(), int(bytes.size()), &width, &height, &channels, 3);
  if (rgb == nullptr) {
    /* stb's reason can quote a chunk name, bytes straight from the file. */
    *error = gauge_output::EscapeControls(std::string("cannot decode the PNG: ") + stbi_failure_reason());
    return false;
  }
  picture->width = uint32_t(width);
  picture->height = uint32_t(height);
  picture->pixels.resize(size_t(width) * height);
  for (size_t i = 0; i < picture->pixels.size(); ++i)
    picture->pixels[i] = (uint32_t(rgb[i * 3]) << 16) | (uint32_t(rgb[i * 3 + 1]) << 8) | rgb[i * 3 + 2];
  stbi_image_free(rgb);
  return true;
}

Picture Scale(const Picture& picture, int factor) {
  if (factor <= 1) return picture;
  Picture scaled;
  scaled.width = picture.width * uint32_t(factor);
  scaled.height = picture.height * uint32_t(factor);
  scaled.pixels.resize(size_t(scaled.width) * scaled.height);
  for (uint32_t y = 0; y < scaled.height; ++y)
    for (uint32_t x = 0; x < scaled.width; ++x)
      scaled.pixels[size_t(y) * scaled.width + x] = picture.At(x / uint32_t(factor), y / uint32_t(factor));
  return scaled;
}

Comparison Compare(const Picture& actual, const Picture& golden, int maxChannelDiff) {
  Comparison result;
  result.sameSize = actual.width == golden.width && actual.height == golden.height;
  const uint32_t width = std::max(actual.width, golden.width), height = std::max(actual.height, golden.height);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      const bool inActual = x < actual.width && y < actual.height, inGolden = x < golden.width && y < golden.height;
      if (!inActual || !inGolden) {
        ++result.differing;
        continue;
      }
      const int difference = ChannelDifference(actual.At(x, y), golden.At(x, y));
      result.worstChannel = std::max(result.worstChannel, difference);
      if (difference > maxChannelDiff) ++result.differing;
    }
  return result;
}

Picture DifferencePicture(const Picture& actual, const Picture& golden, int maxChannelDiff) {
  Picture out;
  out.width = std::max(actual.width, golden.width);
  out.height = std::max(actual.height, golden.height);
  out.pixels.assign(size_t(out.width) * out.height, kRed);
  for (uint32_t y = 0; y < out.height; ++y)
    for (uint32_t x = 0; x < out.width; ++x) {
      if (x >= actual.width || y >= actual.height || x >= golden.width || y >= golden.height) continue;
      const uint32_t a = actual.At(x, y);
      if (ChannelDifference(a, golden.At(x, y)) > maxChannelDiff) continue;
      /* A dim grey copy keeps the gauge recognisable without competing with the red. */
      const uint32_t grey = uint32_t(Channel(a, 16) * 3 + Channel(a, 8) * 6 + Channel(a, 0)) / 10 / 3 + 16;
      out.pixels[size_t(y) * out.width + x] = (grey << 16) | (grey << 8) | grey;
    }
  return out;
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
