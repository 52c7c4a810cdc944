/* Font file reading, writing and text drawing. */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>

#include "formats/font_file.h"
#include "formats/formats_io.h"
#include "formats_test_support.h"

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace gauge_formats;
using formats_test::GuardedPixels;

namespace {

/* Characters '?' (63), '@' (64), 'A' (65): a 2x2 glyph with partial coverage and
 * offsets, an empty glyph, and a 1x3 bar. Coverage is stored out of glyph order. */
Font SmallFont() {
  Font font;
  // Glyph i stands for character firstChar + i.
  font.firstChar = 63;
  font.lineHeight = 6;
  font.baseline = 4;
  // The offsets in the glyph table decide who owns which bytes: '?' reads four from 3, 'A' reads
  // three from 7. The three leading 9s belong to no glyph, and the encoder leaves them out.
  font.coverage = {9, 9, 9, /* 'A' */ 255, 128, 0, 255, /* '?' */ 200, 201, 202};
  font.glyphs = {
      {/*advance*/ 3, /*left*/ 1, /*top*/ 2, /*w*/ 2, /*h*/ 2, /*offset*/ 3},  // '?'
      {4, 0, 0, 0, 0, 0},                                                      // '@' draws nothing
      {2, -1, -1, 1, 3, 7},                                                    // 'A'
  };
  return font;
}

// Has to use EXPECT_TRUE, since the ASSERT macros do not work in a function that returns a value.
std::vector<uint8_t> Encoded(const Font& font) {
  std::vector<uint8_t> bytes;
  std::string error;
  EXPECT_TRUE(EncodeFont(font, &bytes, &error)) << error;
  return bytes;
}

TEST(FormatsFont, RoundTripKeepsEveryMetricAndCoverageByte) {
  std::vector<uint8_t> bytes = Encoded(SmallFont());
  // Header, three 8-byte glyph records, then 4 + 0 + 3 coverage bytes in glyph order.
  ASSERT_EQ(bytes.size(), kFontHeaderBytes + 3 * kFontGlyphBytes + 7);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "GFNT");

  Font font;
  std::string error;
  ASSERT_TRUE(ParseFont(bytes, "small.raw", &font, &error)) << error;
  EXPECT_EQ(font.name, "small.raw");
  EXPECT_EQ(font.firstChar, 63);
  EXPECT_EQ(font.lineHeight, 6);
  EXPECT_EQ(font.baseline, 4);
  ASSERT_EQ(font.glyphs.size(), 3u);
  // Find returns a pointer that is dereferenced unchecked here; the asserted glyph count makes
  // sure 'A' is there.
  const Glyph& a = *font.Find('A');
  EXPECT_EQ(a.advance, 2);
  // Left and top are signed, and a negative value must survive its trip through the file.
  EXPECT_EQ(a.left, -1);
  EXPECT_EQ(a.top, -1);
  EXPECT_EQ(a.width, 1);
  EXPECT_EQ(a.height, 3);
  const Glyph& q = *font.Find('?');
  // Coverage is looked up through the parsed offset rather than at index 3, because the file holds
  // only the 7 bytes that glyphs use and the offsets may differ from those in SmallFont.
  EXPECT_EQ(std::vector<uint8_t>(font.coverage.begin() + q.offset, font.coverage.begin() + q.offset + 4),
            (std::vector<uint8_t>{255, 128, 0, 255}));
  EXPECT_EQ(std::vector<uint8_t>(font.coverage.begin() + a.offset, font.coverage.begin() + a.offset + 3),
            (std::vector<uint8_t>{200, 201, 202}));
  // Re-encoding the parsed font gives the same bytes.
  EXPECT_EQ(Encoded(font), bytes);
}

TEST(FormatsFont, FileRoundTripNamesTheFontAfterItsFile) {
  formats_test::TempDir dir;
  std::string error;
  ASSERT_TRUE(WriteFontFile(dir.File("FTASCI10.RAW"), SmallFont(), &error)) << error;
  Font font;
  ASSERT_TRUE(ReadFontFile(dir.File("FTASCI10.RAW"), &font, &error)) << error;
  EXPECT_EQ(font.name, "FTASCI10.RAW");
  // The encoded forms are compared because the font that was read no longer has the unused 9s, so
  // its coverage differs from that of SmallFont.
  EXPECT_EQ(Encoded(font), Encoded(SmallFont()));
}

