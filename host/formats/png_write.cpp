/* png_write.cpp - PNG files from 0x00RRGGBB pictures; see png_write.h. */
#include "formats/png_write.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#if GAUGE_HAVE_LIBDEFLATE
#include <libdeflate.h>
#else
#include "formats/stb_impl.h"
#endif
#if GAUGE_HAVE_ZLIB
#include <zlib.h>
#endif

namespace gauge_formats {

namespace {

/* Pictures larger than this are refused rather than risking a size overflow
 * on the 32-bit target; a panel is far smaller. */
constexpr uint64_t kMaxRawBytes = uint64_t(1) << 30;

#if GAUGE_HAVE_LIBDEFLATE || GAUGE_HAVE_ZLIB

/* Every row is filtered by its difference from the row above (PNG's "up"):
 * the host's pictures are flat areas, enlargements that repeat each row and
 * vertical edges, all of which that turns into runs of zeros. Measured on
 * the demo's contact sheet, the usual per-row choice among all five filters
 * makes a file 7% smaller for four times the filtering; this one is a
 * subtraction a pixel, four bytes at once.
 *
 * Deflated at level 1, the fastest that still compresses: a run's pictures
 * are written for people to look at, so time wins over the last 10 or 20%
 * of size. zlib's level 1 where zlib is (natively): on these pictures,
 * mostly runs of zeros once filtered, it takes about half the time of
 * libdeflate's level 1 (0.25 against 0.50 ms for the demo's x2 panel, 6.9
 * against 13.6 ms for the contact sheet), for files of about the same
 * size; and it can end a stripe without ending the stream.
 * libdeflate's level 1 where only it is; stb's writer elsewhere. */
constexpr int kDeflateLevel = 1;
constexpr uint8_t kFilterUp = 2;

void PutBig32(std::vector<uint8_t>* out, uint32_t value) {
  const uint8_t bytes[4] = {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)};
  out->insert(out->end(), bytes, bytes + 4);
}

uint32_t Crc32(const uint8_t* data, size_t size) {
#if GAUGE_HAVE_LIBDEFLATE
  return libdeflate_crc32(0, data, size);
#else
  uint32_t crc = uint32_t(crc32(0, nullptr, 0));
  for (size_t done = 0; done < size;) { /* zlib counts in uInt */
    const uInt piece = uInt(std::min<size_t>(size - done, 1u << 30));
    crc = uint32_t(crc32(crc, data + done, piece));
    done += piece;
  }
  return crc;
#endif
}

/* Appends one chunk: length, type, data, then the CRC of type and data. */
void PutChunk(std::vector<uint8_t>* out, const char (&type)[5], const uint8_t* data, size_t size) {
  PutBig32(out, uint32_t(size));
  const size_t typeAt = out->size();
  out->insert(out->end(), type, type + 4);
  if (size != 0) out->insert(out->end(), data, data + size);
  PutBig32(out, Crc32(out->data() + typeAt, size + 4));
}

/* The filtered rows and the deflated bytes, kept by the thread between
 * pictures and shared by the whole and the striped writer: a run writes
 * dozens of pictures, and fresh buffers of megabytes would each be faulted
 * in and zeroed first. */
thread_local std::vector<uint8_t> filtered, deflated;

/* count rows from rows (the row above them at above, null at the
 * picture's top), each led by its filter byte, into raw
 * ((width * 3 + 1) * count bytes). */
void FilterRows(const uint32_t* rows, const uint32_t* above, uint32_t width, uint32_t count, uint8_t* raw) {
  const size_t rowBytes = size_t(width) * 3;
  for (uint32_t y = 0; y < count; ++y) {
    const uint32_t* line = rows + size_t(y) * width;
    uint8_t* out = raw + size_t(y) * (rowBytes + 1);
    out[0] = kFilterUp;
    ++out;
    if (y == 0 && above == nullptr) {
      for (uint32_t x = 0; x < width; ++x, out += 3) {
        out[0] = uint8_t(line[x] >> 16);
        out[1] = uint8_t(line[x] >> 8);
        out[2] = uint8_t(line[x]);
      }
      continue;
    }
    if (y != 0) above = line - width;
    /* A row the same as the one above, common in enlargements and the
     * sheet's background, filters to zeros: one comparison, no arithmetic. */
    if (std::memcmp(line, above, size_t(width) * sizeof(uint32_t)) == 0) {
      std::memset(out, 0, rowBytes);
      continue;
    }
    for (uint32_t x = 0; x < width; ++x, out += 3) {
      const uint32_t a = line[x], b = above[x];
      /* Each byte of a minus the same byte of b, modulo 256, with no borrow between bytes. */
      const uint32_t difference = ((a | 0x80808080u) - (b & 0x7F7F7F7Fu)) ^ ((a ^ ~b) & 0x80808080u);
      out[0] = uint8_t(difference >> 16);
      out[1] = uint8_t(difference >> 8);
      out[2] = uint8_t(difference);
    }
  }
}

void PutHeader(std::vector<uint8_t>* png, uint32_t width, uint32_t height) {
  static constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  png->insert(png->end(), kSignature, kSignature + 8);
  std::vector<uint8_t> header;
  PutBig32(&header, width);
  PutBig32(&header, height);
  header.insert(header.end(), {8, 2, 0, 0, 0}); /* 8 bits a channel, RGB, deflate, filtered rows, no interlace */
  PutChunk(png, "IHDR", header.data(), header.size());
}

#endif

}  // namespace

