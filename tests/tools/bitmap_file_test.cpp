/* Panel bitmap reading, writing and blitting. */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>

#include "formats/bitmap_file.h"
#include "formats_test_support.h"

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace gauge_formats;
using formats_test::GuardedPixels;

namespace {

/* Two 3x2 frames; every word distinct, frame 1's words have 0x10 in the red channel,
 * and one word carries a non-zero top byte that a blit must drop. */
Bitmap TwoFrames() {
  // Pixels run frame by frame, each frame row by row from the top, so pixel (x, y) of frame f is
  // word f * 6 + y * 3 + x. The word 0xFF000006 is index 5: frame 0, column 2, row 1.
  Bitmap bitmap;
  bitmap.name = "ab_panel_l.pbg";
  bitmap.width = 3;
  bitmap.height = 2;
  bitmap.frameCount = 2;
  bitmap.pixels = {0x000001, 0x000002, 0x000003, 0x000004, 0x000005, 0xFF000006,
                   0x100001, 0x100002, 0x100003, 0x100004, 0x100005, 0x100006};
  return bitmap;
}

// Uses EXPECT_TRUE because the ASSERT macros return from the function without a value and so need
// a void function. After a failed encode the caller still gets a vector and the test is marked as
// failed.
std::vector<uint8_t> Encoded(const Bitmap& bitmap) {
  std::vector<uint8_t> bytes;
  std::string error;
  EXPECT_TRUE(EncodeBitmap(bitmap, &bytes, &error)) << error;
  return bytes;
}

TEST(FormatsBitmap, RoundTripKeepsSizeFramesAndEveryWord) {
  std::vector<uint8_t> bytes = Encoded(TwoFrames());
  // 16 header bytes plus 12 words of 4 bytes make 64.
  ASSERT_EQ(bytes.size(), kBitmapHeaderBytes + 12 * 4);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "GPBG");
  // Words are little-endian: the first pixel 0x000001 starts with byte 1.
  EXPECT_EQ(bytes[kBitmapHeaderBytes], 1);
  // Byte 3 of the sixth word is its top byte. The file format keeps it; only the blit drops it.
  EXPECT_EQ(bytes[kBitmapHeaderBytes + 4 * 5 + 3], 0xFF);

  Bitmap bitmap;
  std::string error;
  ASSERT_TRUE(ParseBitmap(bytes, "x.pbg", &bitmap, &error)) << error;
  // The name comes from the argument, not from the encoded bitmap, which was called
  // ab_panel_l.pbg.
  EXPECT_EQ(bitmap.name, "x.pbg");
  EXPECT_EQ(bitmap.width, 3u);
  EXPECT_EQ(bitmap.height, 2u);
  EXPECT_EQ(bitmap.frameCount, 2u);
  EXPECT_EQ(bitmap.pixels, TwoFrames().pixels);
  // Frame 1 starts at word 6, right after the six words of frame 0. An index equal to the frame
  // count gives null.
  EXPECT_EQ(bitmap.Frame(1)[0], 0x100001u);
  EXPECT_EQ(bitmap.Frame(2), nullptr);
}

TEST(FormatsBitmap, FileRoundTrip) {
  formats_test::TempDir dir;
  std::string error;
  ASSERT_TRUE(WriteBitmapFile(dir.File("at_panel_l.pbg"), TwoFrames(), &error)) << error;
  Bitmap bitmap;
  ASSERT_TRUE(ReadBitmapFile(dir.File("at_panel_l.pbg"), &bitmap, &error)) << error;
  // The reader takes the name from the last part of the path, replacing the ab_panel_l.pbg that
  // TwoFrames set.
  EXPECT_EQ(bitmap.name, "at_panel_l.pbg");
  EXPECT_EQ(bitmap.pixels, TwoFrames().pixels);
}

// One way to damage a good file, with a part of the error it must cause.
struct MalformedBitmap {
  const char* what;
  // A plain function pointer is enough because the lambdas in the table capture nothing.
  void (*spoil)(std::vector<uint8_t>&);
  const char* expected;
};

