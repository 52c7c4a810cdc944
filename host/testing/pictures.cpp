/* pictures.cpp - PNG coding (written by formats/png_write, read by stb), and
 * comparing a picture with its golden. */
#include "testing/pictures.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "formats/png_write.h"
#include "formats/stb_impl.h"
#include "output/text.h"

namespace gauge_testing {

namespace {

/* Decoding a hostile PNG must not allocate without bound: golden pictures of
 * a panel are never this large. */
constexpr uint32_t kMaxDecodedSide = 8192;

constexpr uint32_t kRed = 0x00FF0000;

int Channel(uint32_t pixel, int shift) { return int((pixel >> shift) & 0xFF); }

// The worst of the three channels, not their sum: 0x102030 against 0x122530 is off by 2, 5 and 0,
// which gives 5. The top byte is never looked at.
int ChannelDifference(uint32_t a, uint32_t b) {
  int worst = 0;
  for (int shift : {16, 8, 0}) worst = std::max(worst, std::abs(Channel(a, shift) - Channel(b, shift)));
  return worst;
}

}  // namespace

bool EncodePng(const Picture& picture, std::vector<uint8_t>* png) {
  if (picture.pixels.size() != size_t(picture.width) * picture.height) return false;
  return gauge_formats::WritePngRgb(picture.pixels.data(), picture.width, picture.height, png);
}

namespace {

/* Whether every chunk of the PNG, up to its end chunk, lies inside the file.
 * stb trusts a chunk's stated length: a data chunk that says it holds 1 GB
 * makes it reserve 2 GB before it finds the file ends, so a truncated or
 * hostile golden could take the test run's memory. */
bool ChunksInsideFile(const std::vector<uint8_t>& bytes, std::string* error) {
  static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (bytes.size() < sizeof kSignature || std::memcmp(bytes.data(), kSignature, sizeof kSignature) != 0) {
    *error = "not a PNG picture";
    return false;
  }
  for (size_t at = sizeof kSignature;;) {
    if (bytes.size() - at < 12) {
      *error = "the PNG ends inside a chunk's header, at byte " + std::to_string(at);
      return false;
    }
    const uint32_t length = (uint32_t(bytes[at]) << 24) | (uint32_t(bytes[at + 1]) << 16) | (uint32_t(bytes[at + 2]) << 8) | bytes[at + 3];
    if (length > bytes.size() - at - 12) {
      *error = "a chunk of the PNG at byte " + std::to_string(at) + " says it holds " + std::to_string(length) +
               " bytes, more than the file has left";
      return false;
    }
    if (std::memcmp(bytes.data() + at + 4, "IEND", 4) == 0) return true;
    at += 12 + size_t(length);
  }
}

}  // namespace

bool DecodePng(const std::vector<uint8_t>& bytes, Picture* picture, std::string* error) {
  if (!ChunksInsideFile(bytes, error)) return false;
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

// Walks the area that covers both pictures. With 4 x 2 against 3 x 2, the two pixels of column 3
// count as differing whatever the tolerance, and the rectangle is x 3..3, y 0..1.
Comparison Compare(const Picture& actual, const Picture& golden, int maxChannelDiff) {
  Comparison result;
  result.sameSize = actual.width == golden.width && actual.height == golden.height;
  const uint32_t width = std::max(actual.width, golden.width), height = std::max(actual.height, golden.height);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      const bool inActual = x < actual.width && y < actual.height, inGolden = x < golden.width && y < golden.height;
      if (inActual && inGolden) {
        const int difference = ChannelDifference(actual.At(x, y), golden.At(x, y));
        // Taken before the tolerance test, so worstChannel also reports differences that are small
        // enough to pass.
        result.worstChannel = std::max(result.worstChannel, difference);
        if (difference <= maxChannelDiff) continue;
      }
      // The first differing pixel sets all four edges. Rows are visited downwards, so top is final
      // from then on and bottom is simply the latest row.
      if (result.differing++ == 0) {
        result.left = result.right = x;
        result.top = result.bottom = y;
      }
      result.left = std::min(result.left, x);
      result.right = std::max(result.right, x);
      result.bottom = y;
    }
  return result;
}

Picture DifferencePicture(const Picture& actual, const Picture& golden, int maxChannelDiff) {
  Picture out;
  out.width = std::max(actual.width, golden.width);
  out.height = std::max(actual.height, golden.height);
  // Everything starts red and only matching pixels are repainted, so pixels that just one picture
  // has stay red without a case of their own.
  out.pixels.assign(size_t(out.width) * out.height, kRed);
  for (uint32_t y = 0; y < out.height; ++y)
    for (uint32_t x = 0; x < out.width; ++x) {
      if (x >= actual.width || y >= actual.height || x >= golden.width || y >= golden.height) continue;
      const uint32_t a = actual.At(x, y);
      if (ChannelDifference(a, golden.At(x, y)) > maxChannelDiff) continue;
      /* A dim grey copy keeps the gauge recognisable without competing with the red. */
      const uint32_t grey = uint32_t(Channel(a, 16) * 3 + Channel(a, 8) * 6 + Channel(a, 0)) / 10 / 3 + 16;
      // The grey runs from 16 for black to 255 / 3 + 16 = 101 for white.
      out.pixels[size_t(y) * out.width + x] = (grey << 16) | (grey << 8) | grey;
    }
  return out;
}

}  // namespace gauge_testing
