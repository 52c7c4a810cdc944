/* gauge/abi/types.h - the words, codes and calling convention shared by
 * plug-ins and hosts, and the few macros that let every ABI header read the
 * same in C99 and in C++.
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

#ifdef __cplusplus
#define GAUGE_EXTERN_C extern "C"
#define GAUGE_BEGIN_DECLS extern "C" {
#define GAUGE_END_DECLS }
#else
#define GAUGE_EXTERN_C
#define GAUGE_BEGIN_DECLS
#define GAUGE_END_DECLS
#endif

#if defined(_WIN32)
#define GAUGE_CALL __cdecl
#define GAUGE_EXPORT GAUGE_EXTERN_C __declspec(dllexport)
#else
#define GAUGE_CALL
#define GAUGE_EXPORT GAUGE_EXTERN_C __attribute__((visibility("default")))
#endif

/* A compile-time check of a record's layout, at file scope. C++ and C11 have
 * it built in; for C99 an array of negative size stops the compile (each
 * check names its own type: C99 forbids repeating a typedef). */
#if defined(__cplusplus)
#define GAUGE_STATIC_ASSERT(condition, text) static_assert(condition, text)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define GAUGE_STATIC_ASSERT(condition, text) _Static_assert(condition, text)
#else
#define GAUGE_ASSERT_NAME2(line) gauge_static_assert_##line
#define GAUGE_ASSERT_NAME(line) GAUGE_ASSERT_NAME2(line)
#if defined(__COUNTER__)
#define GAUGE_STATIC_ASSERT(condition, text) typedef char GAUGE_ASSERT_NAME(__COUNTER__)[(condition) ? 1 : -1]
#else
#define GAUGE_STATIC_ASSERT(condition, text) typedef char GAUGE_ASSERT_NAME(__LINE__)[(condition) ? 1 : -1]
#endif
#endif

/* A named integer constant usable in case labels and array sizes: typed in
 * C++, an enumerator in C (every value here fits in an int). */
#ifdef __cplusplus
#define GAUGE_CONSTANT(type, name, value) inline constexpr type name = (value);
#else
#define GAUGE_CONSTANT(type, name, value) enum { name = (value) };
#endif

/* Members of a union that the record names directly (HostMessage's value):
 * standard in C++ and C11, a GCC extension that C99 code accepts quietly. */
#if defined(__cplusplus) || (defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L) || !defined(__GNUC__)
#define GAUGE_ANONYMOUS_UNION union
#else
#define GAUGE_ANONYMOUS_UNION __extension__ union
#endif

/* 8-byte alignment for a record holding a double, which the 32-bit System V
 * ABI would otherwise align to 4 while the Windows one aligns to 8. */
#if defined(__cplusplus)
#define GAUGE_ALIGNED8 alignas(8)
#elif defined(_MSC_VER)
#define GAUGE_ALIGNED8 __declspec(align(8))
#else
#define GAUGE_ALIGNED8 __attribute__((aligned(8)))
#endif

/* A word that may carry an integer or an address: 32 bits on the host's
 * platform, pointer-sized elsewhere. */
typedef uintptr_t HostWord;

/* A four-character code: the first character is the most significant byte,
 * so "getd" is 0x67657464 and lies in memory (little-endian) as "dteg". */
typedef uint32_t FourCC;

/* The code of four characters, as a constant expression in C and C++. */
#define GAUGE_FOURCC(a, b, c, d)                                                                   \
  ((FourCC)(((uint32_t)(uint8_t)(a) << 24) | ((uint32_t)(uint8_t)(b) << 16) |                     \
            ((uint32_t)(uint8_t)(c) << 8) | (uint32_t)(uint8_t)(d)))

#ifdef __cplusplus
/* The same from a four-character string literal: MakeFourCC("getd"). */
constexpr FourCC MakeFourCC(const char (&text)[5]) { return GAUGE_FOURCC(text[0], text[1], text[2], text[3]); }
static_assert(MakeFourCC("getd") == 0x67657464u, "four-character codes read from the most significant byte");
#endif
GAUGE_STATIC_ASSERT(GAUGE_FOURCC('g', 'e', 't', 'd') == 0x67657464u, "four-character codes read from the most significant byte");

#define GAUGE_ABI_IS_32BIT (UINTPTR_MAX == 0xFFFFFFFFu)

#endif
