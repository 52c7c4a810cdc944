/* memory_copies_win32.cpp - the host programs' own memcpy and memmove on
 * 32-bit Windows.
 *
 * Why: the host's code copies many short runs of bytes (a name into a
 * trace event, an argument's text, a record into the channel), each a call
 * to the C library's memmove. The one a 32-bit program gets under Wine
 * finishes every copy's last bytes with string instructions, some tens of
 * cycles per call: an eighth of a validator's fuzz frame went there. Here a
 * copy of up to 32 bytes is two loads and two stores that may overlap, and
 * a longer one moves 16 bytes at a time (SSE2 is the baseline of both
 * targets), with its last 16 taken first so that the loop never tests a
 * tail.
 *
 * Linked into each host program (gauge-host.exe, its worker, gauge-view.exe)
 * and resolved at link time for all of its code, the static C++ library
 * included; a plug-in keeps its own C library's. Compiled with
 * -fno-tree-loop-distribute-patterns (host/process/CMakeLists.txt), so that
 * the compiler does not turn these loops back into calls to memmove.
 */
#if defined(_WIN32) && !defined(_WIN64)

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

template <typename Word>
inline Word Load(const uint8_t* at) {
  Word word;
  __builtin_memcpy(&word, at, sizeof word); /* one unaligned load, inlined */
  return word;
}
template <typename Word>
inline void Store(uint8_t* at, Word word) {
  __builtin_memcpy(at, &word, sizeof word);
}

/* Up to 32 bytes: everything is loaded before anything is stored, so any overlap is fine. */
inline void CopyShort(uint8_t* to, const uint8_t* from, size_t n) {
  if (n >= 16) {
    const __m128i head = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    const __m128i tail = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + n - 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), head);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + n - 16), tail);
  } else if (n >= 8) {
    const uint64_t head = Load<uint64_t>(from), tail = Load<uint64_t>(from + n - 8);
    Store(to, head);
    Store(to + n - 8, tail);
  } else if (n >= 4) {
    const uint32_t head = Load<uint32_t>(from), tail = Load<uint32_t>(from + n - 4);
    Store(to, head);
    Store(to + n - 4, tail);
  } else if (n >= 2) {
    const uint16_t head = Load<uint16_t>(from), tail = Load<uint16_t>(from + n - 2);
    Store(to, head);
    Store(to + n - 2, tail);
  } else if (n == 1) {
    *to = *from;
  }
}

/* More than 32 bytes, front to back: right for any copy whose destination
 * starts at or below its source. */
inline void CopyForward(uint8_t* to, const uint8_t* from, size_t n) {
  const __m128i tail = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + n - 16));
  for (size_t i = 0; i + 16 < n; i += 16)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i), _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(to + n - 16), tail);
}

/* More than 32 bytes, back to front: for a destination that starts inside its source. */
inline void CopyBackward(uint8_t* to, const uint8_t* from, size_t n) {
  const __m128i head = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
  for (size_t i = n; i > 16; i -= 16)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i - 16),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i - 16)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(to), head);
}

}  // namespace

extern "C" {

void* memmove(void* destination, const void* source, size_t n) {
  uint8_t* to = static_cast<uint8_t*>(destination);
  const uint8_t* from = static_cast<const uint8_t*>(source);
  if (n <= 32) CopyShort(to, from, n);
  else if (uintptr_t(to) - uintptr_t(from) < n) CopyBackward(to, from, n);
  else CopyForward(to, from, n);
  return destination;
}

/* The same: the few cycles the overlap test costs buy a copy that stays
 * right for a caller who overlaps by mistake. */
void* memcpy(void* destination, const void* source, size_t n) { return memmove(destination, source, n); }

}  // extern "C"

#endif