#if GAUGE_HAVE_ZLIB

const char* PngEncoderName() { return "zlib"; }

bool WritePngRgb(const uint32_t* pixels, uint32_t width, uint32_t height, std::vector<uint8_t>* png) {
  png->clear();
  if (width == 0 || height == 0 || (uint64_t(width) * 3 + 1) * height > kMaxRawBytes) return false;
  /* The whole picture as its one stripe; the stripe's room kept by the thread. */
  thread_local std::vector<PngStripe> whole(1);
  return DeflatePngStripe(pixels, nullptr, width, 0, height, true, &whole[0]) && JoinPngStripes(width, height, whole, png);
}

#elif GAUGE_HAVE_LIBDEFLATE

const char* PngEncoderName() { return "libdeflate"; }

bool WritePngRgb(const uint32_t* pixels, uint32_t width, uint32_t height, std::vector<uint8_t>* png) {
  png->clear();
  if (width == 0 || height == 0) return false;
  const uint64_t rowBytes = uint64_t(width) * 3;
  const uint64_t rawBytes = (rowBytes + 1) * height;
  if (rawBytes > kMaxRawBytes) return false;
  std::vector<uint8_t>& raw = filtered;
  std::vector<uint8_t>& zlib = deflated;
  if (raw.size() < rawBytes) raw.resize(static_cast<size_t>(rawBytes));
  FilterRows(pixels, nullptr, width, height, raw.data());

  /* One compressor a thread, kept: making one costs more than deflating a gauge's picture. */
  thread_local std::unique_ptr<libdeflate_compressor, void (*)(libdeflate_compressor*)> compressor(
      libdeflate_alloc_compressor(kDeflateLevel), libdeflate_free_compressor);
  if (compressor == nullptr) return false;
  const size_t bound = libdeflate_zlib_compress_bound(compressor.get(), size_t(rawBytes));
  if (zlib.size() < bound) zlib.resize(bound);
  const size_t packed = libdeflate_zlib_compress(compressor.get(), raw.data(), size_t(rawBytes), zlib.data(), bound);
  if (packed == 0) return false;

  png->reserve(packed + 64);
  PutHeader(png, width, height);
  PutChunk(png, "IDAT", zlib.data(), packed);
  PutChunk(png, "IEND", nullptr, 0);
  return true;
}

#else

const char* PngEncoderName() { return "stb"; }

namespace {
void AppendBytes(void* context, void* data, int size) {
  auto* out = static_cast<std::vector<uint8_t>*>(context);
  const auto* bytes = static_cast<const uint8_t*>(data);
  out->insert(out->end(), bytes, bytes + size);
}
}  // namespace

bool WritePngRgb(const uint32_t* pixels, uint32_t width, uint32_t height, std::vector<uint8_t>* png) {
  png->clear();
  if (width == 0 || height == 0) return false;
  const uint64_t rawBytes = uint64_t(width) * height * 3;
  if (rawBytes > kMaxRawBytes || width > uint32_t(std::numeric_limits<int>::max() / 3)) return false;
  std::vector<uint8_t> rgb(static_cast<size_t>(rawBytes));
  for (size_t i = 0; i < size_t(width) * height; ++i) {
    rgb[i * 3 + 0] = uint8_t(pixels[i] >> 16);
    rgb[i * 3 + 1] = uint8_t(pixels[i] >> 8);
    rgb[i * 3 + 2] = uint8_t(pixels[i]);
  }
  return stbi_write_png_to_func(AppendBytes, png, int(width), int(height), 3, rgb.data(), int(width) * 3) != 0;
}

#endif

#if GAUGE_HAVE_ZLIB

bool PngStripesAvailable() { return true; }