// Each row damages a good 64-byte file: version at byte 4, frame count at 6, width at 8, height at
// 12, pixels from 16. Cutting to 13 bytes leaves a single byte of the height, so that field is the
// one named. The absurd sizes must give the size error, not a truncation error, although the file
// is far too short for them as well.
const MalformedBitmap kMalformedBitmaps[] = {
    {"empty file", [](std::vector<uint8_t>& b) { b.clear(); }, "truncated: magic"},
    {"cut in the header", [](std::vector<uint8_t>& b) { b.resize(13); }, "truncated: height"},
    {"cut in the last frame", [](std::vector<uint8_t>& b) { b.resize(b.size() - 3); },
     "truncated: frame pixels needs 48 bytes at offset 16, file has 61"},
    {"only one frame's pixels", [](std::vector<uint8_t>& b) { b.resize(kBitmapHeaderBytes + 24); },
     "truncated: frame pixels"},
    {"bad magic", [](std::vector<uint8_t>& b) { b[3] = 'X'; }, "not a panel bitmap file (bad magic)"},
    {"a font's magic", [](std::vector<uint8_t>& b) { b[1] = 'F', b[2] = 'N', b[3] = 'T'; }, "bad magic"},
    {"unknown version", [](std::vector<uint8_t>& b) { formats_test::Patch16(b, 4, 0); },
     "panel bitmap version 0 is not supported (expected 1)"},
    {"zero width", [](std::vector<uint8_t>& b) { formats_test::Patch32(b, 8, 0); }, "size 0 x 2 is not 1 to 4096"},
    {"zero height", [](std::vector<uint8_t>& b) { formats_test::Patch32(b, 12, 0); }, "size 3 x 0"},
    {"absurd width", [](std::vector<uint8_t>& b) { formats_test::Patch32(b, 8, 0x40000000u); },
     "size 1073741824 x 2 is not 1 to 4096"},
    {"absurd height", [](std::vector<uint8_t>& b) { formats_test::Patch32(b, 12, 0xFFFFFFFFu); },
     "size 3 x 4294967295"},
    {"no frames", [](std::vector<uint8_t>& b) { formats_test::Patch16(b, 6, 0); }, "frame count 0 is not 1 to 64"},
    {"absurd frame count", [](std::vector<uint8_t>& b) { formats_test::Patch16(b, 6, 65535); },
     "frame count 65535"},
    {"pictures too large in all", [](std::vector<uint8_t>& b) {
       // Each side is at its own limit of 4096, so only the total can fail: two such frames need
       // 33,554,432 pixels. One frame of this size is accepted, as a later test shows.
       formats_test::Patch32(b, 8, 4096), formats_test::Patch32(b, 12, 4096);
     },
     "exceed the limit"},
    {"trailing bytes", [](std::vector<uint8_t>& b) { b.push_back(7); }, "1 unexpected bytes after the last frame"},
};

TEST(FormatsBitmap, EachMalformedFileGetsItsOwnErrorAndLeavesTheBitmapAlone) {
  for (const MalformedBitmap& c : kMalformedBitmaps) {
    SCOPED_TRACE(c.what);
    // The file is encoded afresh for each case, since spoil changes it in place.
    std::vector<uint8_t> bytes = Encoded(TwoFrames());
    c.spoil(bytes);
    Bitmap bitmap;
    // 55 is a marker. The parser may write to the bitmap only once the whole file has been
    // accepted, so the marker and the empty pixel list must survive every failure.
    bitmap.width = 55;
    std::string error;
    EXPECT_FALSE(ParseBitmap(bytes, "ab_panel_l.pbg", &bitmap, &error));
    EXPECT_THAT(error, StartsWith("ab_panel_l.pbg: "));
    EXPECT_THAT(error, HasSubstr(c.expected));
    EXPECT_EQ(bitmap.width, 55u);
    EXPECT_TRUE(bitmap.pixels.empty());
  }
}

