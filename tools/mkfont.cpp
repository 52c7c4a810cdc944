/* mkfont - renders the host's glyph-atlas font (FTASCI10.RAW) from a TrueType font.
 *
 *   mkfont --out assets/FTASCI10.RAW [--ttf /usr/share/fonts/truetype/dejavu/DejaVuSansMono-Bold.ttf] [--size 11]
 *
 * Renders ASCII 32..126 with FreeType, hinted, as 8-bit coverage, and writes
 * the file atomically through gauge_formats. The text cell is as tall as the
 * printable ASCII glyphs need (tallest ascent over baseline, deepest descent
 * under it), so y given to the host's text drawing is the top of the ink.
 * Output depends only on the inputs and the FreeType version.
 */
#include <ft2build.h>
#include FT_FREETYPE_H

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "font_file.h"

namespace {

constexpr unsigned kFirstChar = 32;
constexpr unsigned kLastChar = 126;

struct Rendered {
  int advance, left;
  int ascent;  // rows from the baseline up to the coverage's first row
  unsigned width, height;
  std::vector<uint8_t> coverage;
};

bool Render(FT_Face face, unsigned code, Rendered* out, std::string* error) {
  if (FT_Load_Char(face, code, FT_LOAD_RENDER | FT_LOAD_TARGET_NORMAL) != 0) {
    *error = "cannot render character " + std::to_string(code);
    return false;
  }
  FT_GlyphSlot slot = face->glyph;
  const FT_Bitmap& bitmap = slot->bitmap;
  if (bitmap.pixel_mode != FT_PIXEL_MODE_GRAY && bitmap.rows != 0) {
    *error = "character " + std::to_string(code) + " did not render as 8-bit coverage";
    return false;
  }
  out->advance = int((slot->advance.x + 32) >> 6);
  out->left = slot->bitmap_left;
  out->ascent = slot->bitmap_top;
  out->width = bitmap.width;
  out->height = bitmap.rows;
  out->coverage.clear();
  for (unsigned row = 0; row < bitmap.rows; ++row) {
    const uint8_t* line = bitmap.buffer + ptrdiff_t(row) * bitmap.pitch;
    for (unsigned column = 0; column < bitmap.width; ++column) {
      unsigned level = line[column];
      // FreeType's gray levels may run 0..num_grays-1; spread them to 0..255.
      if (bitmap.num_grays != 256 && bitmap.num_grays > 1) level = level * 255 / (bitmap.num_grays - 1);
      out->coverage.push_back(uint8_t(level));
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Render the gauge host's glyph-atlas font (ASCII 32..126)"};
  std::string ttf = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono-Bold.ttf";
  std::string out;
  unsigned size = 11;
  app.add_option("--ttf", ttf, "TrueType font to render")->check(CLI::ExistingFile);
  app.add_option("--size", size, "pixel size (em height)")->check(CLI::Range(4, 64));
  app.add_option("--out", out, "font file to write")->required();
  CLI11_PARSE(app, argc, argv);

  FT_Library library;
  FT_Face face;
  if (FT_Init_FreeType(&library) != 0) {
    std::fprintf(stderr, "mkfont: cannot start FreeType\n");
    return 1;
  }
  if (FT_New_Face(library, ttf.c_str(), 0, &face) != 0 || FT_Set_Pixel_Sizes(face, 0, size) != 0) {
    std::fprintf(stderr, "mkfont: %s: cannot open as a font at %u px\n", ttf.c_str(), size);
    return 1;
  }

  std::vector<Rendered> glyphs(kLastChar - kFirstChar + 1);
  int ascent = 0, descent = 0;
  for (unsigned code = kFirstChar; code <= kLastChar; ++code) {
    std::string error;
    Rendered& glyph = glyphs[code - kFirstChar];
    if (!Render(face, code, &glyph, &error)) {
      std::fprintf(stderr, "mkfont: %s: %s\n", ttf.c_str(), error.c_str());
      return 1;
    }
    if (glyph.height == 0) continue;
    ascent = std::max(ascent, glyph.ascent);
    descent = std::max(descent, int(glyph.height) - glyph.ascent);
  }
  FT_Done_Face(face);
  FT_Done_FreeType(library);

  gauge_formats::Font font;
  font.firstChar = kFirstChar;
  font.baseline = uint8_t(ascent);
  font.lineHeight = uint8_t(ascent + descent);
  for (const Rendered& rendered : glyphs) {
    gauge_formats::Glyph glyph;
    glyph.advance = uint8_t(rendered.advance);
    glyph.left = int8_t(rendered.left);
    glyph.top = int8_t(rendered.height == 0 ? 0 : ascent - rendered.ascent);
    glyph.width = uint8_t(rendered.width);
    glyph.height = uint8_t(rendered.height);
    glyph.offset = uint32_t(font.coverage.size());
    font.coverage.insert(font.coverage.end(), rendered.coverage.begin(), rendered.coverage.end());
    font.glyphs.push_back(glyph);
  }
  std::string error;
  if (!gauge_formats::WriteFontFile(out, font, &error)) {
    std::fprintf(stderr, "mkfont: %s\n", error.c_str());
    return 1;
  }
  std::printf("mkfont: wrote %s (%u px, cell %u rows, baseline %u)\n", out.c_str(), size, font.lineHeight,
              font.baseline);
  return 0;
}