namespace {

/* A raw deflate stream a thread, reset for each stripe or picture: setting
 * one up allocates and clears its tables, dearer than deflating a gauge. */
struct StripeDeflater {
  z_stream stream{};
  bool ready = false;
  StripeDeflater() { ready = deflateInit2(&stream, kDeflateLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK; }
  ~StripeDeflater() {
    if (ready) deflateEnd(&stream);
  }
  StripeDeflater(const StripeDeflater&) = delete;
  StripeDeflater& operator=(const StripeDeflater&) = delete;
};

}  // namespace

bool DeflatePngStripe(const uint32_t* pixels, const uint32_t* above, uint32_t width, uint32_t firstRow, uint32_t rows,
                      bool last, PngStripe* stripe) {
  stripe->deflated.clear();
  stripe->firstRow = firstRow;
  stripe->rows = rows;
  stripe->last = last;
  const uint64_t rawBytes = (uint64_t(width) * 3 + 1) * rows;
  if (width == 0 || rows == 0 || rawBytes > kMaxRawBytes || (firstRow != 0 && above == nullptr)) return false;
  std::vector<uint8_t>& raw = filtered;
  if (raw.size() < rawBytes) raw.resize(static_cast<size_t>(rawBytes));
  FilterRows(pixels, firstRow == 0 ? nullptr : above, width, rows, raw.data());
  stripe->rawBytes = rawBytes;
#if GAUGE_HAVE_LIBDEFLATE
  stripe->adler = libdeflate_adler32(1, raw.data(), size_t(rawBytes)); /* several times zlib's speed */
#else
  stripe->adler = uint32_t(adler32(1, raw.data(), uInt(rawBytes)));
#endif

  thread_local StripeDeflater deflater;
  if (!deflater.ready || deflateReset(&deflater.stream) != Z_OK) return false;
  z_stream& z = deflater.stream;
  /* Room for the worst case and the flush's empty block: one pass, and only
   * the deflated bytes, a small part, are copied out. */
  std::vector<uint8_t>& packed = deflated;
  const size_t bound = deflateBound(&z, uLong(rawBytes)) + 16;
  if (packed.size() < bound) packed.resize(bound);
  z.next_in = raw.data();
  z.avail_in = uInt(rawBytes);
  z.next_out = packed.data();
  z.avail_out = uInt(bound);
  /* A sync flush ends the piece on a byte boundary with every byte given out
   * and no final block, so the next stripe's piece can follow it. */
  const int result = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
  const bool done = last ? result == Z_STREAM_END : result == Z_OK && z.avail_in == 0 && z.avail_out != 0;
  if (done) stripe->deflated.assign(packed.data(), packed.data() + (bound - z.avail_out));
  return done;
}

bool JoinPngStripes(uint32_t width, uint32_t height, const std::vector<PngStripe>& stripes, std::vector<uint8_t>* png) {
  png->clear();
  if (width == 0 || height == 0 || stripes.empty()) return false;
  uint32_t nextRow = 0;
  size_t packed = 2 + 4;
  uLong adler = 1;
  for (size_t i = 0; i < stripes.size(); ++i) {
    const PngStripe& stripe = stripes[i];
    if (stripe.firstRow != nextRow || stripe.rows == 0 || stripe.deflated.empty() ||
        stripe.last != (i + 1 == stripes.size()) || stripe.rawBytes != (uint64_t(width) * 3 + 1) * stripe.rows)
      return false;
    nextRow += stripe.rows;
    packed += stripe.deflated.size();
    adler = adler32_combine(adler, stripe.adler, z_off_t(stripe.rawBytes));
  }
  if (nextRow != height) return false;
  std::vector<uint8_t> zlib;
  zlib.reserve(packed);
  /* CMF 0x78: deflate with a 32 KiB window; FLG 0x01: fastest, no dictionary, header divisible by 31. */
  zlib.insert(zlib.end(), {0x78, 0x01});
  for (const PngStripe& stripe : stripes) zlib.insert(zlib.end(), stripe.deflated.begin(), stripe.deflated.end());
  PutBig32(&zlib, uint32_t(adler));
  png->reserve(zlib.size() + 64);
  PutHeader(png, width, height);
  PutChunk(png, "IDAT", zlib.data(), zlib.size());
  PutChunk(png, "IEND", nullptr, 0);
  return true;
}

#else

bool PngStripesAvailable() { return false; }

bool DeflatePngStripe(const uint32_t*, const uint32_t*, uint32_t, uint32_t, uint32_t, bool, PngStripe* stripe) {
  stripe->deflated.clear();
  return false;
}

bool JoinPngStripes(uint32_t, uint32_t, const std::vector<PngStripe>&, std::vector<uint8_t>* png) {
  png->clear();
  return false;
}

#endif

}  // namespace gauge_formats
