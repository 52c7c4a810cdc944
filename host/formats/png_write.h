/* png_write.h - the PNG writer behind every picture the host writes: run
 * pictures, goldens, difference pictures and the view's screenshots.
 *
 *   std::vector<uint8_t> png;
 *   if (!gauge_formats::WritePngRgb(pixels, width, height, &png)) ...;
 *
 * In gauge_formats' companion target gauge_png_write. Callers are
 * gauge_testing::EncodePng (host/testing/pictures.cpp) and whatever encodes
 * through it; the caller owns the pixels (0x00RRGGBB words, row-major, top
 * byte ignored) and the output, which is replaced, not appended to.
 *
 * Where libdeflate is available (the native build) the rows are filtered here
 * and deflated by libdeflate, several times faster than stb's own deflate at
 * a similar size; elsewhere stb's writer makes the file. Both decode to the
 * same pixels; the bytes of the file differ between the two.
 */
#ifndef GAUGE_HOST_FORMATS_PNG_WRITE_H
#define GAUGE_HOST_FORMATS_PNG_WRITE_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace gauge_formats {

/* An 8-bit RGB PNG of the width x height picture. False when the picture is
 * empty or too large for one allocation, or the encoder fails. */
bool WritePngRgb(const uint32_t* pixels, uint32_t width, uint32_t height, std::vector<uint8_t>* png);

/* Which encoder WritePngRgb uses, for the benchmarks' and the docs' tables. */
const char* PngEncoderName();

}  // namespace gauge_formats

#endif
