/* gauge/abi/types.h - the words, codes and calling convention shared by
 * plug-ins and hosts.
 *
 * Every record and function of the plug-in interface is built from these.
 * The host simulator is a 32-bit program: there a word is 32 bits. On a
 * 64-bit build a word that may hold an address is pointer-sized, so
 * HostWord is uintptr_t; codes and integers stay 32 bits everywhere.
 */
#ifndef GAUGE_ABI_TYPES_H
#define GAUGE_ABI_TYPES_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define GAUGE_CALL __cdecl
#define GAUGE_EXPORT extern "C" __declspec(dllexport)
#else
#define GAUGE_CALL
#define GAUGE_EXPORT extern "C" __attribute__((visibility("default")))
#endif

/* A word that may carry an integer or an address: 32 bits on the host's
 * platform, pointer-sized elsewhere. */
typedef uintptr_t HostWord;

/* A four-character code: the first character is the most significant byte,
 * so "getd" is 0x67657464 and lies in memory (little-endian) as "dteg". */
typedef uint32_t FourCC;

#ifdef __cplusplus
constexpr FourCC MakeFourCC(const char (&text)[5]) {
  return (FourCC(uint8_t(text[0])) << 24) | (FourCC(uint8_t(text[1])) << 16) |
         (FourCC(uint8_t(text[2])) << 8) | FourCC(uint8_t(text[3]));
}
static_assert(MakeFourCC("getd") == 0x67657464u, "four-character codes read from the most significant byte");
#endif

#define GAUGE_ABI_IS_32BIT (UINTPTR_MAX == 0xFFFFFFFFu)

#endif
