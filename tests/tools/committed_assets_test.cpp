/* The committed files in assets/ are what the plug-ins and the host expect:
 * they parse, the panels are two 100 x 40 frames differing only in a lamp that
 * is brighter in frame 0, and the value text drawn where the gauges draw it
 * falls on the clear, dark value window. */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "formats/bitmap_file.h"
#include "formats/font_file.h"
#include "formats/sound_file.h"

using namespace gauge_formats;

namespace {

std::string Asset(const char* name) { return std::string(GAUGE_TEST_ASSET_DIR) + "/" + name; }

// Sum of the three colour channels, 0 to 765, ignoring the top byte. Pure red gives 255.
uint32_t Brightness(uint32_t pixel) { return ((pixel >> 16) & 0xFF) + ((pixel >> 8) & 0xFF) + (pixel & 0xFF); }

// A failed read only marks the test as failed and returns the font anyway, so callers must check
// it before relying on its glyphs.
Font LoadFont() {
  Font font;
  std::string error;
  EXPECT_TRUE(ReadFontFile(Asset("FTASCI10.RAW"), &font, &error)) << error;
  return font;
}

TEST(FormatsAssets, FontCoversPrintableAsciiWithTabularDigits) {
  Font font = LoadFont();
  ASSERT_FALSE(font.glyphs.empty());
  EXPECT_EQ(font.firstChar, 32);
  // 95 glyphs from character 32 reach 126, the last printable ASCII character.
  EXPECT_EQ(font.glyphs.size(), 95u);
  // Text at y 8 must fit in the top half of a 40-row gauge face and then some.
  EXPECT_GE(font.lineHeight, 8);
  EXPECT_LE(font.lineHeight, 16);
  const Glyph* zero = font.Find('0');
  ASSERT_NE(zero, nullptr);
  for (char c : std::string("0123456789.-")) {
    SCOPED_TRACE(c);
    const Glyph* glyph = font.Find(uint8_t(c));
    ASSERT_NE(glyph, nullptr);
    EXPECT_GT(int(glyph->width) * glyph->height, 0);
    // Digits, point and minus share one advance, so text keeps its width when a digit changes.
    EXPECT_EQ(glyph->advance, zero->advance);
    EXPECT_GE(glyph->top, 0);
    EXPECT_LE(glyph->top + glyph->height, font.lineHeight);
  }
  EXPECT_EQ(font.Find(' ')->width * font.Find(' ')->height, 0);
}

TEST(FormatsAssets, PanelsAreTwoFramesWithALampLitInFrameZero) {
  for (const char* name : {"ab_panel_l.pbg", "at_panel_l.pbg"}) {
    SCOPED_TRACE(name);
    Bitmap panel;
    std::string error;
    ASSERT_TRUE(ReadBitmapFile(Asset(name), &panel, &error)) << error;
    EXPECT_EQ(panel.width, 100u);
    EXPECT_EQ(panel.height, 40u);
    ASSERT_EQ(panel.frameCount, 2u);
    uint64_t lit = 0, unlit = 0;
    uint32_t litPeak = 0, unlitPeak = 0;
    // The minimums start at the panel size and the maximums at 0, so the first differing pixel
    // sets all four.
    uint32_t differing = 0, minX = 100, maxX = 0, minY = 40, maxY = 0;
    for (uint32_t y = 0; y < 40; ++y)
      for (uint32_t x = 0; x < 100; ++x) {
        // a is the lit frame, b the unlit one; equal pixels belong to the shared background and
        // are left out of the sums.
        uint32_t a = panel.Frame(0)[y * 100 + x], b = panel.Frame(1)[y * 100 + x];
        EXPECT_EQ(a >> 24, 0u);
        if (a == b) continue;
        ++differing;
        lit += Brightness(a);
        unlit += Brightness(b);
        litPeak = std::max(litPeak, Brightness(a));
        unlitPeak = std::max(unlitPeak, Brightness(b));
        minX = std::min(minX, x), maxX = std::max(maxX, x), minY = std::min(minY, y), maxY = std::max(maxY, y);
      }
    // This must stop the test before the spans below: with no differing pixel, maxX - minX would
    // be 0 - 100 and wrap around as unsigned.
    ASSERT_GT(differing, 20u);
    // The lit lamp must be more than 1.5 times as bright in total, written without division. With
    // 200 unlit, 300 lit fails and 301 passes.
    EXPECT_GT(2 * lit, 3 * unlit);
    EXPECT_GT(litPeak, 2 * unlitPeak);
    // The lamp is one compact spot, well away from the value text.
    EXPECT_LE(maxX - minX, 20u);
    EXPECT_LE(maxY - minY, 20u);
    EXPECT_GE(minX, 55u);
  }
}

TEST(FormatsAssets, ValueTextDrawnAtTwentyThreeEightLandsOnTheDarkWindow) {
  Font font = LoadFont();
  for (const char* name : {"ab_panel_l.pbg", "at_panel_l.pbg"}) {
    Bitmap panel;
    std::string error;
    ASSERT_TRUE(ReadBitmapFile(Asset(name), &panel, &error)) << error;
    for (const char* text : {"0.3", "255", "-0.5", "1000"}) {
      SCOPED_TRACE(std::string(name) + " " + text);
      std::vector<uint32_t> picture(100 * 40);
      ASSERT_TRUE(BlitBitmapFrame(picture.data(), 100, 40, 100, panel, 0, 0, 1, &error)) << error;
      // The text goes onto a copy, so comparing it with the panel finds the pixels the text
      // changed and what lay under them.
      std::vector<uint32_t> drawn = picture;
      DrawFontText(drawn.data(), 100, 40, 100, font, 23, 8, 0x00FF0000, text);
      uint32_t inked = 0;
      for (size_t i = 0; i < drawn.size(); ++i) {
        if (drawn[i] == picture[i]) continue;
        ++inked;
        // The panel pixel is tested, not the drawn one: under the text it must be nearly black,
        // below 60 of 765.
        EXPECT_LT(Brightness(picture[i]), 60u) << "text over a marking at x " << i % 100 << ", y " << i / 100;
      }
      // Without this, text that drew nothing would pass the loop above unnoticed.
      EXPECT_GT(inked, 10u);
    }
  }
}

TEST(FormatsAssets, ClicksAreShortAudibleSixteenBitMonoAndDiffer) {
  Sound up, down;
  std::string error;
  ASSERT_TRUE(ReadWavFile(Asset("switchup.wav"), &up, &error)) << error;
  ASSERT_TRUE(ReadWavFile(Asset("switchdn.wav"), &down, &error)) << error;
  for (const Sound* sound : {&up, &down}) {
    SCOPED_TRACE(sound->name);
    EXPECT_EQ(sound->channels, 1);
    EXPECT_EQ(sound->bitsPerSample, 16);
    EXPECT_GT(sound->DurationSeconds(), 0.01);
    EXPECT_LT(sound->DurationSeconds(), 0.5);
    int peak = 0;
    // Samples are two bytes, low byte first, and the bound i + 1 skips an odd byte at the end. The
    // cast to int16_t restores the sign, and widening to int before abs keeps the lowest value
    // valid: bytes 0x00, 0x80 give -32768, whose magnitude does not fit 16 bits.
    for (size_t i = 0; i + 1 < sound->data.size(); i += 2)
      peak = std::max(peak, std::abs(int(int16_t(sound->data[i] | sound->data[i + 1] << 8))));
    // About a quarter of full scale, so a silent or very faint file fails.
    EXPECT_GT(peak, 8000);
  }
  EXPECT_NE(up.data, down.data);
}

}  // namespace
