/* font_fuzz.cpp - the font reader, and drawing with whatever font it accepts
 * onto a small guarded surface: a glyph must never reach outside it. */
#include <string>
#include <vector>

#include "font_file.h"
#include "fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  gauge_formats::Font font;
  std::string error;
  if (!gauge_formats::ParseFont({data, size}, "fuzz.RAW", &font, &error)) {
    FuzzCheckOneLine(error, "ParseFont");
    return 0;
  }
  constexpr uint32_t kWidth = 13, kHeight = 9, kPitch = 16, kGuard = 0xA5A5A5A5u;
  std::vector<uint32_t> words(kPitch * (kHeight + 2), kGuard);
  uint32_t* pixels = words.data() + kPitch;
  for (uint32_t y = 0; y < kHeight; ++y)
    for (uint32_t x = 0; x < kWidth; ++x) pixels[y * kPitch + x] = 0;
  const std::string text = "0.3 A/BRK ~\x7f\xff";
  for (int32_t start : {-7, 0, 5})
    gauge_formats::DrawFontText(pixels, kWidth, kHeight, kPitch, font, start, start / 2, 0x00FF0000u, text);
  for (size_t i = 0; i < words.size(); ++i) {
    const bool inside = i >= kPitch && (i - kPitch) / kPitch < kHeight && (i - kPitch) % kPitch < kWidth;
    if (!inside) FuzzCheck(words[i] == kGuard, "DrawFontText wrote outside the surface");
  }
  return 0;
}
