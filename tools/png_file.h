/* png_file.h - PNG pictures as 0x00RRGGBB words, for the asset tools.
 *
 * ReadPng loads a whole PNG (through gauge_formats' bounded reader, so a huge
 * file or a FIFO is refused, not swallowed) and WritePng writes one
 * atomically (a temporary file beside the target, then a rename). Errors are
 * one line starting with the path. The caller owns the pixel vectors.
 */
#ifndef GAUGE_TOOLS_PNG_FILE_H
#define GAUGE_TOOLS_PNG_FILE_H

#include <cstdint>
#include <string>
#include <vector>

namespace tools {

struct Picture {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint32_t> pixels; /* row-major, top row first, 0x00RRGGBB */
};

/* Reads path into *picture. Refuses what is not a PNG, a side above
 * maxSide, and any pixel that is not fully opaque (a panel bitmap has no
 * transparency, and silently dropping it would change the picture). */
bool ReadPng(const std::string& path, uint32_t maxSide, Picture* picture, std::string* error);

/* Writes width x height words from pixels (row pitch = width) as an RGB PNG,
 * each pixel repeated scale x scale times. */
bool WritePng(const std::string& path, uint32_t width, uint32_t height, const uint32_t* pixels, std::string* error,
              uint32_t scale = 1);

}  // namespace tools

#endif