TEST(FormatsBitmap, TheLargestSingleFrameIsReadBecauseTheLimitCountsPixelsNotTheHeader) {
  formats_test::TempDir dir;
  Bitmap big;
  big.width = big.height = kBitmapMaxSide;
  big.frameCount = 1;
  // 4096 * 4096 pixels are 67,108,864 bytes, and the header makes the file 16 bytes larger than
  // that. A limit that compared the file size would refuse it.
  big.pixels.assign(size_t(kBitmapMaxSide) * kBitmapMaxSide, 0x00123456u);
  // The last pixel differs from the fill, so a lost or misplaced end of the file shows up.
  big.pixels.back() = 0x00ABCDEFu;
  std::string error;
  ASSERT_TRUE(WriteBitmapFile(dir.File("big.pbg"), big, &error)) << error;
  Bitmap read;
  ASSERT_TRUE(ReadBitmapFile(dir.File("big.pbg"), &read, &error)) << error;
  EXPECT_EQ(read.width, kBitmapMaxSide);
  EXPECT_EQ(read.pixels.size(), big.pixels.size());
  EXPECT_EQ(read.pixels.back(), 0x00ABCDEFu);
}

TEST(FormatsBitmap, EncoderChecksThePixelCount) {
  Bitmap bitmap = TwoFrames();
  // 11 words remain, while 2 frames of 3 x 2 need 12.
  bitmap.pixels.pop_back();
  std::vector<uint8_t> bytes;
  std::string error;
  EXPECT_FALSE(EncodeBitmap(bitmap, &bytes, &error));
  EXPECT_EQ(error, "ab_panel_l.pbg: holds 11 pixels, its frames need 12");
  bitmap = TwoFrames();
  // Here the pixel count is wrong too, but the frame count is what gets reported. After both
  // refusals the output is still empty.
  bitmap.frameCount = 0;
  EXPECT_FALSE(EncodeBitmap(bitmap, &bytes, &error));
  EXPECT_THAT(error, HasSubstr("frame count 0"));
  EXPECT_TRUE(bytes.empty());
}

// Background colour that matches no word of TwoFrames, so any pixel that differs from it was
// drawn.
constexpr uint32_t kUnder = 0x00777777;

TEST(FormatsBitmap, BlitCopiesTheChosenFrameOpaquelyWithoutTheTopByte) {
  // Rows are 5 pixels wide but 7 words apart, which leaves two words per row that the blit must
  // not write.
  GuardedPixels surface(5, 4, 7, kUnder);
  std::string error;
  // The last numbers are x, y and frame. Frame 1 at (1, 1) covers x 1 to 3 and y 1 to 2.
  ASSERT_TRUE(BlitBitmapFrame(surface.pixels(), 5, 4, 7, TwoFrames(), 1, 1, 1, &error)) << error;
  EXPECT_EQ(surface.At(1, 1), 0x100001u);
  EXPECT_EQ(surface.At(3, 2), 0x100006u);
  EXPECT_EQ(surface.At(3, 0), kUnder);
  // Frame 0 at (2, 2) overlaps the first picture at (2, 2) and (3, 2) and replaces it there.
  ASSERT_TRUE(BlitBitmapFrame(surface.pixels(), 5, 4, 7, TwoFrames(), 2, 2, 0, &error)) << error;
  EXPECT_EQ(surface.At(2, 2), 0x000001u);
  EXPECT_EQ(surface.At(4, 3), 0x000006u);  // stored as 0xFF000006
  EXPECT_EQ(surface.At(0, 0), kUnder);
  EXPECT_EQ(surface.At(0, 3), kUnder);
  EXPECT_TRUE(surface.GuardsIntact());
}

