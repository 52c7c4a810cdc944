/* pixel_rows.cpp - the opaque copy and the coverage blend, in SSE2 with a scalar tail. */

#include "formats/pixel_rows.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__i386__) || defined(__x86_64__)
/* Both targets take SSE2 as their baseline (cmake adds -msse2 for 32-bit x86);
 * an x86 build without it has lost that flag, which must not go unnoticed. */
#error "x86 builds of gauge_formats need SSE2"
#endif

#include "formats/font_file.h"

namespace gauge_formats {

namespace {
constexpr uint32_t kColourBits = 0x00FFFFFFu;
}  // namespace

void CopyOpaqueRowScalar(uint32_t* to, const uint32_t* from, size_t count) {
  for (size_t i = 0; i < count; ++i) to[i] = from[i] & kColourBits;
}

void BlendCoverageRowScalar(uint32_t* line, const uint8_t* coverage, uint32_t colour, size_t count) {
  for (size_t i = 0; i < count; ++i)
    if (coverage[i] != 0) line[i] = BlendCoverage(line[i], colour, coverage[i]);
}

#if defined(__SSE2__)

void CopyOpaqueRow(uint32_t* to, const uint32_t* from, size_t count) {
  const __m128i mask = _mm_set1_epi32(int(kColourBits));
  const auto copyFour = [&](size_t at) {
    const __m128i words = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + at));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + at), _mm_and_si128(words, mask));
  };
  size_t i = 0;
  /* Four loads before four stores keep a whole cache line in flight per step. */
  for (; i + 16 <= count; i += 16) {
    copyFour(i);
    copyFour(i + 4);
    copyFour(i + 8);
    copyFour(i + 12);
  }
  for (; i + 4 <= count; i += 4) copyFour(i);
  CopyOpaqueRowScalar(to + i, from + i, count - i);
}

namespace {

/* BlendCoverage on 8 channels of 16 bits (two pixels): colour * c + under *
 * (255 - c) + 127 is at most 65152, so it fits a lane unsigned, and
 * (x * 0x8081) >> 23 equals x / 255 for every x below 65536, so the quotient
 * is the scalar one exactly. */
__m128i BlendLanes(__m128i under, __m128i colour, __m128i cover) {
  const __m128i inverse = _mm_sub_epi16(_mm_set1_epi16(255), cover);
  __m128i sum = _mm_add_epi16(_mm_mullo_epi16(colour, cover), _mm_mullo_epi16(under, inverse));
  sum = _mm_add_epi16(sum, _mm_set1_epi16(127));
  return _mm_srli_epi16(_mm_mulhi_epu16(sum, _mm_set1_epi16(int16_t(0x8081))), 7);
}

}  // namespace

void BlendCoverageRow(uint32_t* line, const uint8_t* coverage, uint32_t colour, size_t count) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i colourLanes = _mm_unpacklo_epi8(_mm_set1_epi32(int(colour)), zero);
  const __m128i mask = _mm_set1_epi32(int(kColourBits));
  /* Four pixels under `cover` (each pixel's coverage byte in all four of its bytes). */
  const auto blendFour = [&](uint32_t* at, __m128i cover) {
    const __m128i under = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const __m128i low = BlendLanes(_mm_unpacklo_epi8(under, zero), colourLanes, _mm_unpacklo_epi8(cover, zero));
    const __m128i high = BlendLanes(_mm_unpackhi_epi8(under, zero), colourLanes, _mm_unpackhi_epi8(cover, zero));
    const __m128i blended = _mm_and_si128(_mm_packus_epi16(low, high), mask);
    const __m128i uncovered = _mm_cmpeq_epi32(cover, zero);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(at),
                     _mm_or_si128(_mm_and_si128(uncovered, under), _mm_andnot_si128(uncovered, blended)));
  };
  size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    uint64_t eight;
    std::memcpy(&eight, coverage + i, sizeof eight);
    if (eight == 0) continue; /* the gaps between and around strokes */
    __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(coverage + i));
    bytes = _mm_unpacklo_epi8(bytes, bytes);
    blendFour(line + i, _mm_unpacklo_epi16(bytes, bytes));
    blendFour(line + i + 4, _mm_unpackhi_epi16(bytes, bytes));
  }
  for (; i + 4 <= count; i += 4) {
    uint32_t four;
    std::memcpy(&four, coverage + i, sizeof four);
    if (four == 0) continue;
    __m128i bytes = _mm_cvtsi32_si128(int(four));
    bytes = _mm_unpacklo_epi8(bytes, bytes);
    blendFour(line + i, _mm_unpacklo_epi16(bytes, bytes));
  }
  BlendCoverageRowScalar(line + i, coverage + i, colour, count - i);
}

#else

/* A target without SSE2 draws with the definitions themselves. */
void CopyOpaqueRow(uint32_t* to, const uint32_t* from, size_t count) { CopyOpaqueRowScalar(to, from, count); }
void BlendCoverageRow(uint32_t* line, const uint8_t* coverage, uint32_t colour, size_t count) {
  BlendCoverageRowScalar(line, coverage, colour, count);
}

#endif

}  // namespace gauge_formats
