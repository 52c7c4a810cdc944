/* font_file.h - the host's glyph-atlas font file ("FTASCI10.RAW") and text drawing.
 *
 * Part of gauge_formats. The stand-in host reads the font a plug-in names in
 * HostLoadFont with ReadFontFile and draws HostDrawFontText with DrawFontText;
 * tools/mkfont builds a Font with FreeType and writes it with WriteFontFile;
 * tools/mkpanel draws the panel labels with it. The byte layout is in
 * docs/file-formats.md.
 *
 *   gauge_formats::Font font;
 *   std::string error;
 *   if (!gauge_formats::ReadFontFile(dir + "/FTASCI10.RAW", &font, &error)) report(error);
 *   gauge_formats::DrawFontText(pixels, width, height, pitch, font, 23, 8, 0x00FF0000, "0.3");
 *
 * A Font is plain data owned by whoever holds it; nothing here keeps a
 * pointer to it after a call returns.
 */
#ifndef GAUGE_HOST_FORMATS_FONT_FILE_H
#define GAUGE_HOST_FORMATS_FONT_FILE_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gauge/abi/surface.h"

namespace gauge_formats {

inline constexpr char kFontMagic[4] = {'G', 'F', 'N', 'T'};
inline constexpr uint16_t kFontVersion = 1;
inline constexpr size_t kFontHeaderBytes = 16;
inline constexpr size_t kFontGlyphBytes = 8;
/* No font of this format can be larger: 255 glyphs of 255 x 255 coverage. */
inline constexpr size_t kFontMaxFileBytes = kFontHeaderBytes + 255 * (kFontGlyphBytes + 255 * 255);

/* One character's metrics. The coverage is width x height bytes, row-major,
 * 0 = background, 255 = full colour, starting at Font::coverage[offset]. */
struct Glyph {
  uint8_t advance = 0; /* pixels the pen moves right after this character */
  int8_t left = 0;     /* pen x to the coverage's first column */
  int8_t top = 0;      /* cell top to the coverage's first row (text y is the cell top) */
  uint8_t width = 0;
  uint8_t height = 0;
  uint32_t offset = 0; /* first coverage byte; filled by the reader, checked by the writer */
};

/* Characters firstChar .. firstChar + glyphs.size() - 1, one Glyph each. */
struct Font {
  std::string name;          /* file name it was read from, for messages; not stored in the file */
  uint8_t firstChar = 32;
  uint8_t lineHeight = 0;    /* rows of one text cell */
  uint8_t baseline = 0;      /* rows from the cell top to the baseline, at most lineHeight */
  std::vector<Glyph> glyphs;
  std::vector<uint8_t> coverage;

  /* The glyph of c, or null when the font has none for it. */
  const Glyph* Find(unsigned char c) const;
  /* The glyph DrawFontText uses for c: its own, else '?', else null (drawn as nothing, no advance). */
  const Glyph* GlyphFor(unsigned char c) const;
  /* Sum of the advances DrawFontText would make for text. */
  int64_t TextWidth(std::string_view text) const;
};

/* Checks and decodes a font file's bytes. name starts every error text.
 * On failure *font is left unchanged. */
bool ParseFont(std::span<const uint8_t> bytes, const std::string& name, Font* font, std::string* error);
/* ReadWholeFile + ParseFont; font->name becomes the path's file name. */
bool ReadFontFile(const std::string& path, Font* font, std::string* error);

/* Encodes font (checked as ParseFont checks a file: glyph count, first
 * character, line height, baseline, each glyph's coverage lying in
 * font.coverage). Glyph offsets may be in any order; the file stores the
 * coverage in glyph order. */
bool EncodeFont(const Font& font, std::vector<uint8_t>* bytes, std::string* error);
/* EncodeFont + WriteFileAtomic. */
bool WriteFontFile(const std::string& path, const Font& font, std::string* error);

/* (Not called DrawText: <windows.h> defines that name as a macro.)
 * Draws text with its cell's top-left corner at (x, y): each glyph's coverage
 * blends colour (0x00RRGGBB) over the pixels; every write is clipped to
 * width x height; pixel (px, py) is pixels[py * pitch + px], and the caller's
 * buffer holds pitch x height words with pitch >= width (as a Surface does).
 * Null pixels or a zero size draw nothing. Written words have a zero top byte. */
void DrawFontText(uint32_t* pixels, uint32_t width, uint32_t height, uint32_t pitch, const Font& font, int32_t x,
              int32_t y, uint32_t colour, std::string_view text);

inline void DrawFontText(const Surface& surface, const Font& font, int32_t x, int32_t y, uint32_t colour,
                     std::string_view text) {
  DrawFontText(surface.pixels, surface.width, surface.height, surface.pitch, font, x, y, colour, text);
}

/* The one-pixel blend DrawFontText uses: coverage 0 keeps under, 255 gives colour. */
uint32_t BlendCoverage(uint32_t under, uint32_t colour, uint8_t coverage);

}  // namespace gauge_formats

#endif
