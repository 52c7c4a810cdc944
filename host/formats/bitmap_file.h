/* bitmap_file.h - the host's multi-frame panel bitmap file (".pbg") and its blit.
 *
 * Part of gauge_formats. The stand-in host reads the bitmap a plug-in names in
 * HostLoadBitmap with ReadBitmapFile and draws HostDrawBitmap with
 * BlitBitmapFrame; tools/mkpanel draws the gauge faces and writes them with
 * WriteBitmapFile. Frames are equal-sized pictures of 0x00RRGGBB words, frame
 * 0 first. The byte layout is in docs/file-formats.md.
 *
 *   gauge_formats::Bitmap panel;
 *   if (!gauge_formats::ReadBitmapFile(dir + "/ab_panel_l.pbg", &panel, &error)) report(error);
 *   if (!gauge_formats::BlitBitmapFrame(surface, panel, 0, 0, frame, &error)) report(error);
 *
 * A Bitmap is plain data owned by whoever holds it.
 */
#ifndef GAUGE_HOST_FORMATS_BITMAP_FILE_H
#define GAUGE_HOST_FORMATS_BITMAP_FILE_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "gauge/abi/surface.h"

namespace gauge_formats {

inline constexpr char kBitmapMagic[4] = {'G', 'P', 'B', 'G'};
inline constexpr uint16_t kBitmapVersion = 1;
inline constexpr size_t kBitmapHeaderBytes = 16;
/* Larger sides or frame counts are refused as absurd rather than allocated. */
inline constexpr uint32_t kBitmapMaxSide = 4096;
inline constexpr uint32_t kBitmapMaxFrames = 64;
/* The limit is on the frames' pixels, so a 4096 x 4096 single frame fits; the file adds its header. */
inline constexpr size_t kBitmapMaxPixelBytes = 64u << 20;
inline constexpr size_t kBitmapMaxFileBytes = kBitmapHeaderBytes + kBitmapMaxPixelBytes;

struct Bitmap {
  std::string name;     /* file name it was read from, for messages; not stored in the file */
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t frameCount = 0;
  std::vector<uint32_t> pixels; /* frameCount frames of width x height words, row-major, frame 0 first */

  /* First word of frame index, or null when index >= frameCount. */
  const uint32_t* Frame(uint32_t index) const;
};

/* Checks and decodes a bitmap file's bytes; name starts every error text.
 * On failure *bitmap is left unchanged. */
bool ParseBitmap(std::span<const uint8_t> bytes, const std::string& name, Bitmap* bitmap, std::string* error);
/* ReadWholeFile + ParseBitmap; bitmap->name becomes the path's file name. */
bool ReadBitmapFile(const std::string& path, Bitmap* bitmap, std::string* error);

/* Encodes bitmap after checking sides, frame count and pixels.size(). */
bool EncodeBitmap(const Bitmap& bitmap, std::vector<uint8_t>* bytes, std::string* error);
/* EncodeBitmap + WriteFileAtomic. */
bool WriteBitmapFile(const std::string& path, const Bitmap& bitmap, std::string* error);

/* Copies frame `frame` with its top-left corner at (x, y), clipped to
 * width x height (pixel (px, py) is pixels[py * pitch + px], pitch >= width,
 * as for DrawFontText); the bitmap is
 * opaque and written words have a zero top byte. A frame the bitmap does not
 * have draws nothing and returns false with *error naming the bitmap, the
 * frame and the frame count. Null pixels draw nothing and return true. */
bool BlitBitmapFrame(uint32_t* pixels, uint32_t width, uint32_t height, uint32_t pitch, const Bitmap& bitmap,
                     int32_t x, int32_t y, uint32_t frame, std::string* error);

inline bool BlitBitmapFrame(const Surface& surface, const Bitmap& bitmap, int32_t x, int32_t y, uint32_t frame,
                            std::string* error) {
  return BlitBitmapFrame(surface.pixels, surface.width, surface.height, surface.pitch, bitmap, x, y, frame, error);
}

}  // namespace gauge_formats

#endif
