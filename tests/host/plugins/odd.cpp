/* odd.cpp - plug-ins that are wrong in how they present themselves, built
 * WITHOUT add_gauge_plugin or the runtime, so the host's load checks meet
 * them as they are:
 *   ODD_SDK_VERSION=N  DLLGetSDKVersion answers N (the host wants 200)
 *   ODD_OMIT_KILL      the library exports no DLLKill
 * The host must refuse both before DLLInitPrivate; its trace shows whether
 * it called anything beyond DLLGetSDKVersion.
 */
#include "gauge/abi/exports.h"

#ifndef ODD_SDK_VERSION
#define ODD_SDK_VERSION 200
#endif

GAUGE_EXPORT int32_t GAUGE_CALL DLLGetSDKVersion(void) { return ODD_SDK_VERSION; }
GAUGE_EXPORT uint32_t GAUGE_CALL DLLInitPrivate(const HostServiceFn*, uint32_t reference) { return reference; }
GAUGE_EXPORT uint32_t GAUGE_CALL DLLGetReferenceNumber(void) { return 0; }
GAUGE_EXPORT int32_t GAUGE_CALL DLLInit(GaugeCallbackTable*, DllInfo*, HostWord) { return 1; }
#ifndef ODD_OMIT_KILL
GAUGE_EXPORT void GAUGE_CALL DLLKill(void) {}
#endif
