/* pictures.h - PNG in and out for gauge-host, and the pictures it makes from
 * frames: enlargements, golden-image comparison with its difference picture,
 * and the contact sheet of saved frames.
 *
 *   std::vector<uint8_t> png;
 *   gauge_app::EncodePng(gauge_app::Scale(host.panel(), 3), &png);
 *   gauge_app::Comparison c = gauge_app::Compare(actual, golden, 2);
 *   if (c.differing > allowed) EncodePng(gauge_app::DifferencePicture(actual, golden, 2), &png);
 *
 * Pictures are plain data (gauge_host::Picture: 0x00RRGGBB words, row-major)
 * owned by the caller; nothing here writes files.
 */
#ifndef GAUGE_HOST_APP_PICTURES_H
#define GAUGE_HOST_APP_PICTURES_H

#include <cstdint>
#include <string>
#include <vector>

#include "core/host.h"

namespace gauge_formats {
struct Font;
}

namespace gauge_app {

using gauge_host::Picture;

/* RGB PNG of the picture (the top byte of each word is ignored). False only
 * when the encoder fails or the picture is empty. */
bool EncodePng(const Picture& picture, std::vector<uint8_t>* png);
/* Decodes a PNG (or any format the decoder knows) from memory; alpha is dropped.
 * False with *error naming the reason. */
bool DecodePng(const std::vector<uint8_t>& bytes, Picture* picture, std::string* error);

/* Each pixel becomes a factor x factor block (factor >= 1). */
Picture Scale(const Picture& picture, int factor);

struct Comparison {
  bool sameSize = false;
  int64_t differing = 0; /* pixels with a channel off by more than the tolerance (all, when sizes differ) */
  int worstChannel = 0;  /* largest channel difference seen where both have the pixel */
};
Comparison Compare(const Picture& actual, const Picture& golden, int maxChannelDiff);
/* The actual picture dimmed to grey, with red wherever Compare counts a
 * difference; as large as both pictures together when their sizes differ
 * (pixels that only one of them has are red). */
Picture DifferencePicture(const Picture& actual, const Picture& golden, int maxChannelDiff);

/* A labelled grid of frames for looking at a run at a glance: each tile is a
 * picture enlarged by scale with its label ("frame 12") above it, drawn with
 * font when given (no labels when null). */
struct SheetTile {
  std::string label;
  const Picture* picture = nullptr;
};
Picture ContactSheet(const std::vector<SheetTile>& tiles, int scale, const gauge_formats::Font* font);

/* The font of the sheet's labels and of the view window, read from the first
 * asset directory that has it. False when none has a readable one. */
inline constexpr const char* kLabelFontName = "FTASCI10.RAW";
bool ReadLabelFont(const std::vector<std::string>& assetDirs, gauge_formats::Font* font);

}  // namespace gauge_app

#endif
