/* text.cpp - the small text helpers the host core shares: four-character
 * codes, hex, reals, bounded strings from plug-in memory, and the names of
 * severities, report codes and trace kinds. */
#include <algorithm>
#include <bit>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "host_internal.h"

namespace gauge_host {

/* ---- codes and text ----------------------------------------------------- */

std::optional<FourCC> ParseFourCC(const std::string& text) {
  // The hex form needs at least one digit after the prefix. A bare "0x" has size 2 and falls
  // through to the character form, where it becomes the code "0x  ".
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    // Ten characters are the prefix and eight digits, all that 32 bits can hold; more would shift
    // the leading digits out.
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
  // The first character lands in the top byte: "int" becomes 0x696E7420. The uint8_t cast keeps a
  // character above 0x7F from being sign-extended over the bytes before it.
  for (size_t i = 0; i < 4; ++i) value = value << 8 | uint8_t(i < text.size() ? text[i] : ' ');
  return value;
}

// Reads the code from its top byte down, undoing the packing in ParseFourCC. One unprintable byte
// turns the whole code into hex, so 1 gives "0x00000001" and no control byte gets into a report.
std::string FourCCText(FourCC code) {
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    unsigned char c = uint8_t(code >> shift);
    if (c < 0x20 || c > 0x7e) return Hex(code, 8);
    text += char(c);
  }
  return text;
}

// Writes no terminating null and returns the end of the text. The caller must provide room for
// kHexDigitLimit + 2 characters.
char* PutHex(char* at, uint64_t value, int digits) {
  static const char kDigits[] = "0123456789ABCDEF";
  // n is the number of digits the value needs, at least 1. For 0x123, n is 3: asking for 2 digits
  // gives "0x123", asking for 8 gives "0x00000123". The loop stops at 16 because a shift by 64
  // bits is undefined.
  int n = 1;
  while (n < 16 && (value >> (4 * n)) != 0) ++n;
  const int width = std::min(std::max(n, digits), kHexDigitLimit);
  *at++ = '0';
  *at++ = 'x';
  // Positions from 16 up lie beyond the 64-bit value; they are padded with '0' rather than shifted
  // for.
  for (int i = width - 1; i >= 0; --i) *at++ = i < 16 ? kDigits[(value >> (4 * i)) & 15] : '0';
  return at;
}

std::string Hex(uint64_t value, int digits) {
  char text[kHexDigitLimit + 2];
  return std::string(text, size_t(PutHex(text, value, digits) - text));
}

char* PutRealText(char* at, double value) {
  /* to_chars with a precision is printf's %.17g digit for digit, without
   * printf's cost; what is not finite keeps printf's own spelling. */
  if (std::isfinite(value)) return std::to_chars(at, at + kRealTextLimit, value, std::chars_format::general, 17).ptr;
  // snprintf returns the length without its terminating null, so the result points just past the
  // text, as it does on the to_chars path.
  return at + std::snprintf(at, kRealTextLimit, "%.17g", value);
}

std::string RealText(double value) {
  char buffer[kRealTextLimit];
  return std::string(buffer, size_t(PutRealText(buffer, value) - buffer));
}

// Two digits per pointer byte, so addresses in a 64-bit process come out with 16 digits.
std::string PointerText(const void* pointer) {
  return pointer == nullptr ? "null" : Hex(uint64_t(uintptr_t(pointer)), int(2 * sizeof(void*)));
}

// Reads at most limit characters, so a plug-in string without a null does not lead past the bound.
// A text of exactly limit characters counts as not terminated, since its null was not seen.
std::string BoundedString(const char* text, size_t limit, bool* terminated) {
  size_t length = 0;
  while (length < limit && text[length] != '\0') ++length;
  if (terminated != nullptr) *terminated = length < limit;
  return std::string(text, length);
}

// Returns -1 for anything but a hex digit, which lets callers test and convert in one step.
int HexDigit(char c) {
  return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

std::string KeywordPlace(const Keyword& keyword) {
  return keyword.file.empty() ? std::string("(keyword)") : keyword.file + ":" + std::to_string(keyword.line);
}

const char* SeverityName(Severity severity) {
  switch (severity) {
    case Severity::kInfo: return "info";
    case Severity::kWarning: return "warning";
    case Severity::kError: return "error";
  }
  // Reached only by a value that matches no enumerator, such as one cast from an integer.
  return "?";
}

// ParseReportCode searches these texts, so they must differ from one another; of two equal ones,
// only the lower code could be parsed.
const char* ReportCodeName(ReportCode code) {
  switch (code) {
    case ReportCode::kLoadFailed: return "load-failed";
    case ReportCode::kInitResult: return "init-result";
    case ReportCode::kReferenceMismatch: return "reference-mismatch";
    case ReportCode::kMissingCallback: return "missing-callback";
    case ReportCode::kUnregisteredKind: return "unregistered-kind";
    case ReportCode::kNoObject: return "no-object";
    case ReportCode::kRefusedKeyword: return "refused-keyword";
    case ReportCode::kBadValue: return "bad-value";
    case ReportCode::kUnknownStream: return "unknown-stream";
    case ReportCode::kMissingFile: return "missing-file";
    case ReportCode::kMalformedFile: return "malformed-file";
    case ReportCode::kRefusedName: return "refused-name";
    case ReportCode::kUnloadedRecord: return "unloaded-record";
    case ReportCode::kDrawAfterFree: return "draw-after-free";
    case ReportCode::kUnknownSurface: return "unknown-surface";
    case ReportCode::kBadArgument: return "bad-argument";
    case ReportCode::kUnknownRequest: return "unknown-request";
    case ReportCode::kUnprovidedService: return "unprovided-service";
    case ReportCode::kCanaryDamaged: return "canary-damaged";
    case ReportCode::kSurfaceRecordChanged: return "surface-record-changed";
    case ReportCode::kDoubleFree: return "double-free";
    case ReportCode::kUnknownFree: return "unknown-free";
    case ReportCode::kAllocationFailed: return "allocation-failed";
    case ReportCode::kLeak: return "leak";
    case ReportCode::kNoGauge: return "no-gauge";
    case ReportCode::kException: return "exception";
    case ReportCode::kNoBlit: return "no-blit";
  }
  return "?";
}

// Tries the codes 0 to kReportCodeCount - 1 against ReportCodeName, so there is no second table to
// keep in step. On failure *code is left unchanged.
bool ParseReportCode(std::string_view name, ReportCode* code) {
  for (int i = 0; i < kReportCodeCount; ++i)
    if (name == ReportCodeName(ReportCode(i))) {
      *code = ReportCode(i);
      return true;
    }
  return false;
}

// An enumerator added without a case here would come out as "?".
const char* TraceKindName(TraceEvent::Kind kind) {
  switch (kind) {
    case TraceEvent::Kind::kFrame: return "frame";
    case TraceEvent::Kind::kCall: return "call";
    case TraceEvent::Kind::kReturn: return "return";
    case TraceEvent::Kind::kService: return "service";
    case TraceEvent::Kind::kMessageSent: return "message-sent";
    case TraceEvent::Kind::kMessageAnswered: return "message-answered";
    case TraceEvent::Kind::kSound: return "sound";
    case TraceEvent::Kind::kReport: return "report";
  }
  return "?";
}


}  // namespace gauge_host
