/* entry.cpp - the three exports the runtime supplies to every plug-in, and
 * the binding state they keep. */
#include <string.h>

#include "binding.h"
#include "gauge/runtime.h"

extern "C" {
HostServiceFn HostFunctionTable[kHostSlotCount];
}
uint32_t gaugeReferenceNumber;

int32_t GetSdkVersionConstant(void) { return kGaugeSdkVersion; }

GAUGE_EXPORT int32_t GAUGE_CALL DLLGetSDKVersion(void) { return GetSdkVersionConstant(); }

GAUGE_EXPORT uint32_t GAUGE_CALL DLLInitPrivate(const HostServiceFn* hostTable, uint32_t referenceNumber) {
  /* One block copy: the host may free or reuse its array as soon as this returns. */
  memcpy(HostFunctionTable, hostTable, sizeof HostFunctionTable);
  gaugeReferenceNumber = referenceNumber;
  return referenceNumber;
}

GAUGE_EXPORT uint32_t GAUGE_CALL DLLGetReferenceNumber(void) { return gaugeReferenceNumber; }
