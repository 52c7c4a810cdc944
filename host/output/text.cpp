/* text.cpp - UTF-8 repair, one-line text and HTML escaping (see text.h). */
#include "output/text.h"

#include <cstdint>

namespace gauge_output {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

/* The sequence starting at text[at]: its length, and whether it is well
 * formed. A broken one ends at the first byte that cannot continue it (its
 * "maximal subpart"), so each broken part becomes one U+FFFD and the byte
 * that broke it is looked at afresh. The second byte's range depends on the
 * lead byte; that is what refuses overlong forms, surrogates and code points
 * above U+10FFFF. */
size_t Sequence(std::string_view text, size_t at, bool* valid) {
  const uint8_t lead = uint8_t(text[at]);
  *valid = true;
  if (lead < 0x80) return 1;
  size_t length = 0;
  uint8_t low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    *valid = false;
    return 1;
  }
  size_t i = 1;
  for (; i < length && at + i < text.size(); ++i) {
    const uint8_t next = uint8_t(text[at + i]);
    if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF)) break;
  }
  *valid = i == length;
  return i;
}

}  // namespace

std::string ValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  while (at < text.size()) {
    bool valid = false;
    const size_t length = Sequence(text, at, &valid);
    if (valid)
      out.append(text.substr(at, length));
    else
      out.append(kReplacement);
    at += length;
  }
  return out;
}

std::string EscapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (uint8_t(c) < 0x20 || c == 0x7F) {
          static const char kHex[] = "0123456789abcdef";
          out += "\\x";
          out += kHex[uint8_t(c) >> 4];
          out += kHex[uint8_t(c) & 15];
        } else {
          out += c;
        }
    }
  }
  return out;
}

/* ValidUtf8 adds no control character (U+FFFD is three high bytes), so the
 * escapes may come after it. */
std::string OneLine(std::string_view text) { return EscapeControls(ValidUtf8(text)); }

std::string EscapeHtml(std::string_view text) {
  const std::string valid = ValidUtf8(text);
  std::string out;
  out.reserve(valid.size());
  for (char c : valid) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      case '\t': case '\n': case '\r': out += c; break;
      default:
        if (uint8_t(c) < 0x20 || c == 0x7F)
          out.append(kReplacement);
        else
          out += c;
    }
  }
  return out;
}

}  // namespace gauge_output
