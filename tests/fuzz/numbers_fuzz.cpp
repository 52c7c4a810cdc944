/* numbers_fuzz.cpp - the runtime's own "%.1f" (FormatFixed1) and real-to-integer
 * conversion (TruncateToInt32), each against a reference written here from
 * their rules, for any double and any buffer capacity.
 *
 * Input: 8 bytes of a double (little-endian bit pattern), then one byte of
 * capacity; shorter inputs are padded with zeros.
 *
 * FormatFixed1's rule: take the value's decimal digit string of 17
 * significant digits; when the digit after the first decimal is 5 or more,
 * the last kept digit goes up, away from zero; a negative value gets a
 * leading minus; an exact zero of either sign prints 0.0 with no sign. The
 * reference gets the 17 digits from the C library's exact "%.16e" (the
 * runtime uses neither printf nor this code) and rounds the digit string by
 * hand. NaN and the infinities, which the rule leaves open, print as the
 * runtime documents: "nan", "inf", "-inf".
 *
 * TruncateToInt32's rule: toward zero, through a 64-bit integer whose low 32
 * bits are the result; NaN, the infinities and magnitudes of 2^63 or more
 * give 0.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "fuzz_target.h"
#include "gauge/format.h"
#include "gauge/message.h"

namespace {

std::string ReferenceFixed1(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (value == 0.0) return "0.0";
  char scientific[64];
  std::snprintf(scientific, sizeof scientific, "%.16e", std::fabs(value));
  /* "d.dddddddddddddddde+XX": the 17 digits and the power of ten of the first. */
  std::string digits = std::string(1, scientific[0]) + std::string(scientific + 2, 16);
  const int exponent = std::atoi(std::strchr(scientific, 'e') + 1);
  /* Place the digits on a fixed grid: units position at index `units`. */
  std::string grid;
  int units;
  if (exponent >= 0) {
    grid = digits + std::string(size_t(std::max(0, exponent + 2 - 17 + 1)), '0');
    units = exponent;
  } else {
    grid = std::string(size_t(-exponent), '0') + digits;
    units = 0;
  }
  if (int(grid.size()) < units + 3) grid.append(size_t(units + 3 - int(grid.size())), '0');
  /* grid[0..units] are the integer digits, grid[units + 1] the tenths, grid[units + 2] the hundredths. */
  std::string kept = grid.substr(0, size_t(units + 2));
  if (grid[size_t(units + 2)] >= '5') {
    int i = int(kept.size()) - 1;
    while (i >= 0 && kept[size_t(i)] == '9') kept[size_t(i--)] = '0';
    if (i >= 0) ++kept[size_t(i)];
    else kept.insert(kept.begin(), '1');
  }
  std::string text = kept.substr(0, kept.size() - 1) + "." + kept.back();
  return (value < 0 ? "-" : "") + text;
}

int32_t ReferenceTruncate(double value) {
  if (std::isnan(value) || std::fabs(value) >= 9223372036854775808.0) return 0;
  const int64_t wide = static_cast<int64_t>(value); /* in range, so the cast truncates toward zero */
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(wide)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint8_t input[9] = {};
  std::memcpy(input, data, size < sizeof input ? size : sizeof input);
  uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits |= uint64_t(input[i]) << (8 * i);
  double value;
  std::memcpy(&value, &bits, sizeof value);
  const size_t capacity = input[8];

  const std::string expected = ReferenceFixed1(value);
  char text[400];
  const size_t length = FormatFixed1(text, sizeof text, value);
  FuzzCheck(length == expected.size() && std::string(text, length) == expected && text[length] == '\0',
            "FormatFixed1(" + std::to_string(bits) + ") gave \"" + std::string(text, length) + "\", the rule says \"" +
                expected + "\"");

  char small[256];
  std::memset(small, 0x7E, sizeof small);
  const size_t stored = FormatFixed1(small, capacity, value);
  if (capacity == 0) {
    FuzzCheck(stored == 0 && small[0] == 0x7E, "FormatFixed1 wrote into a buffer of capacity 0");
  } else {
    const size_t fits = std::min(expected.size(), capacity - 1);
    FuzzCheck(stored == fits && std::memcmp(small, expected.data(), fits) == 0 && small[fits] == '\0',
              "FormatFixed1 cut short to capacity " + std::to_string(capacity) + " is wrong");
    FuzzCheck(capacity >= sizeof small || small[capacity] == 0x7E, "FormatFixed1 wrote past its capacity");
  }

  const int32_t truncated = TruncateToInt32(value), reference = ReferenceTruncate(value);
  FuzzCheck(truncated == reference, "TruncateToInt32(" + std::to_string(bits) + ") gave " + std::to_string(truncated) +
                                        ", the rule says " + std::to_string(reference));
  return 0;
}
