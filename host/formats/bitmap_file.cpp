/* bitmap_file.cpp - panel bitmap reading, writing and blitting (see bitmap_file.h). */
#include "formats/bitmap_file.h"

#include <algorithm>

#include "formats/byte_order.h"
#include "formats/formats_io.h"
#include "formats/pixel_rows.h"

namespace gauge_formats {

// Converts panel bitmaps between file bytes and pixel words, and copies single frames onto a
// surface. Reading and writing pass the same shape check before sizes are computed from the
// dimensions, so both accept the same pictures. Results are built in locals and moved out at the
// end, which leaves the caller's object untouched on failure. Drawing takes bitmaps that may never
// have been parsed, so it checks their pixel count itself.
const uint32_t* Bitmap::Frame(uint32_t index) const {
  if (index >= frameCount) return nullptr;
  return pixels.data() + size_t(index) * width * height;
}

namespace {

// Takes 64-bit values so the products cannot wrap: the sides and frame count are bounded first,
// and even 4096 x 4096 x 64 x 4 is only 2^32. One 4096 x 4096 frame is exactly the 64 MiB limit
// and passes; two are refused.
bool CheckBitmapShape(uint64_t width, uint64_t height, uint64_t frames, const std::string& name,
                      std::string* error) {
  if (width == 0 || height == 0 || width > kBitmapMaxSide || height > kBitmapMaxSide)
    return FailWith(error, name,
                    "size " + std::to_string(width) + " x " + std::to_string(height) + " is not 1 to " +
                        std::to_string(kBitmapMaxSide) + " on each side");
  if (frames == 0 || frames > kBitmapMaxFrames)
    return FailWith(error, name,
                    "frame count " + std::to_string(frames) + " is not 1 to " + std::to_string(kBitmapMaxFrames));
  if (width * height * frames * 4 > kBitmapMaxPixelBytes)
    return FailWith(error, name, "pictures of " + std::to_string(width * height * frames * 4) +
                                     " bytes exceed the limit of " + std::to_string(kBitmapMaxPixelBytes));
  return true;
}

/* EncodeBitmap with the name its errors start with given apart, so that
 * WriteBitmapFile can name the file without copying the pixels. */
bool EncodeNamed(const Bitmap& bitmap, const std::string& name, std::vector<uint8_t>* bytes, std::string* error) {
  if (!CheckBitmapShape(bitmap.width, bitmap.height, bitmap.frameCount, name, error)) return false;
  size_t words = size_t(bitmap.width) * bitmap.height * bitmap.frameCount;
  // The count must match exactly, since the file stores no pixel count and a surplus would be
  // refused as trailing bytes on reading.
  if (bitmap.pixels.size() != words)
    return FailWith(error, name,
                    "holds " + std::to_string(bitmap.pixels.size()) + " pixels, its frames need " +
                        std::to_string(words));
  std::vector<uint8_t> out;
  out.reserve(kBitmapHeaderBytes + words * 4);
  PutTag(&out, kBitmapMagic);
  PutU16(&out, kBitmapVersion);
  // The narrowing loses nothing, as the shape check has limited the count to 64.
  PutU16(&out, uint16_t(bitmap.frameCount));
  PutU32(&out, bitmap.width);
  PutU32(&out, bitmap.height);
  for (uint32_t pixel : bitmap.pixels) PutU32(&out, pixel);
  *bytes = std::move(out);
  return true;
}

/* What errors call a bitmap: a hand-built one may have no name. */
std::string NameOf(const Bitmap& bitmap) { return bitmap.name.empty() ? std::string("bitmap") : bitmap.name; }

}  // namespace

bool ParseBitmap(std::span<const uint8_t> bytes, const std::string& name, Bitmap* bitmap, std::string* error) {
  ByteReader in(bytes, name, error);
  if (!in.Header(kBitmapMagic, kBitmapVersion, "panel bitmap")) return false;
  Bitmap parsed;
  parsed.frameCount = in.U16("frame count");
  parsed.width = in.U32("width");
  parsed.height = in.U32("height");
  // One check covers the three reads above; the fields mean nothing if any of them failed.
  if (!in.ok()) return false;
  if (!CheckBitmapShape(parsed.width, parsed.height, parsed.frameCount, name, error)) return false;
  size_t words = size_t(parsed.width) * parsed.height * parsed.frameCount;
  // The bytes are claimed before pixels is resized, so a short file that declares a large picture
  // fails without that allocation.
  auto data = in.Bytes(words * 4, "frame pixels");
  if (!in.ok()) return false;
  if (in.remaining() != 0) return in.Fail(std::to_string(in.remaining()) + " unexpected bytes after the last frame");
  parsed.pixels.resize(words);
  // Words are put together lowest byte first, whatever the machine's own byte order: bytes 33 22
  // 11 00 give 0x00112233.
  for (size_t i = 0; i < words; ++i)
    parsed.pixels[i] = uint32_t(data[4 * i]) | uint32_t(data[4 * i + 1]) << 8 | uint32_t(data[4 * i + 2]) << 16 |
                       uint32_t(data[4 * i + 3]) << 24;
  parsed.name = name;
  *bitmap = std::move(parsed);
  return true;
}

bool ReadBitmapFile(const std::string& path, Bitmap* bitmap, std::string* error) {
  std::vector<uint8_t> bytes;
  if (!ReadWholeFile(path, kBitmapMaxFileBytes, &bytes, error)) return false;
  return ParseBitmap(bytes, FileNameOf(path), bitmap, error);
}

bool EncodeBitmap(const Bitmap& bitmap, std::vector<uint8_t>* bytes, std::string* error) {
  return EncodeNamed(bitmap, NameOf(bitmap), bytes, error);
}

bool WriteBitmapFile(const std::string& path, const Bitmap& bitmap, std::string* error) {
  std::vector<uint8_t> bytes;
  // The file is written only after encoding has succeeded, so a refused bitmap leaves an existing
  // file alone.
  return EncodeNamed(bitmap, FileNameOf(path), &bytes, error) && WriteFileAtomic(path, bytes, error);
}

bool BlitBitmapFrame(uint32_t* pixels, uint32_t width, uint32_t height, uint32_t pitch, const Bitmap& bitmap,
                     int32_t x, int32_t y, uint32_t frame, std::string* error) {
  // Frame checks only the index, so this guards the pointer it returns. Extra pixels are accepted
  // here, unlike when encoding.
  if (bitmap.pixels.size() < size_t(bitmap.width) * bitmap.height * bitmap.frameCount)
    return FailWith(error, NameOf(bitmap), "holds fewer pixels than its frames need");
  const uint32_t* source = bitmap.Frame(frame);
  if (!source)
    return FailWith(error, NameOf(bitmap),
                    "frame " + std::to_string(frame) + " does not exist (the bitmap has " +
                        std::to_string(bitmap.frameCount) + (bitmap.frameCount == 1 ? " frame)" : " frames)"));
  // Tested after the frame lookup, so a frame that does not exist is reported even when there is
  // nothing to draw on.
  if (!pixels) return true;
  // The visible rectangle in surface coordinates, in 64 bits so far-off positions cannot wrap.
  int64_t firstX = std::max<int64_t>(x, 0), lastX = std::min<int64_t>(int64_t(x) + bitmap.width, width);
  int64_t firstY = std::max<int64_t>(y, 0), lastY = std::min<int64_t>(int64_t(y) + bitmap.height, height);
  // An empty column range must stop here, because a negative lastX - firstX would become a huge
  // size_t. An empty row range needs no test: the loop does not run.
  if (firstX >= lastX) return true;
  for (int64_t py = firstY; py < lastY; ++py) {
    // Clipping on the left or top skips source pixels. With x = -3 and a bitmap 10 wide on a
    // surface 100 wide, columns 0 to 6 are written from source columns 3 to 9.
    const uint32_t* from = source + size_t(py - y) * bitmap.width + size_t(firstX - x);
    // Destination rows advance by pitch and source rows by the bitmap's width, as a surface row
    // may be longer than its visible part.
    CopyOpaqueRow(pixels + size_t(py) * pitch + size_t(firstX), from, size_t(lastX - firstX));
  }
  return true;
}

}  // namespace gauge_formats
