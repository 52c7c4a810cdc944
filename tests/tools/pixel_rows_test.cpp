/* The SSE2 row kernels against their one-pixel definitions, and the clipped
 * drawing built on them against a pixel-by-pixel drawing of the same thing. */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "formats/bitmap_file.h"
#include "formats/font_file.h"
#include "formats/pixel_rows.h"
#include "formats_test_support.h"

using namespace gauge_formats;
using formats_test::GuardedPixels;

namespace {

constexpr uint32_t kGuardWord = 0x5A5A5A5Au;
/* Runs start this many words into their buffers, so every alignment mod 16 bytes is met. */
constexpr size_t kOffsets[] = {0, 1, 2, 3, 5};
constexpr size_t kLongestRun = 67;

std::vector<uint32_t> RandomWords(std::mt19937& random, size_t count) {
  std::vector<uint32_t> words(count);
  for (uint32_t& w : words) w = random();
  return words;
}

/* Coverage as glyphs have it: runs of 0 and 255 with edges in between. */
std::vector<uint8_t> RandomCoverage(std::mt19937& random, size_t count) {
  std::vector<uint8_t> coverage(count);
  for (uint8_t& c : coverage) {
    const uint32_t pick = random() % 4;
    c = pick == 0 ? 0 : pick == 1 ? 255 : uint8_t(random());
  }
  return coverage;
}

/* A destination of `count` words at `offset`, with guard words before and after. */
std::vector<uint32_t> Destination(std::mt19937& random, size_t offset, size_t count) {
  std::vector<uint32_t> words(offset + count + 8, kGuardWord);
  for (size_t i = 0; i < count; ++i) words[offset + i] = random();
  return words;
}

TEST(PixelRows, OpaqueCopyMatchesItsDefinitionForEveryLengthAndAlignment) {
  std::mt19937 random(20261221);
  for (size_t count = 0; count <= kLongestRun; ++count)
    for (size_t from : kOffsets)
      for (size_t to : kOffsets) {
        const std::vector<uint32_t> source = RandomWords(random, from + count + 4);
        std::vector<uint32_t> fast = Destination(random, to, count);
        std::vector<uint32_t> plain = fast;
        CopyOpaqueRow(fast.data() + to, source.data() + from, count);
        CopyOpaqueRowScalar(plain.data() + to, source.data() + from, count);
        ASSERT_EQ(fast, plain) << count << " words from offset " << from << " to offset " << to;
        for (size_t i = 0; i < count; ++i)
          ASSERT_EQ(plain[to + i], source[from + i] & 0x00FFFFFFu) << "word " << i << " of " << count;
        ASSERT_EQ(plain[to + count], kGuardWord) << count;
      }
}

TEST(PixelRows, CoverageBlendMatchesItsDefinitionForEveryLengthAndAlignment) {
  std::mt19937 random(7);
  for (size_t count = 0; count <= kLongestRun; ++count)
    for (size_t cover : kOffsets)
      for (size_t to : kOffsets) {
        const uint32_t colour = random();
        const std::vector<uint8_t> coverage = RandomCoverage(random, cover + count + 4);
        std::vector<uint32_t> fast = Destination(random, to, count);
        std::vector<uint32_t> plain = fast;
        const std::vector<uint32_t> before = fast;
        BlendCoverageRow(fast.data() + to, coverage.data() + cover, colour, count);
        BlendCoverageRowScalar(plain.data() + to, coverage.data() + cover, colour, count);
        ASSERT_EQ(fast, plain) << count << " pixels, coverage offset " << cover << ", line offset " << to
                               << ", colour " << std::hex << colour;
        for (size_t i = 0; i < count; ++i) {
          const uint8_t c = coverage[cover + i];
          ASSERT_EQ(plain[to + i], c == 0 ? before[to + i] : BlendCoverage(before[to + i], colour, c)) << i;
        }
        ASSERT_EQ(plain[to + count], kGuardWord) << count;
      }
}

/* Every coverage value over random pixels and colours, each checked against
 * the rounding written out: the nearest integer to the weighted mean (255 is
 * odd, so no mean lies halfway). */
TEST(PixelRows, EveryCoverageValueRoundsToTheNearestChannelValue) {
  std::mt19937 random(255);
  constexpr size_t kPixelsPerValue = 37; /* not a multiple of 4: the tail sees every value too */
  for (int pass = 0; pass < 8; ++pass) {
    const uint32_t colour = random();
    for (int value = 0; value < 256; ++value) {
      const std::vector<uint8_t> coverage(kPixelsPerValue, uint8_t(value));
      std::vector<uint32_t> fast = RandomWords(random, kPixelsPerValue);
      const std::vector<uint32_t> before = fast;
      BlendCoverageRow(fast.data(), coverage.data(), colour, kPixelsPerValue);
      for (size_t i = 0; i < kPixelsPerValue; ++i) {
        uint32_t expected = before[i];
        if (value != 0) {
          expected = 0;
          for (int shift = 0; shift < 24; shift += 8) {
            const double mean =
                (double((colour >> shift) & 0xFF) * value + double((before[i] >> shift) & 0xFF) * (255 - value)) /
                255.0;
            expected |= uint32_t(std::lround(mean)) << shift;
          }
        }
        ASSERT_EQ(fast[i], expected) << "coverage " << value << ", colour " << std::hex << colour << ", under "
                                     << before[i];
      }
    }
  }
}

/* ---- the clipped drawing on top of the kernels -------------------------- */

constexpr uint32_t kSurfaceWidth = 23, kSurfaceHeight = 9, kSurfacePitch = 29;

/* Positions that put a figure of the given side across each edge, wholly
 * inside, just off every side and far off. */
std::vector<int32_t> Positions(uint32_t side, uint32_t surface) {
  std::vector<int32_t> at = {INT32_MIN, -100000, 100000, INT32_MAX - 300};
  for (int64_t p = -int64_t(side) - 1; p <= int64_t(surface) + 1; ++p) at.push_back(int32_t(p));
  return at;
}

/* The bitmap blit one pixel at a time with a test per pixel. */
void BlitByPixel(GuardedPixels& surface, const Bitmap& bitmap, int32_t x, int32_t y, uint32_t frame) {
  const uint32_t* source = bitmap.Frame(frame);
  for (uint32_t row = 0; row < bitmap.height; ++row)
    for (uint32_t column = 0; column < bitmap.width; ++column) {
      const int64_t px = int64_t(x) + column, py = int64_t(y) + row;
      if (px < 0 || py < 0 || px >= surface.width || py >= surface.height) continue;
      surface.At(uint32_t(px), uint32_t(py)) = source[size_t(row) * bitmap.width + column] & 0x00FFFFFFu;
    }
}

TEST(PixelRows, BitmapBlitClippedAtEveryEdgeEqualsThePixelByPixelBlit) {
  std::mt19937 random(3);
  for (uint32_t side : {1u, 3u, 4u, 7u, 17u, 30u}) {
    Bitmap bitmap;
    bitmap.name = "sides.pbg";
    bitmap.width = side;
    bitmap.height = (side % 5) + 2;
    bitmap.frameCount = 2;
    bitmap.pixels = RandomWords(random, size_t(bitmap.width) * bitmap.height * 2);
    const uint32_t fill = random();
    for (int32_t x : Positions(bitmap.width, kSurfaceWidth))
      for (int32_t y : Positions(bitmap.height, kSurfaceHeight)) {
        GuardedPixels drawn(kSurfaceWidth, kSurfaceHeight, kSurfacePitch, fill);
        GuardedPixels expected(kSurfaceWidth, kSurfaceHeight, kSurfacePitch, fill);
        std::string error;
        ASSERT_TRUE(BlitBitmapFrame(drawn.pixels(), kSurfaceWidth, kSurfaceHeight, kSurfacePitch, bitmap, x, y, 1,
                                    &error))
            << error;
        BlitByPixel(expected, bitmap, x, y, 1);
        ASSERT_EQ(drawn.words, expected.words) << side << " wide at (" << x << ", " << y << ")";
      }
  }
}

/* DrawFontText one pixel at a time with a test per pixel. */
void TextByPixel(GuardedPixels& surface, const Font& font, int32_t x, int32_t y, uint32_t colour,
                 const std::string& text) {
  int64_t penX = x;
  for (char c : text) {
    const Glyph* glyph = font.GlyphFor(uint8_t(c));
    if (!glyph) continue;
    for (int row = 0; row < glyph->height; ++row)
      for (int column = 0; column < glyph->width; ++column) {
        const int64_t px = penX + glyph->left + column, py = int64_t(y) + glyph->top + row;
        const uint8_t alpha = font.coverage[glyph->offset + size_t(row) * glyph->width + column];
        if (alpha == 0 || px < 0 || py < 0 || px >= surface.width || py >= surface.height) continue;
        uint32_t& pixel = surface.At(uint32_t(px), uint32_t(py));
        pixel = BlendCoverage(pixel, colour, alpha);
      }
    penX += glyph->advance;
  }
}

/* Glyphs 'a'.. of widths 0 to 13 and varied heights and offsets, in random coverage. */
Font RandomFont(std::mt19937& random) {
  Font font;
  font.firstChar = 'a';
  font.lineHeight = 12;
  font.baseline = 9;
  for (uint8_t width = 0; width <= 13; ++width) {
    Glyph glyph;
    glyph.width = width;
    glyph.height = uint8_t(1 + width % 6);
    glyph.left = int8_t(int(width % 3) - 1);
    glyph.top = int8_t(int(width % 4) - 1);
    glyph.advance = uint8_t(width + 1);
    glyph.offset = uint32_t(font.coverage.size());
    const std::vector<uint8_t> coverage = RandomCoverage(random, size_t(glyph.width) * glyph.height);
    font.coverage.insert(font.coverage.end(), coverage.begin(), coverage.end());
    font.glyphs.push_back(glyph);
  }
  return font;
}

TEST(PixelRows, TextClippedAtEveryEdgeEqualsThePixelByPixelDrawing) {
  std::mt19937 random(11);
  const Font font = RandomFont(random);
  /* Single glyphs of every width, and a line of all of them. */
  std::vector<std::string> texts;
  for (char c = 'a'; c <= 'n'; ++c) texts.push_back(std::string(1, c));
  texts.push_back("nmlkjihgfedcba");
  for (const std::string& text : texts) {
    const uint32_t colour = random(), fill = random();
    const int64_t textWidth = font.TextWidth(text);
    for (int32_t x : Positions(uint32_t(textWidth), kSurfaceWidth))
      for (int32_t y : Positions(font.lineHeight, kSurfaceHeight)) {
        GuardedPixels drawn(kSurfaceWidth, kSurfaceHeight, kSurfacePitch, fill);
        GuardedPixels expected(kSurfaceWidth, kSurfaceHeight, kSurfacePitch, fill);
        DrawFontText(drawn.pixels(), kSurfaceWidth, kSurfaceHeight, kSurfacePitch, font, x, y, colour, text);
        TextByPixel(expected, font, x, y, colour, text);
        ASSERT_EQ(drawn.words, expected.words) << '"' << text << "\" at (" << x << ", " << y << ")";
      }
  }
}

}  // namespace