TEST(FormatsBitmap, BlitIsClippedOnEverySide) {
  struct Case {
    // The count is visible columns times visible rows. At (-1, 0) columns 1 and 2 remain in both
    // rows, so 4; at (3, 3) two columns of one row remain, so 2. The INT32 extremes catch clipping
    // that adds the frame size to the position in 32 bits, where it would overflow.
    int32_t x, y;
    uint32_t expectChanged;
  } cases[] = {{-1, 0, 4},  {-2, -1, 1}, {3, 3, 2},         {4, 1, 2},       {-3, 0, 0},  {0, 4, 0},
               {5, 0, 0},   {0, -2, 0},  {INT32_MAX, 0, 0}, {INT32_MIN, 0, 0}, {0, INT32_MAX, 0},
               {INT32_MIN, INT32_MIN, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "at " << c.x << ", " << c.y);
    GuardedPixels surface(5, 4, 6, kUnder);
    std::string error;
    // A frame that lies wholly outside the surface is still a success, not an error.
    EXPECT_TRUE(BlitBitmapFrame(surface.pixels(), 5, 4, 6, TwoFrames(), c.x, c.y, 0, &error)) << error;
    uint32_t changed = 0;
    for (uint32_t y = 0; y < 4; ++y)
      for (uint32_t x = 0; x < 5; ++x) changed += surface.At(x, y) != kUnder;
    EXPECT_EQ(changed, c.expectChanged);
    EXPECT_TRUE(surface.GuardsIntact());
  }
  // The visible part is the right part of the frame: at x -2 column 2 lands at x 0.
  GuardedPixels surface(5, 4, 6, kUnder);
  // Passing null for the error is allowed.
  ASSERT_TRUE(BlitBitmapFrame(surface.pixels(), 5, 4, 6, TwoFrames(), -2, -1, 0, nullptr));
  EXPECT_EQ(surface.At(0, 0), 0x000006u);
}

TEST(FormatsBitmap, FrameOutOfRangeDrawsNothingAndSaysWhy) {
  // 2 is the first index past the end. With 0xFFFFFFFF, a 32-bit product of index and frame size
  // would wrap.
  for (uint32_t frame : {2u, 7u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(frame);
    GuardedPixels surface(5, 4, 5, kUnder);
    std::string error;
    EXPECT_FALSE(BlitBitmapFrame(surface.pixels(), 5, 4, 5, TwoFrames(), 0, 0, frame, &error));
    EXPECT_EQ(error, "ab_panel_l.pbg: frame " + std::to_string(frame) + " does not exist (the bitmap has 2 frames)");
    // The pitch equals the width, so the surface has exactly 5 * 4 = 20 pixels and all must be
    // unchanged.
    EXPECT_EQ(std::count(surface.words.begin(), surface.words.end(), kUnder), 20);
  }
  // An empty (never loaded) bitmap has no frame 0 either.
  std::string error;
  // The missing frame is reported even though the pixels are null; null pixels count as success
  // only when the frame exists.
  EXPECT_FALSE(BlitBitmapFrame(nullptr, 5, 4, 5, Bitmap{}, 0, 0, 0, &error));
  EXPECT_THAT(error, HasSubstr("frame 0 does not exist (the bitmap has 0 frames)"));
}

TEST(FormatsBitmap, SurfaceOverloadUsesItsPitchAndNullPixelsAreFine) {
  GuardedPixels pixels(4, 3, 9, kUnder);
  Surface surface{pixels.pixels(), 4, 3, 9};
  EXPECT_TRUE(BlitBitmapFrame(surface, TwoFrames(), 0, 1, 1, nullptr));
  // This is row 1 of the frame, drawn at y 2, which starts at word 18 with the pitch of 9.
  // Stepping by the width of 4 would put it at word 8.
  EXPECT_EQ(pixels.At(0, 2), 0x100004u);
  EXPECT_TRUE(pixels.GuardsIntact());
  Surface empty{nullptr, 4, 3, 9};
  EXPECT_TRUE(BlitBitmapFrame(empty, TwoFrames(), 0, 0, 0, nullptr));
}

}  // namespace
