/* format.cpp - FormatFixed1 ("%.1f") and FormatInt ("%d") without printf.
 *
 * FormatFixed1 first takes the value's 17-significant-digit decimal string:
 * the exact binary value rounded to 17 digits, ties to even. std::to_chars
 * produces it with integer arithmetic only, so the string does not depend on
 * the C runtime or the floating-point rounding mode and is the same on every
 * target. That string is then rounded at the first decimal by looking at the
 * second decimal alone: 5 or more goes up, away from zero.
 *
 * A negative value that rounds to zero keeps its sign ("-0.0"); only an
 * exact zero of either sign prints "0.0".
 */
#include "gauge/format.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace {

constexpr int kSignificant = 17;

/* Copies as much of text as fits with its terminator; returns the number of
 * characters stored before the terminator. */
size_t Emit(char* out, size_t capacity, const char* text, size_t length) {
  if (capacity == 0) return 0;
  const size_t stored = length < capacity - 1 ? length : capacity - 1;
  std::memcpy(out, text, stored);
  out[stored] = '\0';
  return stored;
}

size_t EmitText(char* out, size_t capacity, const char* text) { return Emit(out, capacity, text, std::strlen(text)); }

}  // namespace

size_t FormatFixed1(char* out, size_t capacity, double value) {
  if (std::isnan(value)) return EmitText(out, capacity, "nan");
  if (std::isinf(value)) return EmitText(out, capacity, value < 0 ? "-inf" : "inf");
  if (value == 0.0) return EmitText(out, capacity, "0.0");

  /* d.dddddddddddddddde[+-]x: 17 digits, then the decimal exponent. */
  char scientific[32];
  const auto converted =
      std::to_chars(scientific, scientific + sizeof scientific, std::fabs(value), std::chars_format::scientific,
                    kSignificant - 1);
  char digits[kSignificant];
  digits[0] = scientific[0];
  std::memcpy(digits + 1, scientific + 2, kSignificant - 1);
  int exponent = 0;
  std::from_chars(scientific + kSignificant + 2 + (scientific[kSignificant + 2] == '+'), converted.ptr, exponent);

  /* The digit worth 10^place, from the 17-digit string; zero beyond it. */
  const auto digitAt = [&](int place) {
    const int index = exponent - place;
    return index >= 0 && index < kSignificant ? digits[index] : '0';
  };

  /* Sign, carry digit, up to 309 integer digits (the largest double), the
   * point and the tenths digit, built from the right-hand end of the buffer. */
  char text[1 + 1 + 309 + 2];
  char* const end = text + sizeof text;
  char* p = end;
  *--p = digitAt(-1);
  *--p = '.';
  for (int place = 0; place <= exponent; ++place) *--p = digitAt(place);
  if (exponent < 0) *--p = '0';

  if (digitAt(-2) >= '5') {
    char* q = end - 1;
    for (; q >= p; --q) {
      if (*q == '.') continue;
      if (*q != '9') break;
      *q = '0';
    }
    if (q >= p) {
      ++*q;
    } else {
      *--p = '1';
    }
  }
  if (value < 0) *--p = '-';
  return Emit(out, capacity, p, size_t(end - p));
}

size_t FormatInt(char* out, size_t capacity, int32_t value) {
  char text[12];
  char* const end = text + sizeof text;
  char* p = end;
  uint32_t magnitude = value < 0 ? 0u - uint32_t(value) : uint32_t(value);
  do {
    *--p = char('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) *--p = '-';
  return Emit(out, capacity, p, size_t(end - p));
}
