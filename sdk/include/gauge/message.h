/* gauge/message.h - the eight accessors through which plug-in code reads and
 * writes a HostMessage.
 *
 * Each writes only its own fields, so a request can be prepared in any
 * order, and none checks the record's address. A get: SetRealData or
 * SetIntData with 0 in the wanted type, SetDataTag, MakeGetData,
 * HostSendMessage, then GetRealData or GetIntData. A set: MakeSetData, the
 * value, the tag, HostSendMessage.
 */
#ifndef GAUGE_MESSAGE_H
#define GAUGE_MESSAGE_H

#include "abi/message.h"

GAUGE_BEGIN_DECLS

/* dataType = "int ", intData = value; bytes 28-31 keep what they held. */
void SetIntData(HostMessage* message, int32_t value);
/* dataType = "real", realData = value widened exactly to double. */
void SetRealData(HostMessage* message, float value);
/* A "real" value truncated toward zero (TruncateToInt32); any other type's word as it is. */
int32_t GetIntData(const HostMessage* message);
/* An "int " value converted to float; any other type's double rounded to float. */
float GetRealData(const HostMessage* message);
void SetDataTag(HostMessage* message, FourCC tag);
void MakeGetData(HostMessage* message);
void MakeSetData(HostMessage* message);
/* 1 when the host set result to anything but 0, else 0. */
int32_t HasResult(const HostMessage* message);

/* The conversion GetIntData and the gauges use for every real-to-integer
 * step: truncation toward zero whatever the rounding mode, as a 64-bit integer
 * whose low 32 bits are the result; NaN, the infinities and magnitudes of
 * 2^63 or more give 0. Identical on every target. */
int32_t TruncateToInt32(double value);

GAUGE_END_DECLS

#endif