struct MalformedFont {
  const char* what;
  // Changes the encoded bytes in place, so each case needs a fresh copy.
  void (*spoil)(std::vector<uint8_t>&);
  const char* expected;
};

// The rows rely on this layout: version at byte 4, first character at 6, glyph count at 7, line
// height at 8, baseline at 9, coverage size at 12, then 8-byte glyph records. Starting at 254,
// three glyphs would end at 256. Baseline 7 fails against line height 6. Giving '?' a width of 255
// makes the glyphs need 255 * 2 + 3 = 513 bytes where the header says 7.
const MalformedFont kMalformedFonts[] = {
    {"empty file", [](std::vector<uint8_t>& b) { b.clear(); }, "truncated: magic"},
    {"cut in the header", [](std::vector<uint8_t>& b) { b.resize(9); }, "truncated: baseline"},
    {"cut in the glyph table", [](std::vector<uint8_t>& b) { b.resize(kFontHeaderBytes + 12); },
     "truncated: glyph"},
    {"cut in the coverage", [](std::vector<uint8_t>& b) { b.pop_back(); }, "truncated: glyph coverage"},
    {"bad magic", [](std::vector<uint8_t>& b) { b[0] = 'X'; }, "not a font file (bad magic)"},
    {"a bitmap's magic", [](std::vector<uint8_t>& b) { b[1] = 'P', b[2] = 'B', b[3] = 'G'; }, "bad magic"},
    {"newer version", [](std::vector<uint8_t>& b) { formats_test::Patch16(b, 4, 2); },
     "font version 2 is not supported (expected 1)"},
    {"no glyphs", [](std::vector<uint8_t>& b) { b[7] = 0; }, "glyph count 0 is not 1 to 255"},
    {"glyphs past 255", [](std::vector<uint8_t>& b) { b[6] = 254; }, "glyphs run past character 255"},
    {"zero line height", [](std::vector<uint8_t>& b) { b[8] = 0; }, "line height is 0"},
    {"baseline below the cell", [](std::vector<uint8_t>& b) { b[9] = 7; }, "baseline 7 lies below"},
    {"coverage size disagrees", [](std::vector<uint8_t>& b) { formats_test::Patch32(b, 12, 8); },
     "coverage size 8 does not match the glyphs' 7 bytes"},
    {"absurd coverage size", [](std::vector<uint8_t>& b) { formats_test::Patch32(b, 12, 0xFFFFFFFFu); },
     "does not match"},
    {"glyph wider than the coverage", [](std::vector<uint8_t>& b) { b[kFontHeaderBytes + 3] = 255; },
     "does not match"},
    {"trailing bytes", [](std::vector<uint8_t>& b) { b.push_back(0), b.push_back(0); },
     "2 unexpected bytes after the coverage"},
};

TEST(FormatsFont, EachMalformedFileGetsItsOwnErrorAndLeavesTheFontAlone) {
  for (const MalformedFont& c : kMalformedFonts) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bytes = Encoded(SmallFont());
    c.spoil(bytes);
    Font font;
    // 77 is a marker that must survive, since a failed parse may not touch the caller's font.
    font.lineHeight = 77;
    std::string error;
    EXPECT_FALSE(ParseFont(bytes, "FTASCI10.RAW", &font, &error));
    EXPECT_THAT(error, StartsWith("FTASCI10.RAW: "));
    EXPECT_THAT(error, HasSubstr(c.expected));
    EXPECT_EQ(font.lineHeight, 77);
    EXPECT_TRUE(font.glyphs.empty());
  }
}

TEST(FormatsFont, MissingFileNamesThePath) {
  Font font;
  std::string error;
  EXPECT_FALSE(ReadFontFile("no/such/dir/FTASCI10.RAW", &font, &error));
  // A file that cannot be opened is reported with its whole path, not just the file name.
  EXPECT_THAT(error, StartsWith("no/such/dir/FTASCI10.RAW: cannot open"));
}

