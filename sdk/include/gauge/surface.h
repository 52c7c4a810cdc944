/* gauge/surface.h - software drawing straight into a host Surface.
 *
 * Call these from DrawGauge on the surface it received. None allocates or
 * keeps state. DrawDot and the circles skip each pixel off the picture;
 * DrawLine, DrawRect and FillRect also store only pixels on the picture,
 * exactly where the unclipped routine would put them, and a null pixels
 * pointer draws nothing anywhere.
 */
#ifndef GAUGE_SURFACE_H
#define GAUGE_SURFACE_H

#include "abi/surface.h"

GAUGE_BEGIN_DECLS

/* Zeroes all pitch x height words, the ones beyond width included. */
void EraseSurface(Surface* surface);
/* Stores colour in every picture pixel; words beyond width keep their contents. */
void FillSurface(Surface* surface, uint32_t colour);
void DrawDot(Surface* surface, int32_t x, int32_t y, uint32_t colour);
/* Both endpoints included; drawn from the endpoint with the smaller y. */
void DrawLine(Surface* surface, int32_t x1, int32_t y1, int32_t x2, int32_t y2, uint32_t colour);
/* Outline through both corners, columns x1 and x2 and rows y1 and y2 included. */
void DrawRect(Surface* surface, int32_t x1, int32_t y1, int32_t x2, int32_t y2, uint32_t colour);
/* Half-open: columns x1 .. x2-1, rows y1 .. y2-1. */
void FillRect(Surface* surface, int32_t x1, int32_t y1, int32_t x2, int32_t y2, uint32_t colour);
/* The eight symmetric points (cx +- a, cy +- b) and (cx +- b, cy +- a). */
void PlotCirclePoints(Surface* surface, int32_t cx, int32_t cy, int32_t a, int32_t b, uint32_t colour);
/* Midpoint circle; nothing for radius <= 0; the centre is not stored. */
void DrawCircle(Surface* surface, int32_t cx, int32_t cy, int32_t radius, uint32_t colour);
/* (red << 16) | (green << 8) | blue, unmasked. */
uint32_t MakeRGB(uint32_t red, uint32_t green, uint32_t blue);

GAUGE_END_DECLS

#endif
