/* The PNG writer: every file is a well-formed PNG (signature, header, chunk
 * lengths and checksums, nothing after IEND) that decodes to exactly the
 * pixels it was given, for the picture shapes the host writes and for noise
 * that defeats every filter. */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "formats/png_write.h"
#include "formats/stb_impl.h"

using gauge_formats::WritePngRgb;

namespace {

/* The PNG checksum, bit by bit: slow and independent of any library. */
uint32_t Crc32(const uint8_t* data, size_t size) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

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
    if (end) return "bytes after IEND";
    if (png.size() - at < 12) return "a chunk cut short at " + std::to_string(at);
    const uint32_t length = Big32(&png[at]);
    if (png.size() - at - 12 < length) return "a chunk longer than the file at " + std::to_string(at);
    const std::string type(reinterpret_cast<const char*>(&png[at + 4]), 4);
    if (Crc32(&png[at + 4], length + 4) != Big32(&png[at + 8 + length])) return "wrong checksum of " + type;
    const uint8_t* body = &png[at + 8];
    if (!header && type != "IHDR") return "the first chunk is " + type;
    if (type == "IHDR") {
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
  if (!data) return "no IDAT";
  if (!end) return "no IEND";
  return "";
}

struct Shape {
  const char* name;
  uint32_t width, height;
  int kind; /* 0 flat, 1 noise, 2 stripes and edges, 3 enlarged noise */
};

void PrintTo(const Shape& shape, std::ostream* out) { *out << shape.name; }

std::vector<uint32_t> Pixels(const Shape& shape) {
  std::mt19937 random(shape.width * 7919u + shape.height);
  std::vector<uint32_t> pixels(size_t(shape.width) * shape.height);
  for (uint32_t y = 0; y < shape.height; ++y)
    for (uint32_t x = 0; x < shape.width; ++x) {
      uint32_t& p = pixels[size_t(y) * shape.width + x];
      switch (shape.kind) {
        case 0: p = 0x001C2024; break;
        case 1: p = random(); break; /* the top byte is noise too: it must be ignored */
        case 2: p = ((x / 3 + y / 5) % 2 ? 0x00E8E8E0 : 0x00202428) ^ (x == y ? 0x00FF0000 : 0); break;
        default: p = 0;
      }
    }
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
  unsigned char* rgb = stbi_load_from_memory(png.data(), int(png.size()), &width, &height, &channels, 3);
  ASSERT_NE(rgb, nullptr) << stbi_failure_reason();
  ASSERT_EQ(uint32_t(width), shape.width);
  ASSERT_EQ(uint32_t(height), shape.height);
  size_t wrong = 0, first = 0;
  for (size_t i = 0; i < pixels.size(); ++i) {
    const uint32_t got = (uint32_t(rgb[i * 3]) << 16) | (uint32_t(rgb[i * 3 + 1]) << 8) | rgb[i * 3 + 2];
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

TEST(PngWriteRefuses, AnEmptyPicture) {
  const uint32_t pixel = 0;
  std::vector<uint8_t> png{1};
  EXPECT_FALSE(WritePngRgb(&pixel, 0, 5, &png));
  EXPECT_FALSE(WritePngRgb(&pixel, 5, 0, &png));
  EXPECT_TRUE(png.empty());
}

}  // namespace