TEST(FormatsFont, EncoderRefusesWhatTheReaderWouldRefuse) {
  struct Case {
    const char* what;
    // Works on the font in memory, before encoding, unlike the table above, which damages finished
    // bytes.
    void (*spoil)(Font&);
    const char* expected;
  } cases[] = {
      {"no glyphs", [](Font& f) { f.glyphs.clear(); }, "glyph count 0"},
      {"too many glyphs", [](Font& f) { f.glyphs.resize(256); }, "glyph count 256"},
      {"past 255", [](Font& f) { f.firstChar = 254; }, "run past character 255"},
      {"baseline", [](Font& f) { f.baseline = 9; }, "baseline 9"},
      {"coverage outside", [](Font& f) { f.glyphs[2].offset = 8; }, "glyph 65's coverage lies outside"},
  };
  // The coverage case moves 'A' to offset 8, where its three bytes would end at 11, past the 10
  // that exist. It is reported as character 65, that is 63 + 2, not as index 2.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Font font = SmallFont();
    c.spoil(font);
    // The output starts with other content to show that a refused font neither clears nor extends
    // it.
    std::vector<uint8_t> bytes{1, 2, 3};
    std::string error;
    EXPECT_FALSE(EncodeFont(font, &bytes, &error));
    EXPECT_THAT(error, HasSubstr(c.expected));
    EXPECT_EQ(bytes, (std::vector<uint8_t>{1, 2, 3}));
  }
}

// The three channels differ, so a blend that mixes them up gives a wrong colour.
constexpr uint32_t kUnder = 0x00204060;

TEST(FormatsFont, DrawBlendsCoverageAtTheGlyphOffsetsFromTheCellTop) {
  GuardedPixels surface(8, 6, 10, kUnder);
  // For the pixel with coverage 128, red is (255 * 128 + 32 * 127 + 127) / 255 = 144, or 0x90.
  // Green is (64 * 127 + 127) / 255 = 32, or 0x20, and blue comes to 48, or 0x30.
  DrawFontText(surface.pixels(), 8, 6, 10, SmallFont(), 2, 1, 0x00FF0000, "?");
  // '?' is 2x2 at left 1, top 2: pixels (3, 3), (4, 3), (3, 4), (4, 4).
  EXPECT_EQ(surface.At(3, 3), 0x00FF0000u);  // full coverage: the colour itself
  // half coverage (128): each channel (colour * 128 + under * 127 + 127) / 255
  EXPECT_EQ(surface.At(4, 3), 0x00902030u);
  EXPECT_EQ(surface.At(3, 4), kUnder);  // no coverage: untouched
  EXPECT_EQ(surface.At(4, 4), 0x00FF0000u);
  int changed = 0;
  for (uint32_t y = 0; y < 6; ++y)
    for (uint32_t x = 0; x < 8; ++x) changed += surface.At(x, y) != kUnder;
  // Four pixels in the glyph less the one with coverage 0.
  EXPECT_EQ(changed, 3);
  EXPECT_TRUE(surface.GuardsIntact());
}

TEST(FormatsFont, BlendEndsAreExactAndTheTopByteIsCleared) {
  // At coverage 255 or 0 one colour has weight 0, and the added 127 is too small to raise the
  // quotient, so the other colour comes back exactly.
  EXPECT_EQ(BlendCoverage(0xFF123456, 0xFFABCDEF, 255), 0x00ABCDEFu);
  EXPECT_EQ(BlendCoverage(0xFF123456, 0xFFABCDEF, 0), 0x00123456u);
  // (255 * 128 + 127) / 255 is 128.5, cut to 128, or 0x80.
  EXPECT_EQ(BlendCoverage(0x00000000, 0x00FFFFFF, 128), 0x00808080u);
}

