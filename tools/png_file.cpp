/* png_file.cpp - the PNG reading and writing of png_file.h. */
#include "png_file.h"

#include "formats/formats_io.h"
#include "formats/stb_impl.h"

namespace tools {

namespace {

/* Big enough for a 4096 x 4096 RGBA picture stored without compression. */
constexpr size_t kMaxPngBytes = size_t(4096) * 4096 * 4 + (1u << 20);
// 64 MiB at 4 bytes a pixel is 16,777,216 pixels, as many as a 4096 x 4096 picture has.
constexpr size_t kMaxPixels = (size_t(64) << 20) / 4;

// Callback for stb's PNG writer: context is the vector WritePng passes in, and each call adds its
// bytes at the end, so output arriving in pieces stays in order.
void AppendBytes(void* context, void* data, int size) {
  auto* bytes = static_cast<std::vector<uint8_t>*>(context);
  const auto* first = static_cast<const uint8_t*>(data);
  bytes->insert(bytes->end(), first, first + size);
}

}  // namespace

// Checks the size stated in the header before decoding, then packs the pixels into a local
// Picture. *picture is assigned only after the last pixel passes, so a failure leaves the caller's
// picture as it was.
bool ReadPng(const std::string& path, uint32_t maxSide, Picture* picture, std::string* error) {
  std::vector<uint8_t> bytes;
  if (!gauge_formats::ReadWholeFile(path, kMaxPngBytes, &bytes, error)) return false;
  int width = 0, height = 0, channels = 0;
  // stb takes the length as an int, so the size test must come before the cast.
  if (bytes.size() > size_t(INT32_MAX) ||
      !stbi_info_from_memory(bytes.data(), int(bytes.size()), &width, &height, &channels)) {
    *error = path + ": not a PNG picture (" + (bytes.empty() ? "empty file" : stbi_failure_reason()) + ")";
    return false;
  }
  if (width <= 0 || height <= 0 || uint32_t(width) > maxSide || uint32_t(height) > maxSide) {
    *error = path + ": " + std::to_string(width) + " x " + std::to_string(height) + " pixels; each side must be 1 to " +
             std::to_string(maxSide);
    return false;
  }
  /* The decoded picture, not the file, is what costs memory: a small PNG
   * may unpack to gigabytes. No panel bitmap holds more than this. */
  if (size_t(width) * size_t(height) > kMaxPixels) {
    *error = path + ": " + std::to_string(width) + " x " + std::to_string(height) +
             " pixels is more than a panel bitmap can hold (64 MiB)";
    return false;
  }
  // The final 4 makes stb deliver RGBA whatever the file stores; a file without alpha comes back
  // as 255 and passes the opacity test below. The buffer belongs to this function and must be
  // freed on each way out from here.
  unsigned char* rgba = stbi_load_from_memory(bytes.data(), int(bytes.size()), &width, &height, &channels, 4);
  if (rgba == nullptr) {
    *error = path + ": cannot decode the PNG (" + stbi_failure_reason() + ")";
    return false;
  }
  Picture result;
  result.width = uint32_t(width);
  result.height = uint32_t(height);
  result.pixels.resize(size_t(width) * size_t(height));
  for (size_t i = 0; i < result.pixels.size(); ++i) {
    const unsigned char* p = rgba + i * 4;
    // The message turns the index back into a position: at width 100, index 205 is pixel (5, 2).
    if (p[3] != 255) {
      *error = path + ": pixel (" + std::to_string(i % size_t(width)) + ", " + std::to_string(i / size_t(width)) +
               ") is not opaque (alpha " + std::to_string(p[3]) + "); panel bitmaps have no transparency";
      stbi_image_free(rgba);
      return false;
    }
    result.pixels[i] = (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | uint32_t(p[2]);
  }
  stbi_image_free(rgba);
  *picture = std::move(result);
  return true;
}

// Enlarges and encodes wholly in memory before touching the disk, so a failed encode leaves an
// existing file at path alone.
bool WritePng(const std::string& path, uint32_t width, uint32_t height, const uint32_t* pixels, std::string* error,
              uint32_t scale) {
  const size_t outWidth = size_t(width) * scale, outHeight = size_t(height) * scale;
  std::vector<uint8_t> rgb;
  rgb.reserve(outWidth * outHeight * 3);
  for (size_t y = 0; y < outHeight; ++y)
    for (size_t x = 0; x < outWidth; ++x) {
      // Integer division repeats source pixels: at scale 4, output columns 0 to 3 read column 0
      // and 4 to 7 read column 1.
      const uint32_t pixel = pixels[(y / scale) * width + x / scale];
      rgb.push_back(uint8_t(pixel >> 16));
      rgb.push_back(uint8_t(pixel >> 8));
      rgb.push_back(uint8_t(pixel));
    }
  std::vector<uint8_t> png;
  // Three bytes a pixel with no row padding, so the stride is outWidth * 3 and must change along
  // with the loop above.
  if (!stbi_write_png_to_func(AppendBytes, &png, int(outWidth), int(outHeight), 3, rgb.data(), int(outWidth * 3))) {
    *error = path + ": cannot encode the PNG";
    return false;
  }
  return gauge_formats::WriteFileAtomic(path, png, error);
}

}  // namespace tools
