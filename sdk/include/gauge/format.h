/* gauge/format.h - number formatting that reads the same on every target.
 *
 * The platform printf rounds differently from one C runtime to the next;
 * these never call it. Both write a NUL-terminated text into out, writing at
 * most capacity bytes (the text is cut short, still terminated, when it does
 * not fit; nothing is written for capacity 0), and return the number of
 * characters stored before the terminator.
 */
#ifndef GAUGE_FORMAT_H
#define GAUGE_FORMAT_H

#include <stddef.h>
#include <stdint.h>

#include "abi/types.h"

GAUGE_BEGIN_DECLS

/* "%.1f": rounds on the value's 17-significant-digit decimal string, half
 * away from zero; a leading minus for a negative value; an exact zero of
 * either sign is "0.0", while a negative value that rounds to zero keeps its
 * sign ("-0.0"). NaN of either sign prints "nan" and the infinities "inf" and "-inf". */
size_t FormatFixed1(char* out, size_t capacity, double value);
/* "%d". */
size_t FormatInt(char* out, size_t capacity, int32_t value);

GAUGE_END_DECLS

#endif
