/* bitmap_fuzz.cpp - the panel-bitmap reader, and blitting every frame it
 * accepts onto a small guarded surface at far-off and nearby positions. */
#include <string>
#include <vector>

#include "bitmap_file.h"
#include "fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  gauge_formats::Bitmap bitmap;
  std::string error;
  if (!gauge_formats::ParseBitmap({data, size}, "fuzz.pbg", &bitmap, &error)) {
    FuzzCheckOneLine(error, "ParseBitmap");
    return 0;
  }
  FuzzCheck(bitmap.pixels.size() == size_t(bitmap.width) * bitmap.height * bitmap.frameCount,
            "the pixel count does not match the frames");
  constexpr uint32_t kWidth = 11, kHeight = 7, kPitch = 12, kGuard = 0xA5A5A5A5u;
  std::vector<uint32_t> words(kPitch * (kHeight + 2), kGuard);
  uint32_t* pixels = words.data() + kPitch;
  for (uint32_t frame = 0; frame <= bitmap.frameCount; ++frame)
    for (int32_t at : {INT32_MIN, -3, 0, 4, INT32_MAX}) {
      const bool drawn = gauge_formats::BlitBitmapFrame(pixels, kWidth, kHeight, kPitch, bitmap, at, -(at / 2), frame, &error);
      FuzzCheck(drawn == (frame < bitmap.frameCount), "BlitBitmapFrame's answer does not match the frame count");
    }
  for (size_t i = 0; i < words.size(); ++i) {
    const bool inside = i >= kPitch && (i - kPitch) / kPitch < kHeight && (i - kPitch) % kPitch < kWidth;
    if (!inside) FuzzCheck(words[i] == kGuard, "BlitBitmapFrame wrote outside the surface");
  }
  return 0;
}
