/* font_fuzz.cpp - the font reader, and drawing with whatever font it accepts
 * onto a small guarded surface: a glyph must never reach outside it. */
#include <string>

#include "formats/font_file.h"
#include "fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  gauge_formats::Font font;
  std::string error;
  if (!gauge_formats::ParseFont({data, size}, "fuzz.RAW", &font, &error)) {
    FuzzCheckOneLine(error, "ParseFont");
    return 0;
  }
  GuardedSurface surface;
  const std::string text = "0.3 A/BRK ~\x7f\xff";
  for (int32_t start : {-7, 0, 5})
    gauge_formats::DrawFontText(surface.pixels(), surface.kWidth, surface.kHeight, surface.kPitch, font, start, start / 2,
                                0x00FF0000u, text);
  FuzzCheck(surface.Intact(), "DrawFontText wrote outside the surface");
  return 0;
}
