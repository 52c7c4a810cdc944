/* gauge/abi/surface.h - the drawing target the host hands a gauge.
 *
 * The host owns the Surface and its pixel memory (pitch x height words) and
 * passes it to DrawGauge and GaugeMouseClick; a gauge uses it only during
 * that call and writes only the pixel memory, never the record. Pixel (x, y)
 * is pixels[y * pitch + x]; a colour word is 0x00RRGGBB.
 */
#ifndef GAUGE_ABI_SURFACE_H
#define GAUGE_ABI_SURFACE_H

#include "types.h"

typedef struct Surface {
  uint32_t* pixels; /* first word of row 0; may be null */
  uint32_t width;   /* picture pixels per row */
  uint32_t height;  /* rows */
  uint32_t pitch;   /* words from one row to the next, at least width */
} Surface;

#if GAUGE_ABI_IS_32BIT
GAUGE_STATIC_ASSERT(sizeof(Surface) == 16, "32-bit Surface is four words");
GAUGE_STATIC_ASSERT(offsetof(Surface, width) == 4 && offsetof(Surface, height) == 8 &&
                  offsetof(Surface, pitch) == 12, "32-bit Surface offsets");
#else
GAUGE_STATIC_ASSERT(sizeof(Surface) == 24, "64-bit Surface: pointer, then three words");
GAUGE_STATIC_ASSERT(offsetof(Surface, width) == 8 && offsetof(Surface, height) == 12 &&
                  offsetof(Surface, pitch) == 16, "64-bit Surface offsets");
#endif

#endif
