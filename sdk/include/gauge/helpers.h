/* gauge/helpers.h - the chores every gauge repeats, as small inline
 * functions for C and C++ gauge sources (include after gauge/runtime.h, or
 * alone: it includes it).
 *
 * All of them run inside the gauge callbacks the host calls, on records the
 * gauge owns (its HostMessage) or the host lent for the call (the object
 * record, the surface); none keeps state or allocates. Being inline, each
 * plug-in compiles its own copy: nothing is shared between libraries.
 */
#ifndef GAUGE_HELPERS_H
#define GAUGE_HELPERS_H

#include "runtime.h"

/* Panel-definition keywords every gauge of this SDK shares. */
GAUGE_CONSTANT(FourCC, kKeywordStep, GAUGE_FOURCC('s', 't', 'e', 'p'))
GAUGE_CONSTANT(FourCC, kKeywordMessage, GAUGE_FOURCC('m', 'e', 's', 'g'))

/* Which zero a get is primed with: what an unanswered get reads back. */
typedef enum GaugePrimed { kPrimedReal = 0, kPrimedInt = 1 } GaugePrimed;

/* Where a click fell, as ClickQuadrant counts: +1 for the left half, +2 for
 * the upper half. */
typedef enum GaugeQuadrant {
  kQuadrantLowerRight = 0,
  kQuadrantLowerLeft = 1,
  kQuadrantUpperRight = 2,
  kQuadrantUpperLeft = 3
} GaugeQuadrant;

GAUGE_BEGIN_DECLS

/* The gauge's own block from the object record the host passed a callback:
 * null for a null record or a record whose block the host could not give, so
 * a callback can return at once instead of writing through null. */
static inline void* GaugeInstanceOf(ObjectRecord* object) { return object != NULL ? object->instance : NULL; }

/* A get: primes the value with zero of the wanted type, sets the tag and the
 * id, and sends. The caller reads the answer with GetRealData or GetIntData
 * (or from the record), straight after. */
static inline void SendGet(HostMessage* message, FourCC tag, GaugePrimed primed) {
  if (primed == kPrimedReal) {
    SetRealData(message, 0.0f);
  } else {
    SetIntData(message, 0);
  }
  SetDataTag(message, tag);
  MakeGetData(message);
  HostSendMessage(message);
}

/* A get and its answer in one: 0 when the host does not answer. */
static inline float SendGetReal(HostMessage* message, FourCC tag) {
  SendGet(message, tag, kPrimedReal);
  return GetRealData(message);
}
static inline int32_t SendGetInt(HostMessage* message, FourCC tag) {
  SendGet(message, tag, kPrimedInt);
  return GetIntData(message);
}

/* A set of an integer or of a real. */
static inline void SendSetInt(HostMessage* message, FourCC tag, int32_t value) {
  MakeSetData(message);
  SetIntData(message, value);
  SetDataTag(message, tag);
  HostSendMessage(message);
}
static inline void SendSetReal(HostMessage* message, FourCC tag, float value) {
  MakeSetData(message);
  SetRealData(message, value);
  SetDataTag(message, tag);
  HostSendMessage(message);
}

/* For ReadGaugeTag: reads the value of the gauge's max keyword, min keyword
 * or "step" from stream into the matching field and returns 1; any other
 * keyword reads nothing and returns 0. The float form reads with
 * HostReadFloat, the int form with HostReadInt. */
static inline void* GaugeLimitField(FourCC keyword, FourCC maxKeyword, FourCC minKeyword, void* maxValue,
                                    void* minValue, void* stepValue) {
  return keyword == maxKeyword ? maxValue : keyword == minKeyword ? minValue : keyword == kKeywordStep ? stepValue : NULL;
}
static inline int32_t ReadFloatLimitKeyword(FourCC keyword, HostWord stream, FourCC maxKeyword, FourCC minKeyword,
                                            float* maxValue, float* minValue, float* stepValue) {
  float* destination = (float*)GaugeLimitField(keyword, maxKeyword, minKeyword, maxValue, minValue, stepValue);
  if (destination != NULL) HostReadFloat(destination, stream);
  return destination != NULL;
}
static inline int32_t ReadIntLimitKeyword(FourCC keyword, HostWord stream, FourCC maxKeyword, FourCC minKeyword,
                                          int32_t* maxValue, int32_t* minValue, int32_t* stepValue) {
  int32_t* destination = (int32_t*)GaugeLimitField(keyword, maxKeyword, minKeyword, maxValue, minValue, stepValue);
  if (destination != NULL) HostReadInt(destination, stream);
  return destination != NULL;
}

/* For ReadGaugeTag: "mesg" fills message from the panel definition and makes
 * it a get, whatever request the definition named; 1 for "mesg", else 0. */
static inline int32_t ReadMessageKeyword(FourCC keyword, HostWord stream, HostMessage* message) {
  if (keyword != kKeywordMessage) return 0;
  HostReadMessage(message, stream);
  message->id = kMessageGetData;
  return 1;
}

/* The quadrant of a click at (x, y) on surface, split at half its width and
 * height (a click on a half line counts to the right or lower half). */
static inline int ClickQuadrant(const Surface* surface, int32_t x, int32_t y) {
  const int32_t halfWidth = (int32_t)(surface->width >> 1);
  const int32_t halfHeight = (int32_t)(surface->height >> 1);
  return (x < halfWidth ? 1 : 0) + (y < halfHeight ? 2 : 0);
}

GAUGE_END_DECLS

#ifdef __cplusplus
/* The typed form: InstanceOf<GaugeInstance>(object). */
template <typename Instance>
inline Instance* InstanceOf(ObjectRecord* object) {
  return static_cast<Instance*>(GaugeInstanceOf(object));
}
/* The limit reader by the fields' type. */
inline int32_t ReadLimitKeyword(FourCC keyword, HostWord stream, FourCC maxKeyword, FourCC minKeyword, float* maxValue,
                                float* minValue, float* stepValue) {
  return ReadFloatLimitKeyword(keyword, stream, maxKeyword, minKeyword, maxValue, minValue, stepValue);
}
inline int32_t ReadLimitKeyword(FourCC keyword, HostWord stream, FourCC maxKeyword, FourCC minKeyword,
                                int32_t* maxValue, int32_t* minValue, int32_t* stepValue) {
  return ReadIntLimitKeyword(keyword, stream, maxKeyword, minKeyword, maxValue, minValue, stepValue);
}
#endif

#endif
