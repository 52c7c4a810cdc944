/* gauge-font - makes a glyph-atlas font file for the host's text drawing
 * (the format of FTASCI10.RAW) from any TrueType or OpenType font.
 *
 *   gauge-font --out FONT.RAW [--ttf FONT.ttf|.otf] [--size PX] [--first CODE] [--last CODE]
 *
 * Renders the characters --first to --last (default 32 to 126, printable
 * ASCII; at most 255 of them, codes 0 to 255) at --size pixels (default 11)
 * with FreeType, hinted, as 8-bit coverage, and writes the file atomically.
 * The default font is DejaVu Sans Mono Bold, which with the defaults makes the
 * SDK's own FTASCI10.RAW. The text cell is as tall as the rendered glyphs need
 * (tallest ascent over baseline, deepest descent under it), so y given to the
 * host's text drawing is the top of the ink. A glyph the format cannot hold
 * (wider, taller or further out than it records) is refused by name. Output
 * depends only on the inputs and the FreeType version.
 */
#include <ft2build.h>
#include FT_FREETYPE_H

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "formats/font_file.h"
#include "formats/formats_io.h"
#include "output/console.h"

namespace {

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

/* What the font format records in a byte (or a signed byte), checked before it is narrowed. */
bool Fits(const char* what, long value, long low, long high, unsigned code, std::string* error) {
  if (value >= low && value <= high) return true;
  *error = "character " + std::to_string(code) + ": " + what + " " + std::to_string(value) + " is outside " +
           std::to_string(low) + ".." + std::to_string(high) + " (try a smaller --size)";
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  gauge_output::UseConsoleBuffers();
  CLI::App app{"gauge-font: make a glyph-atlas font file for the gauge host from a TrueType/OpenType font"};
  app.allow_windows_style_options(false);
  std::string ttf = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono-Bold.ttf";
  std::string out;
  unsigned size = 11, first = 32, last = 126;
  app.add_option("--ttf", ttf, "TrueType or OpenType font to render");
  app.add_option("--size", size, "pixel size (em height)")->check(CLI::Range(4, 64));
  app.add_option("--first", first, "first character code (default 32)")->check(CLI::Range(0, 255));
  app.add_option("--last", last, "last character code (default 126)")->check(CLI::Range(0, 255));
  app.add_option("--out", out, "font file to write")->required();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;
  }
  if (first > last || last - first + 1 > 255) {
    gauge_output::Print(stderr, "gauge-font: --first %u --last %u: the range must run upwards and hold 1 to 255 characters\n",
                 first, last);
    return 2;
  }
  std::vector<uint8_t> fontBytes;
  std::string readError;
  /* Through the bounded reader: a FIFO, a directory or a huge file is refused by name. */
  if (!gauge_formats::ReadWholeFile(ttf, size_t(64) << 20, &fontBytes, &readError)) {
    gauge_output::Print(stderr, "gauge-font: %s\n", readError.c_str());
    return 1;
  }

  FT_Library library;
  FT_Face face;
  if (FT_Init_FreeType(&library) != 0) {
    gauge_output::Print(stderr, "gauge-font: cannot start FreeType\n");
    return 1;
  }
  if (FT_New_Memory_Face(library, fontBytes.data(), FT_Long(fontBytes.size()), 0, &face) != 0 ||
      FT_Set_Pixel_Sizes(face, 0, size) != 0) {
    gauge_output::Print(stderr, "gauge-font: %s: cannot open as a font at %u px\n", ttf.c_str(), size);
    FT_Done_FreeType(library);
    return 1;
  }

  std::vector<Rendered> glyphs(last - first + 1);
  int ascent = 0, descent = 0;
  for (unsigned code = first; code <= last; ++code) {
    std::string error;
    Rendered& glyph = glyphs[code - first];
    if (!Render(face, code, &glyph, &error) || !Fits("advance", glyph.advance, 0, 255, code, &error) ||
        !Fits("left bearing", glyph.left, -128, 127, code, &error) ||
        !Fits("width", long(glyph.width), 0, 255, code, &error) ||
        !Fits("height", long(glyph.height), 0, 255, code, &error)) {
      gauge_output::Print(stderr, "gauge-font: %s: %s\n", ttf.c_str(), error.c_str());
      FT_Done_Face(face);
      FT_Done_FreeType(library);
      return 1;
    }
    if (glyph.height == 0) continue;
    ascent = std::max(ascent, glyph.ascent);
    descent = std::max(descent, int(glyph.height) - glyph.ascent);
  }
  FT_Done_Face(face);
  FT_Done_FreeType(library);
  std::string cellError;
  if (!Fits("line height", ascent + descent, 1, 255, last, &cellError)) {
    gauge_output::Print(stderr, "gauge-font: %s: %s\n", ttf.c_str(), cellError.c_str());
    return 1;
  }
  for (unsigned code = first; code <= last; ++code) {
    const Rendered& glyph = glyphs[code - first];
    if (glyph.height != 0 && !Fits("top", ascent - glyph.ascent, -128, 127, code, &cellError)) {
      gauge_output::Print(stderr, "gauge-font: %s: %s\n", ttf.c_str(), cellError.c_str());
      return 1;
    }
  }

  gauge_formats::Font font;
  font.firstChar = uint8_t(first);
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
    gauge_output::Print(stderr, "gauge-font: %s\n", error.c_str());
    return 1;
  }
  std::printf("gauge-font: wrote %s (%u glyphs %u..%u, %u px, cell %u rows, baseline %u)\n", out.c_str(),
              unsigned(font.glyphs.size()), first, last, size, font.lineHeight, font.baseline);
  return 0;
}
