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
 * Natively the rows are filtered here and deflated by zlib at its fastest
 * level (libdeflate computes the checksums), several times faster than
 * stb's own deflate at a similar size; elsewhere stb's writer makes the
 * file. Both decode to the same pixels; the bytes of the file differ.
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

/* A large picture written in horizontal stripes, each filtered and deflated
 * on its own (on whichever thread has its rows ready), then joined into one
 * PNG whose pixels are those WritePngRgb would write:
 *
 *   std::vector<PngStripe> stripes(2);
 *   DeflatePngStripe(top, nullptr, width, 0, 100, false, &stripes[0]);          // any thread
 *   DeflatePngStripe(bottom, top + 99 * width, width, 100, 50, true, &stripes[1]);
 *   JoinPngStripes(width, 150, stripes, &png);
 *
 * Each stripe is a piece of one deflate stream, ended on a byte boundary (the
 * last one ends the stream), with the checksum of its filtered bytes; the
 * join puts the pieces in order behind one zlib header and combines the
 * checksums. Only where PngStripesAvailable() (the native build, with
 * zlib); elsewhere every call fails and the caller writes the picture whole. */
struct PngStripe {
  std::vector<uint8_t> deflated;
  uint32_t adler = 1;     /* of the stripe's filtered rows alone */
  uint64_t rawBytes = 0;  /* their count */
  uint32_t firstRow = 0, rows = 0;
  bool last = false;
};
bool PngStripesAvailable();
/* Filters and deflates the picture's rows [firstRow, firstRow + rows), which
 * are at pixels (width words each, one after the other); above is the
 * picture's row firstRow - 1, which the filter reads (null for firstRow 0).
 * last: the stripe holds the picture's bottom row. The stripe's rows need
 * not lie in one buffer with the rest of the picture. */
bool DeflatePngStripe(const uint32_t* pixels, const uint32_t* above, uint32_t width, uint32_t firstRow, uint32_t rows,
                      bool last, PngStripe* stripe);
/* The PNG of the width x height picture from its stripes, top to bottom,
 * covering every row once; false when they do not. */
bool JoinPngStripes(uint32_t width, uint32_t height, const std::vector<PngStripe>& stripes, std::vector<uint8_t>* png);

}  // namespace gauge_formats

#endif
