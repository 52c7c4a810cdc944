/* pictures.h - PNG in and out for gauge-host, and the pictures it makes from
 * frames: enlargements and the contact sheet of saved frames; the PNG coder
 * and the golden comparison are testing/pictures.h's.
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
#include "testing/pictures.h"

namespace gauge_formats {
struct Font;
}

namespace gauge_app {

using gauge_host::Picture;

/* The PNG coder and the golden comparison, shared with the C++ test API. */
using gauge_testing::Comparison;
using gauge_testing::Compare;
using gauge_testing::DecodePng;
using gauge_testing::DifferencePicture;
using gauge_testing::EncodePng;

/* Each pixel becomes a factor x factor block (factor >= 1). */
Picture Scale(const Picture& picture, int factor);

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