TEST(FormatsFont, PenAdvancesPerGlyphAndUnknownCharactersDrawAsQuestionMark) {
  Font font = SmallFont();
  EXPECT_EQ(font.TextWidth("A@?"), 2 + 4 + 3);
  EXPECT_EQ(font.TextWidth("Z"), 3);  // no 'Z': drawn as '?'
  // Both surfaces start black and get the same text except for the unknown 'Z', so equal words
  // prove that it is drawn as '?'.
  GuardedPixels direct(12, 6, 12, 0), substituted(12, 6, 12, 0);
  DrawFontText(direct.pixels(), 12, 6, 12, font, 0, 0, 0x00FFFFFF, "@?");
  DrawFontText(substituted.pixels(), 12, 6, 12, font, 0, 0, 0x00FFFFFF, "@Z");
  EXPECT_EQ(direct.words, substituted.words);
  // '@' has no pixels but still moves the pen by 4; the left offset of 1 then puts '?' at x 5, and
  // its top offset at y 2.
  EXPECT_EQ(direct.At(4 + 1, 2), 0x00FFFFFFu);  // '?' starts after '@''s advance of 4

  // Without a '?' an unknown character is skipped and moves the pen by nothing.
  font.firstChar = 64;  // the glyphs are now '@', 'A', 'B'
  // The font now covers 64 to 66, so neither 1, 127 nor the substitute '?' at 63 has a glyph.
  EXPECT_EQ(font.TextWidth("\x01\x7F"), 0);
  // Callers of GlyphFor must be ready for null, which comes back when both the character and '?'
  // are missing.
  EXPECT_EQ(font.GlyphFor(200), nullptr);
}

TEST(FormatsFont, DrawingIsClippedOnEverySide) {
  struct Case {
    // The extremes test the arithmetic: from INT32_MAX any advance leaves the 32-bit range, and
    // from INT32_MIN the -1 offsets of 'A' do.
    int32_t x, y;
  } cases[] = {{-2, 1}, {6, 1}, {2, -3}, {2, 4}, {-1, -3}, {7, 5}, {INT32_MAX, 0}, {INT32_MIN, INT32_MIN},
               {0, INT32_MAX}, {INT32_MAX - 1, INT32_MAX - 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "at " << c.x << ", " << c.y);
    GuardedPixels surface(8, 6, 11, kUnder);
    // Only the guards are checked here, so this loop shows that nothing is written outside the
    // surface, not that the visible part is right.
    DrawFontText(surface.pixels(), 8, 6, 11, SmallFont(), c.x, c.y, 0x00FFFFFF, "?A?A");
    EXPECT_TRUE(surface.GuardsIntact());
  }
  // Partly visible: the '?' at x -2 keeps only its second column, at x 0.
  GuardedPixels surface(8, 6, 11, kUnder);
  // The pen at -2 plus the left offset of 1 puts the first column at x -1, where it is cut off,
  // and the second at x 0.
  DrawFontText(surface.pixels(), 8, 6, 11, SmallFont(), -2, 0, 0x00FFFFFF, "?");
  // White over 0x20, 0x40, 0x60 at coverage 128 gives 144, 160 and 176.
  EXPECT_EQ(surface.At(0, 2), 0x0090A0B0u);  // coverage 128
  EXPECT_EQ(surface.At(0, 3), 0x00FFFFFFu);
  EXPECT_EQ(surface.At(1, 2), kUnder);
}

TEST(FormatsFont, NoPixelsOrNoAreaDrawsNothing) {
  GuardedPixels surface(4, 4, 4, kUnder);
  // Null pixels, zero width and zero height must each return without writing. Only the last two
  // calls could change this surface.
  DrawFontText(nullptr, 4, 4, 4, SmallFont(), 0, 0, 0x00FFFFFF, "?");
  DrawFontText(surface.pixels(), 0, 4, 4, SmallFont(), 0, 0, 0x00FFFFFF, "?");
  DrawFontText(surface.pixels(), 4, 0, 4, SmallFont(), 0, 0, 0x00FFFFFF, "?");
  for (uint32_t y = 0; y < 4; ++y)
    for (uint32_t x = 0; x < 4; ++x) EXPECT_EQ(surface.At(x, y), kUnder);
}

TEST(FormatsFont, SurfaceOverloadUsesItsPitch) {
  GuardedPixels pixels(5, 6, 9, kUnder);
  Surface surface{pixels.pixels(), 5, 6, 9};
  DrawFontText(surface, SmallFont(), 0, 2, 0x00FFFFFF, "?");
  // Drawn at (0, 2), '?' has its corner at (1, 4). Row 4 starts at word 36 with the pitch of 9;
  // using the width of 5 would start it at word 20.
  EXPECT_EQ(pixels.At(1, 4), 0x00FFFFFFu);
  EXPECT_EQ(pixels.At(2, 5), 0x00FFFFFFu);
  EXPECT_TRUE(pixels.GuardsIntact());
}

}  // namespace
