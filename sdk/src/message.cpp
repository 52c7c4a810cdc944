/* message.cpp - the HostMessage accessors. Each touches only its own bytes,
 * so the host-defined parts of the record survive any sequence of calls. */
#include <string.h>

#include "gauge/message.h"

void SetIntData(HostMessage* message, int32_t value) {
  message->dataType = kDataTypeInt;
  message->intData = value;
}

void SetRealData(HostMessage* message, float value) {
  message->dataType = kDataTypeReal;
  message->realData = double(value);
}

int32_t GetIntData(const HostMessage* message) {
  /* The union reads the bytes as they lie, whichever member wrote them. */
  if (message->dataType == kDataTypeReal) return TruncateToInt32(message->realData);
  return message->intData;
}

float GetRealData(const HostMessage* message) {
  if (message->dataType == kDataTypeInt) return float(message->intData);
  return float(message->realData);
}

void SetDataTag(HostMessage* message, FourCC tag) { message->dataTag = tag; }
void MakeGetData(HostMessage* message) { message->id = kMessageGetData; }
void MakeSetData(HostMessage* message) { message->id = kMessageSetData; }
int32_t HasResult(const HostMessage* message) { return message->result != 0 ? 1 : 0; }

int32_t TruncateToInt32(double value) {
  /* Exact integer arithmetic on the double's bits: no floating-point
   * conversion instruction, so no dependence on the rounding mode and the
   * same answer from x87, SSE2 or anything else. */
  uint64_t bits;
  memcpy(&bits, &value, sizeof bits);
  const int exponent = int((bits >> 52) & 0x7FF) - 1023;
  if (exponent < 0) return 0;       /* |value| < 1, zeros and subnormals included */
  if (exponent >= 63) return 0;     /* 2^63 and beyond, the infinities and NaN */
  const uint64_t mantissa = (bits & 0xFFFFFFFFFFFFFull) | (1ull << 52);
  const uint64_t magnitude = exponent >= 52 ? mantissa << (exponent - 52) : mantissa >> (52 - exponent);
  const uint64_t wide = (bits >> 63) ? (~magnitude + 1) : magnitude;
  return int32_t(uint32_t(wide));
}
