/* four_cc.h - four-character codes as text, the way the panel definition,
 * scenarios, the trace and every report write them.
 *
 * Pure functions for anyone: the panel reader and the trace use them, and so
 * do the front-ends (host.h includes this header).
 *
 *   gauge_host::ParseFourCC("getd");        // 0x67657464
 *   gauge_host::FourCCText(0x00000001u);    // "0x00000001"
 */
#ifndef GAUGE_HOST_CORE_FOUR_CC_H
#define GAUGE_HOST_CORE_FOUR_CC_H

#include <optional>
#include <string>

#include "gauge/abi/types.h"

namespace gauge_host {

/* "getd" -> 0x67657464; "int" is accepted for "int " (the code with its space). */
std::optional<FourCC> ParseFourCC(const std::string& text);
/* 0x67657464 -> "getd"; a code with an unprintable byte is written as 0xXXXXXXXX. */
std::string FourCCText(FourCC code);

}  // namespace gauge_host

#endif
