/* pixel_rows.h - the row kernels under the host's drawing: an opaque copy and
 * a coverage blend, each over one run of pixels already clipped by its caller.
 *
 * In gauge_formats. BlitBitmapFrame (bitmap_file.cpp) and the core's
 * Composite (HostBlitSurface) clip their rectangle once and call
 * CopyOpaqueRow per visible row; DrawFontText (font_file.cpp) clips each glyph
 * once and calls BlendCoverageRow per visible row of its coverage. The callers
 * own every buffer; a kernel reads and writes exactly count pixels (and count
 * coverage bytes) and keeps no pointer.
 *
 * The plain kernels work in SSE2, the baseline of both targets: 16 or 8
 * pixels a step while the run lasts, then 4, then the rest one by one. The ...Scalar forms are the one-pixel
 * definitions the SSE2 forms must match byte for byte; the tests hold the two
 * side by side and the benchmarks time both.
 */
#ifndef GAUGE_HOST_FORMATS_PIXEL_ROWS_H
#define GAUGE_HOST_FORMATS_PIXEL_ROWS_H

#include <cstddef>
#include <cstdint>

namespace gauge_formats {

/* to[i] = from[i] with its top byte cleared, for i < count. The runs do not overlap. */
void CopyOpaqueRow(uint32_t* to, const uint32_t* from, size_t count);
void CopyOpaqueRowScalar(uint32_t* to, const uint32_t* from, size_t count);

/* line[i] = BlendCoverage(line[i], colour, coverage[i]) where coverage[i] is
 * not 0; a pixel under coverage 0 keeps every byte, its top byte too. */
void BlendCoverageRow(uint32_t* line, const uint8_t* coverage, uint32_t colour, size_t count);
void BlendCoverageRowScalar(uint32_t* line, const uint8_t* coverage, uint32_t colour, size_t count);

}  // namespace gauge_formats

#endif
