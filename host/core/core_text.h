/* core_text.h - the small text helpers of the host core: hex, reals as the
 * trace writes them, bounded strings read from plug-in memory, and the path
 * helpers the core takes from gauge_formats.
 *
 * Pure functions at the bottom of the core: the trace, the panel reader, the
 * host and its services all use them, and they use nothing of the core.
 * Only the host core's own sources include this header.
 */
#ifndef GAUGE_HOST_CORE_CORE_TEXT_H
#define GAUGE_HOST_CORE_CORE_TEXT_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "formats/formats_io.h"

namespace gauge_host {

/* 0x and at least digits upper-case hex digits: Hex(0x2A, 4) is "0x002A". */
std::string Hex(uint64_t value, int digits);
/* The same written at at (room for 2 + kHexDigitLimit characters); returns its end. */
inline constexpr int kHexDigitLimit = 64;
char* PutHex(char* at, uint64_t value, int digits);

/* A real as the trace writes it: always 17 significant digits (printf's
 * %.17g), so 0.3 is "0.29999999999999999"; "nan", "inf", "-inf". The
 * front-ends' texts for people use the shortest form instead
 * (gauge_app::RealTextShortest). */
std::string RealText17Digits(double value);
/* The same written at at (room for kRealTextLimit characters); returns its end. */
inline constexpr size_t kRealTextLimit = 40;
char* PutRealText17Digits(char* at, double value);

std::string PointerText(const void* pointer); /* the raw address: 0x..., or "null" */
inline std::string Int(int64_t value) { return std::to_string(value); }

/* Reads a NUL-terminated string from plug-in memory, at most limit bytes;
 * *terminated tells whether a NUL was found. */
std::string BoundedString(const char* text, size_t limit, bool* terminated);
/* 0-15 for a hex digit of either case, -1 for anything else. */
int HexDigit(char c);

/* Paths, the same way the front-ends read them (formats_io.h). */
using gauge_formats::DirectoryOf;
using gauge_formats::HasSeparator;
using gauge_formats::IsAbsolute;
/* Whether something is at path (found without opening it; whether it can be
 * read is for the reader to say). */
inline bool FileExists(const std::string& path) { return gauge_formats::PathExists(path); }

}  // namespace gauge_host

#endif
