/* The PNG writer: every file is a well-formed PNG (signature, header, chunk
 * lengths and checksums, nothing after IEND) that decodes to exactly the
 * pixels it was given, for the picture shapes the host writes and for noise
 * that defeats every filter. */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "formats/png_write.h"
#include "formats/stb_impl.h"

using gauge_formats::DeflatePngStripe;
using gauge_formats::JoinPngStripes;
using gauge_formats::PngStripe;
using gauge_formats::PngStripesAvailable;
using gauge_formats::WritePngRgb;

namespace {

/* The PNG checksum, bit by bit: slow and independent of any library. */
uint32_t Crc32(const uint8_t* data, size_t size) {
  // The register starts at all ones and is inverted at the end, as PNG requires. Bits go in lowest
  // first, which is why the polynomial appears in its reversed form.
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    // 0u - (crc & 1u) is all ones when the bit about to be shifted out is 1 and zero otherwise, so
    // the polynomial is mixed in only for a 1 bit, without a branch.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// PNG stores its integers with the highest byte first. The caller must have four readable bytes at
// the pointer.
uint32_t Big32(const uint8_t* at) {
  return (uint32_t(at[0]) << 24) | (uint32_t(at[1]) << 16) | (uint32_t(at[2]) << 8) | at[3];
}

/* Walks the chunks; an empty string when the file is well formed, else what is wrong. */
std::string Malformation(const std::vector<uint8_t>& png, uint32_t width, uint32_t height) {
  static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (png.size() < 8 || std::memcmp(png.data(), kSignature, 8) != 0) return "no PNG signature";
  size_t at = 8;
  bool header = false, data = false, end = false;
  while (at < png.size()) {
    // Tested at the top of the loop, so a single byte left after IEND is enough to get here and be
    // reported.
    if (end) return "bytes after IEND";
    // A chunk has at least 12 bytes: length, type and checksum, four each. The loop condition
    // keeps at below the size, so the subtraction cannot wrap.
    if (png.size() - at < 12) return "a chunk cut short at " + std::to_string(at);
    const uint32_t length = Big32(&png[at]);
    // The length is compared with what remains rather than added to at, so a huge length cannot
    // overflow the sum. Every later read in this chunk relies on this test.
    if (png.size() - at - 12 < length) return "a chunk longer than the file at " + std::to_string(at);
    const std::string type(reinterpret_cast<const char*>(&png[at + 4]), 4);
    // The checksum covers the type and the body but not the length field, hence length + 4 bytes
    // starting at the type. The stored value follows the body.
    if (Crc32(&png[at + 4], length + 4) != Big32(&png[at + 8 + length])) return "wrong checksum of " + type;
    const uint8_t* body = &png[at + 8];
    if (!header && type != "IHDR") return "the first chunk is " + type;
    if (type == "IHDR") {
      // The length is tested first, because the reads of body[0] to body[12] need all 13 bytes.
      if (length != 13 || Big32(body) != width || Big32(body + 4) != height) return "wrong IHDR size";
      if (body[8] != 8 || body[9] != 2 || body[10] != 0 || body[11] != 0 || body[12] != 0)
        return "IHDR is not 8-bit RGB, deflate, no interlace";
      header = true;
    } else if (type == "IDAT") {
      data = true;
    } else if (type == "IEND") {
      if (length != 0) return "IEND with data";
      end = true;
    }
    at += 12 + length;
  }
  // A file that is nothing but the signature never enters the loop and is reported here.
  if (!data) return "no IDAT";
  if (!end) return "no IEND";
  return "";
}

// The name becomes the end of the test's name, so within a suite it must be unique and made of
// letters, digits and underscores. Shapes inside a Cut leave it empty, as the cut has its own.
struct Shape {
  const char* name;
  uint32_t width, height;
  int kind; /* 0 flat, 1 noise, 2 stripes and edges, 3 enlarged noise */
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Shape.
// Without it a failure would print the struct as raw bytes.
void PrintTo(const Shape& shape, std::ostream* out) { *out << shape.name; }

std::vector<uint32_t> Pixels(const Shape& shape) {
  // The seed depends on the size alone, so a shape gives the same noise on every run and a failure
  // can be repeated.
  std::mt19937 random(shape.width * 7919u + shape.height);
  std::vector<uint32_t> pixels(size_t(shape.width) * shape.height);
  for (uint32_t y = 0; y < shape.height; ++y)
    for (uint32_t x = 0; x < shape.width; ++x) {
      uint32_t& p = pixels[size_t(y) * shape.width + x];
      switch (shape.kind) {
        case 0: p = 0x001C2024; break;
        case 1: p = random(); break; /* the top byte is noise too: it must be ignored */
        // Cells 3 wide and 5 high alternate between light and dark, and the diagonal has its red
        // byte inverted. Pixel (3,0) is light, 0x00E8E8E0; pixel (0,0) is dark and on the
        // diagonal, 0x00202428 ^ 0x00FF0000 = 0x00DF2428.
        case 2: p = ((x / 3 + y / 5) % 2 ? 0x00E8E8E0 : 0x00202428) ^ (x == y ? 0x00FF0000 : 0); break;
        default: p = 0;
      }
    }
  // Kind 3 was left at zero above and is filled here. Dividing both coordinates by 3 gives each 3
  // x 3 block one value: x and y from 3 to 5 all hash 1000003 + 1. The hash may differ between
  // standard libraries, which is harmless because the decoded file is compared with these same
  // pixels.
  if (shape.kind == 3)
    for (uint32_t y = 0; y < shape.height; ++y)
      for (uint32_t x = 0; x < shape.width; ++x)
        pixels[size_t(y) * shape.width + x] = uint32_t(std::hash<uint32_t>{}((y / 3) * 1000003u + x / 3)) & 0x00FFFFFFu;
  return pixels;
}

class PngWrite : public ::testing::TestWithParam<Shape> {};

TEST_P(PngWrite, IsWellFormedAndDecodesToThePixels) {
  const Shape& shape = GetParam();
  const std::vector<uint32_t> pixels = Pixels(shape);
  std::vector<uint8_t> png{1, 2, 3}; /* replaced, not appended to */
  ASSERT_TRUE(WritePngRgb(pixels.data(), shape.width, shape.height, &png));
  EXPECT_EQ(Malformation(png, shape.width, shape.height), "");
  int width = 0, height = 0, channels = 0;
  // The final 3 asks for three bytes per pixel whatever the file holds; channels receives the
  // file's own count.
  unsigned char* rgb = stbi_load_from_memory(png.data(), int(png.size()), &width, &height, &channels, 3);
  ASSERT_NE(rgb, nullptr) << stbi_failure_reason();
  ASSERT_EQ(uint32_t(width), shape.width);
  ASSERT_EQ(uint32_t(height), shape.height);
  size_t wrong = 0, first = 0;
  for (size_t i = 0; i < pixels.size(); ++i) {
    const uint32_t got = (uint32_t(rgb[i * 3]) << 16) | (uint32_t(rgb[i * 3 + 1]) << 8) | rgb[i * 3 + 2];
    // wrong++ runs only on a mismatch, so it counts them all while first keeps the earliest. One
    // expectation after the loop then reports the lot instead of a message per pixel.
    if (got != (pixels[i] & 0x00FFFFFFu) && wrong++ == 0) first = i;
  }
  stbi_image_free(rgb);
  EXPECT_EQ(wrong, 0u) << "first wrong pixel at " << first % shape.width << "," << first / shape.width;
}

INSTANTIATE_TEST_SUITE_P(Shapes, PngWrite,
                         ::testing::Values(Shape{"one_pixel", 1, 1, 1}, Shape{"flat_panel", 236, 64, 0},
                                           Shape{"noise_odd_width", 101, 37, 1}, Shape{"one_row", 333, 1, 1},
                                           Shape{"one_column", 1, 300, 1}, Shape{"edges", 472, 128, 2},
                                           Shape{"enlarged", 300, 200, 3}, Shape{"large_noise", 1448, 300, 1}),
                         [](const ::testing::TestParamInfo<Shape>& info) { return std::string(info.param.name); });

/* The zlib stream of a PNG: its IDAT chunks joined. */
std::vector<uint8_t> ZlibStream(const std::vector<uint8_t>& png) {
  std::vector<uint8_t> stream;
  // Starts after the 8-byte signature and steps by the stored lengths, so it expects a file that
  // Malformation accepts.
  for (size_t at = 8; at + 12 <= png.size();) {
    const uint32_t length = Big32(&png[at]);
    if (std::memcmp(&png[at + 4], "IDAT", 4) == 0) stream.insert(stream.end(), &png[at + 8], &png[at + 8 + length]);
    at += 12 + length;
  }
  return stream;
}

/* Adler-32 as the zlib format defines it, byte by byte. */
uint32_t Adler32(const uint8_t* data, size_t size) {
  // Both sums stay below 65521 and so fit 16 bits each in the result. The single byte 5 gives a =
  // 6 and b = 6, hence 0x00060006.
  uint32_t a = 1, b = 0;
  for (size_t i = 0; i < size; ++i) {
    a = (a + data[i]) % 65521u;
    b = (b + a) % 65521u;
  }
  return (b << 16) | a;
}

/* Every pixel of png against pixels; an empty string when they all match. */
std::string PixelMismatch(const std::vector<uint8_t>& png, const std::vector<uint32_t>& pixels, uint32_t width,
                          uint32_t height) {
  int decodedWidth = 0, decodedHeight = 0, channels = 0;
  unsigned char* rgb = stbi_load_from_memory(png.data(), int(png.size()), &decodedWidth, &decodedHeight, &channels, 3);
  if (rgb == nullptr) return std::string("does not decode: ") + stbi_failure_reason();
  std::string wrong;
  // A wrong size also stops the loop below from starting, since it runs only while wrong is empty.
  // That keeps it from indexing past a smaller decoded picture.
  if (uint32_t(decodedWidth) != width || uint32_t(decodedHeight) != height) wrong = "decodes to another size";
  for (size_t i = 0; wrong.empty() && i < pixels.size(); ++i) {
    const uint32_t got = (uint32_t(rgb[i * 3]) << 16) | (uint32_t(rgb[i * 3 + 1]) << 8) | rgb[i * 3 + 2];
    if (got != (pixels[i] & 0x00FFFFFFu))
      wrong = "pixel " + std::to_string(i % width) + "," + std::to_string(i / width) + " differs";
  }
  stbi_image_free(rgb);
  return wrong;
}

/* A picture cut into stripes of the given heights (the rest in the last),
 * each deflated from a copy of its own rows, as a contact sheet's bands are. */
struct Cut {
  const char* name;
  Shape shape;
  // Each height must be at least 1, as a stripe without rows is refused. Heights {57, 57, 57} of a
  // 200-row picture leave a fourth stripe of 29 rows.
  std::vector<uint32_t> heights;
};

void PrintTo(const Cut& cut, std::ostream* out) { *out << cut.name; }

class PngStripes : public ::testing::TestWithParam<Cut> {};

TEST_P(PngStripes, JoinIntoOneValidStreamOfThePixels) {
  const Cut& cut = GetParam();
  const Shape& shape = cut.shape;
  const std::vector<uint32_t> pixels = Pixels(shape);
  std::vector<PngStripe> stripes;
  std::vector<std::vector<uint32_t>> copies; /* each stripe's rows apart from the picture */
  uint32_t row = 0;
  // The loop is driven by the rows covered, not by the list: once the heights run out, one stripe
  // takes all that is left, and a height too large is cut at the bottom edge.
  for (size_t i = 0; row < shape.height; ++i) {
    const uint32_t rows = i < cut.heights.size() ? std::min(cut.heights[i], shape.height - row) : shape.height - row;
    copies.emplace_back(pixels.begin() + ptrdiff_t(size_t(row) * shape.width),
                        pixels.begin() + ptrdiff_t(size_t(row + rows) * shape.width));
    std::vector<uint32_t> above;
    // PNG filters can predict a row from the one above it, so a stripe below the top needs the
    // last row of the stripe before it. The top stripe passes null instead.
    if (row > 0) above.assign(pixels.begin() + ptrdiff_t(size_t(row - 1) * shape.width),
                              pixels.begin() + ptrdiff_t(size_t(row) * shape.width));
    PngStripe stripe;
    const bool ok = DeflatePngStripe(copies.back().data(), row > 0 ? above.data() : nullptr, shape.width, row, rows,
                                     row + rows == shape.height, &stripe);
    // On a build without the striped writer, both calls must refuse and the join must empty its
    // output. The first stripe is enough to show that, so the test ends here.
    if (!PngStripesAvailable()) {
      EXPECT_FALSE(ok);
      std::vector<uint8_t> png{1};
      EXPECT_FALSE(JoinPngStripes(shape.width, shape.height, {stripe}, &png));
      EXPECT_TRUE(png.empty());
      return;
    }
    ASSERT_TRUE(ok) << "stripe " << i;
    stripes.push_back(std::move(stripe));
    row += rows;
  }
  std::vector<uint8_t> png{1, 2, 3};
  ASSERT_TRUE(JoinPngStripes(shape.width, shape.height, stripes, &png));
  EXPECT_EQ(Malformation(png, shape.width, shape.height), "");
  EXPECT_EQ(PixelMismatch(png, pixels, shape.width, shape.height), "");
  /* The stream's own checksum, which a decoder may not check, is that of all the filtered rows. */
  const std::vector<uint8_t> stream = ZlibStream(png);
  // Two header bytes and four checksum bytes are the least a zlib stream has, and the reads below
  // need them.
  ASSERT_GE(stream.size(), 6u);
  // The zlib format chooses the second byte so that the first two, read as one big-endian number,
  // divide by 31: 0x78 0x9C is 30876 = 31 * 996.
  EXPECT_EQ((stream[0] * 256 + stream[1]) % 31, 0);
  int size = 0;
  char* raw = stbi_zlib_decode_malloc(reinterpret_cast<const char*>(stream.data()), int(stream.size()), &size);
  ASSERT_NE(raw, nullptr);
  // Each row is its filter byte and three bytes per pixel, so 33 x 7 pixels make 100 * 7 = 700
  // bytes.
  EXPECT_EQ(size_t(size), (size_t(shape.width) * 3 + 1) * shape.height);
  // The stored value must cover the rows of all stripes together; one carried over from a single
  // stripe of several would not match.
  EXPECT_EQ(Adler32(reinterpret_cast<const uint8_t*>(raw), size_t(size)), Big32(&stream[stream.size() - 4]));
  free(raw);
}

// The list includes a stripe that is both first and last, stripes of one row, and heights that add
// up exactly, 10 + 290 = 300, leaving no remainder.
INSTANTIATE_TEST_SUITE_P(
    Cuts, PngStripes,
    ::testing::Values(Cut{"whole", {"", 236, 64, 2}, {}}, Cut{"halves", {"", 472, 128, 2}, {64}},
                      Cut{"single_rows", {"", 33, 7, 1}, {1, 1, 1, 1, 1, 1}},
                      Cut{"uneven_noise", {"", 1448, 300, 1}, {152, 1, 100}},
                      Cut{"enlarged_bands", {"", 300, 200, 3}, {57, 57, 57}},
                      Cut{"one_pixel_column", {"", 1, 300, 1}, {10, 290}}),
    [](const ::testing::TestParamInfo<Cut>& info) { return std::string(info.param.name); });

TEST(PngStripesRefuse, PiecesThatDoNotCoverThePictureOnce) {
  if (!PngStripesAvailable()) GTEST_SKIP() << "no striped writer on this build";
  const Shape shape{"", 40, 30, 2};
  const std::vector<uint32_t> pixels = Pixels(shape);
  // Uses EXPECT because ASSERT returns without a value, which a lambda returning a stripe cannot
  // do.
  const auto stripe = [&](uint32_t first, uint32_t rows, bool last) {
    PngStripe made;
    EXPECT_TRUE(DeflatePngStripe(&pixels[size_t(first) * 40], first > 0 ? &pixels[size_t(first - 1) * 40] : nullptr,
                                 40, first, rows, last, &made));
    return made;
  };
  // Each case breaks one rule. The gap lacks row 10 and the overlap has row 9 twice, yet both end
  // at row 30, so looking at the end alone would not catch them. The two cases about the last
  // stripe cover every row once and differ only in the flags.
  const struct {
    const char* what;
    std::vector<PngStripe> stripes;
  } cases[] = {
      {"a gap", {stripe(0, 10, false), stripe(11, 19, true)}},
      {"an overlap", {stripe(0, 10, false), stripe(9, 21, true)}},
      {"rows missing at the bottom", {stripe(0, 10, false), stripe(10, 10, true)}},
      {"no last stripe", {stripe(0, 10, false), stripe(10, 20, false)}},
      {"a last stripe before the end", {stripe(0, 10, true), stripe(10, 20, true)}},
      {"none", {}},
  };
  for (const auto& c : cases) {
    // The byte put in beforehand shows that a refused join clears the output.
    std::vector<uint8_t> png{1};
    EXPECT_FALSE(JoinPngStripes(40, 30, c.stripes, &png)) << c.what;
    EXPECT_TRUE(png.empty()) << c.what;
  }
  PngStripe refused;
  // Word 400 is the start of row 10 in a picture 40 wide, so the null row above is the only thing
  // wrong.
  EXPECT_FALSE(DeflatePngStripe(&pixels[400], nullptr, 40, 10, 5, false, &refused)) << "no row above a middle stripe";
  EXPECT_FALSE(DeflatePngStripe(pixels.data(), nullptr, 40, 0, 0, false, &refused)) << "no rows";
}

TEST(PngWriteRefuses, AnEmptyPicture) {
  const uint32_t pixel = 0;
  std::vector<uint8_t> png{1};
  EXPECT_FALSE(WritePngRgb(&pixel, 0, 5, &png));
  EXPECT_FALSE(WritePngRgb(&pixel, 5, 0, &png));
  EXPECT_TRUE(png.empty());
}

}  // namespace
