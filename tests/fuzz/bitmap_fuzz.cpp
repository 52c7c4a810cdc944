/* bitmap_fuzz.cpp - the panel-bitmap reader, and blitting every frame it
 * accepts onto a small guarded surface at far-off and nearby positions. */
#include <string>

#include "formats/bitmap_file.h"
#include "fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  gauge_formats::Bitmap bitmap;
  std::string error;
  // A refusal must still leave a one-line reason; the surface checks below need a bitmap that was
  // accepted.
  if (!gauge_formats::ParseBitmap({data, size}, "fuzz.pbg", &bitmap, &error)) {
    FuzzCheckOneLine(error, "ParseBitmap");
    return 0;
  }
  FuzzCheck(bitmap.pixels.size() == size_t(bitmap.width) * bitmap.height * bitmap.frameCount,
            "the pixel count does not match the frames");
  GuardedSurface surface;
  // The loop runs one past the last frame on purpose: with 2 frames it also asks for frame 2,
  // which has to be refused.
  for (uint32_t frame = 0; frame <= bitmap.frameCount; ++frame)
    for (int32_t at : {INT32_MIN, -3, 0, 4, INT32_MAX}) {
      // Halving before negating keeps y in range: INT32_MIN gives 1073741824, while negating
      // INT32_MIN itself would overflow.
      const bool drawn = gauge_formats::BlitBitmapFrame(surface.pixels(), surface.kWidth, surface.kHeight, surface.kPitch,
                                                        bitmap, at, -(at / 2), frame, &error);
      // The answer depends on the frame number alone, so a valid frame placed wholly off the
      // surface still counts as drawn.
      FuzzCheck(drawn == (frame < bitmap.frameCount), "BlitBitmapFrame's answer does not match the frame count");
    }
  FuzzCheck(surface.Intact(), "BlitBitmapFrame wrote outside the surface");
  return 0;
}
