/* core_text.cpp - the host core's text helpers (core_text.h) and the text
 * of four-character codes (four_cc.h). */
#include "core/core_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "core/four_cc.h"

namespace gauge_host {

/* ---- four-character codes ------------------------------------------------ */

std::optional<FourCC> ParseFourCC(const std::string& text) {
  // "0x2A" is read as the number 0x2A, not as four characters. A bare "0x" is too short for this
  // branch and becomes a text code.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    // The prefix and eight digits, all that 32 bits hold.
    if (text.size() > 10) return std::nullopt;
    FourCC value = 0;
    for (size_t i = 2; i < text.size(); ++i) {
      int digit = HexDigit(text[i]);
      if (digit < 0) return std::nullopt;
      value = value << 4 | FourCC(digit);
    }
    return value;
  }
  if (text.empty() || text.size() > 4) return std::nullopt;
  /* Shorter codes end in spaces: "int" is "int ". */
  FourCC value = 0;
  // The first character lands in the highest byte: "int" becomes 0x696E7420. The cast to uint8_t
  // keeps bytes from 0x80 up from sign-extending over the others.
  for (size_t i = 0; i < 4; ++i) value = value << 8 | uint8_t(i < text.size() ? text[i] : ' ');
  return value;
}

std::string FourCCText(FourCC code) {
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    unsigned char c = uint8_t(code >> shift);
    // One unprintable byte turns the whole code into hex, dropping the characters gathered so far:
    // 0x696E7400 gives "0x696E7400".
    if (c < 0x20 || c > 0x7e) return Hex(code, 8);
    text += char(c);
  }
  return text;
}

/* ---- numbers and strings ------------------------------------------------- */

char* PutHex(char* at, uint64_t value, int digits) {
  static const char kDigits[] = "0123456789ABCDEF";
  // Counts the digits the value needs, at least one so that zero prints. Stopping at 16 keeps the
  // shift below 64 bits.
  int n = 1;
  while (n < 16 && (value >> (4 * n)) != 0) ++n;
  // The value wins over a smaller request: 0x12345 with digits 4 still prints all five. The cap
  // protects the callers' buffers.
  const int width = std::min(std::max(n, digits), kHexDigitLimit);
  *at++ = '0';
  *at++ = 'x';
  // Positions past the sixteenth are padding, written without shifting, since a shift of 64 or
  // more is undefined.
  for (int i = width - 1; i >= 0; --i) *at++ = i < 16 ? kDigits[(value >> (4 * i)) & 15] : '0';
  return at;
}

std::string Hex(uint64_t value, int digits) {
  // Room for the prefix and the digits but no NUL; the length comes from the end PutHex returns.
  char text[kHexDigitLimit + 2];
  return std::string(text, size_t(PutHex(text, value, digits) - text));
}

char* PutRealText17Digits(char* at, double value) {
  /* to_chars with a precision is printf's %.17g digit for digit, without
   * printf's cost; what is not finite keeps printf's own spelling. */
  if (std::isfinite(value)) return std::to_chars(at, at + kRealTextLimit, value, std::chars_format::general, 17).ptr;
  return at + std::snprintf(at, kRealTextLimit, "%.17g", value);
}

std::string RealText17Digits(double value) {
  char buffer[kRealTextLimit];
  return std::string(buffer, size_t(PutRealText17Digits(buffer, value) - buffer));
}

std::string PointerText(const void* pointer) {
  return pointer == nullptr ? "null" : Hex(uint64_t(uintptr_t(pointer)), int(2 * sizeof(void*)));
}

std::string BoundedString(const char* text, size_t limit, bool* terminated) {
  size_t length = 0;
  while (length < limit && text[length] != '\0') ++length;
  // The byte at limit is never read, so "abcd" with limit 4 counts as unterminated even if a NUL
  // follows.
  if (terminated != nullptr) *terminated = length < limit;
  return std::string(text, length);
}

int HexDigit(char c) {
  return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

}  // namespace gauge_host
