/* font_file.cpp - font file reading, writing and text drawing (see font_file.h). */
#include "formats/font_file.h"

#include <algorithm>

#include "formats/byte_order.h"
#include "formats/formats_io.h"
#include "formats/pixel_rows.h"

namespace gauge_formats {

const Glyph* Font::Find(unsigned char c) const {
  // With firstChar 32 and 96 glyphs, 'A' (65) maps to index 33, while code 128 gives index 96, one
  // past the last glyph, and yields null.
  if (c < firstChar || size_t(c - firstChar) >= glyphs.size()) return nullptr;
  // The pointer leads into the glyphs vector, so it stays valid only while that vector is neither
  // resized nor replaced.
  return &glyphs[c - firstChar];
}

const Glyph* Font::GlyphFor(unsigned char c) const {
  const Glyph* glyph = Find(c);
  // The fallback goes through Find as well, so a font that holds only the digits 48 to 57 has no
  // '?' (63) and returns null here. Callers have to test for that.
  return glyph ? glyph : Find('?');
}

int64_t Font::TextWidth(std::string_view text) const {
  int64_t width = 0;
  // Each byte counts as one character, so a multi-byte UTF-8 sequence is measured as several
  // glyphs. The cast turns a negative char into its code from 128 to 255.
  for (char c : text)
    if (const Glyph* glyph = GlyphFor(uint8_t(c))) width += glyph->advance;
  // This is where the pen ends up, not the extent of the drawn pixels: a glyph's left offset and
  // width can carry its coverage past its advance.
  return width;
}

namespace {

/* What a font's header fields must satisfy, for the reader and the writer alike. */
bool CheckFontShape(size_t glyphCount, unsigned firstChar, unsigned lineHeight, unsigned baseline,
                    const std::string& name, std::string* error) {
  // The file keeps the count in one byte. The writer passes a size_t from the vector, and without
  // this limit 256 glyphs would be stored as 0.
  if (glyphCount == 0 || glyphCount > 255)
    return FailWith(error, name, "glyph count " + std::to_string(glyphCount) + " is not 1 to 255");
  // First character 32 with 224 glyphs ends exactly at 255 and passes; 225 glyphs would need code
  // 256, which no unsigned char can ask Find for.
  if (firstChar + glyphCount > 256)
    return FailWith(error, name,
                    "glyphs run past character 255 (first " + std::to_string(firstChar) + ", count " +
                        std::to_string(glyphCount) + ")");
  if (lineHeight == 0) return FailWith(error, name, "line height is 0");
  // A baseline equal to the line height is accepted: it sits at the bottom edge of the cell.
  if (baseline > lineHeight)
    return FailWith(error, name,
                    "baseline " + std::to_string(baseline) + " lies below the line height " +
                        std::to_string(lineHeight));
  return true;
}

// Takes the character code, not the index in glyphs, so callers add firstChar first.
std::string GlyphLabel(unsigned code) { return "glyph " + std::to_string(code); }

/* EncodeFont with the name its errors start with given apart, so that
 * WriteFontFile can name the file without copying the coverage. */
bool EncodeNamed(const Font& font, const std::string& name, std::vector<uint8_t>* bytes, std::string* error) {
  // This has to pass before anything is encoded, because the glyph count is narrowed to one byte
  // further down.
  if (!CheckFontShape(font.glyphs.size(), font.firstChar, font.lineHeight, font.baseline, name, error))
    return false;
  uint64_t coverageBytes = 0;
  for (size_t i = 0; i < font.glyphs.size(); ++i) {
    const Glyph& glyph = font.glyphs[i];
    uint64_t size = uint64_t(glyph.width) * glyph.height;
    // The sum is made in 64 bits. In 32 bits, offset 4294967295 plus a size of 2 would wrap to 1
    // and pass as inside the coverage.
    if (uint64_t(glyph.offset) + size > font.coverage.size())
      return FailWith(error, name, GlyphLabel(font.firstChar + unsigned(i)) + "'s coverage lies outside the font's");
    // Adds up the glyph sizes instead of taking font.coverage.size(), since glyphs may share bytes
    // or leave gaps between them. The file gets a separate run for each glyph, and ParseFont
    // compares this total with its own sum.
    coverageBytes += size;
  }
  std::vector<uint8_t> out;
  PutTag(&out, kFontMagic);
  PutU16(&out, kFontVersion);
  PutU8(&out, font.firstChar);
  PutU8(&out, uint8_t(font.glyphs.size()));
  PutU8(&out, font.lineHeight);
  PutU8(&out, font.baseline);
  // Two reserved bytes bring the header to kFontHeaderBytes: 4 + 2 + 1 + 1 + 1 + 1 + 2 + 4 = 16.
  PutU16(&out, 0);
  PutU32(&out, uint32_t(coverageBytes));
  for (const Glyph& glyph : font.glyphs) {
    PutU8(&out, glyph.advance);
    // A negative offset is stored as its two's complement byte, so -1 becomes 255, and ParseFont's
    // int8_t cast turns it back into -1.
    PutU8(&out, uint8_t(glyph.left));
    PutU8(&out, uint8_t(glyph.top));
    PutU8(&out, glyph.width);
    PutU8(&out, glyph.height);
    // Pads the five metric bytes to the eight of kFontGlyphBytes.
    for (int i = 0; i < 3; ++i) PutU8(&out, 0);
  }
  // Offsets are not stored. Writing the coverage in glyph order is what lets ParseFont rebuild
  // them from the sizes alone.
  for (const Glyph& glyph : font.glyphs) {
    auto first = font.coverage.begin() + glyph.offset;
    out.insert(out.end(), first, first + size_t(glyph.width) * glyph.height);
  }
  *bytes = std::move(out);
  return true;
}

}  // namespace

bool ParseFont(std::span<const uint8_t> bytes, const std::string& name, Font* font, std::string* error) {
  ByteReader in(bytes, name, error);
  if (!in.Header(kFontMagic, kFontVersion, "font")) return false;
  Font parsed;
  // A failed reader returns 0 for every later field, so the whole header is read first and tested
  // once.
  parsed.firstChar = in.U8("first character");
  unsigned glyphCount = in.U8("glyph count");
  parsed.lineHeight = in.U8("line height");
  parsed.baseline = in.U8("baseline");
  in.U16("reserved");
  uint32_t coverageBytes = in.U32("coverage size");
  // Must come before CheckFontShape, which writes *error directly: a truncated header would
  // otherwise be reported as a glyph count of 0.
  if (!in.ok()) return false;
  if (!CheckFontShape(glyphCount, parsed.firstChar, parsed.lineHeight, parsed.baseline, name, error)) return false;

  uint64_t offset = 0;
  for (unsigned i = 0; i < glyphCount && in.ok(); ++i) {
    Glyph glyph;
    glyph.advance = in.U8("glyph advance");
    glyph.left = int8_t(in.U8("glyph left"));
    glyph.top = int8_t(in.U8("glyph top"));
    glyph.width = in.U8("glyph width");
    glyph.height = in.U8("glyph height");
    in.Skip(3, "glyph reserved bytes");
    // The offset is the running sum of the earlier glyphs' sizes: after glyphs of 8 x 16 and 6 x
    // 16, the third starts at 128 + 96 = 224.
    glyph.offset = uint32_t(offset);
    offset += uint32_t(glyph.width) * glyph.height;
    parsed.glyphs.push_back(glyph);
  }
  if (!in.ok()) return false;
  // Once the totals agree, each glyph's range lies inside the coverage read next.
  if (offset != coverageBytes)
    return in.Fail("coverage size " + std::to_string(coverageBytes) + " does not match the glyphs' " +
                   std::to_string(offset) + " bytes");
  auto coverage = in.Bytes(coverageBytes, "glyph coverage");
  if (!in.ok()) return false;
  // Trailing bytes are refused, so an accepted file has exactly the length its header and glyph
  // table imply.
  if (in.remaining() != 0) return in.Fail(std::to_string(in.remaining()) + " unexpected bytes after the coverage");
  // The span only views the caller's buffer, so the font takes its own copy.
  parsed.coverage.assign(coverage.begin(), coverage.end());
  parsed.name = name;
  *font = std::move(parsed);
  return true;
}

bool ReadFontFile(const std::string& path, Font* font, std::string* error) {
  std::vector<uint8_t> bytes;
  if (!ReadWholeFile(path, kFontMaxFileBytes, &bytes, error)) return false;
  // The temporary from FileNameOf lives until ParseFont returns, which the reader inside needs
  // because it keeps a reference to the name.
  return ParseFont(bytes, FileNameOf(path), font, error);
}

bool EncodeFont(const Font& font, std::vector<uint8_t>* bytes, std::string* error) {
  return EncodeNamed(font, font.name.empty() ? std::string("font") : font.name, bytes, error);
}

bool WriteFontFile(const std::string& path, const Font& font, std::string* error) {
  std::vector<uint8_t> bytes;
  // Encoding finishes in memory before the file is touched, so a font that fails its checks leaves
  // path as it was.
  return EncodeNamed(font, FileNameOf(path), &bytes, error) && WriteFileAtomic(path, bytes, error);
}

uint32_t BlendCoverage(uint32_t under, uint32_t colour, uint8_t coverage) {
  uint32_t result = 0;
  for (int shift = 0; shift < 24; shift += 8) {
    uint32_t top = (colour >> shift) & 0xFF;
    uint32_t bottom = (under >> shift) & 0xFF;
    // Adding 127 rounds to the nearest value. Colour 200 over 100 at coverage 64 gives (12800 +
    // 19100 + 127) / 255 = 125.
    uint32_t mixed = (top * coverage + bottom * (255u - coverage) + 127u) / 255u;
    result |= mixed << shift;
  }
  return result;
}

void DrawFontText(uint32_t* pixels, uint32_t width, uint32_t height, uint32_t pitch, const Font& font, int32_t x,
              int32_t y, uint32_t colour, std::string_view text) {
  if (!pixels || width == 0 || height == 0) return;
  // Pen positions are 64-bit so a start near the int32 limits cannot wrap back onto the surface.
  int64_t penX = x;
  for (char c : text) {
    const Glyph* glyph = font.GlyphFor(uint8_t(c));
    if (!glyph) continue;
    const int64_t left = penX + glyph->left;
    const int64_t top = int64_t(y) + glyph->top;
    // A hand-built Font may point a glyph outside its coverage; such a glyph only advances the pen.
    const bool drawable = uint64_t(glyph->offset) + uint64_t(glyph->width) * glyph->height <= font.coverage.size();
    // The glyph's visible columns and rows, found once; the rows are then blended whole.
    const int64_t firstColumn = std::max<int64_t>(0, -left);
    // Columns count from the glyph's own left edge. An 8-wide glyph at left -3 shows columns 3 to
    // 7 on pixels 0 to 4; at left 96 on a 100-wide surface it shows columns 0 to 3.
    const int64_t lastColumn = std::min<int64_t>(glyph->width, int64_t(width) - left);
    const int64_t firstRow = std::max<int64_t>(0, -top);
    const int64_t lastRow = std::min<int64_t>(glyph->height, int64_t(height) - top);
    // The column test keeps the unsigned length below from wrapping when the glyph lies beside the
    // surface. Rows need no such test, as the loop simply does not run.
    if (drawable && firstColumn < lastColumn) {
      const uint8_t* coverage = font.coverage.data() + glyph->offset;
      for (int64_t row = firstRow; row < lastRow; ++row)
        BlendCoverageRow(pixels + size_t(top + row) * pitch + size_t(left + firstColumn),
                         coverage + size_t(row) * glyph->width + size_t(firstColumn), colour,
                         size_t(lastColumn - firstColumn));
    }
    // Clipped and undrawable glyphs advance the pen too, which keeps the drawn text in step with
    // TextWidth.
    penX += glyph->advance;
  }
}

}  // namespace gauge_formats
