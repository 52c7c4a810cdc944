/* gauge/runtime.h - the plug-in runtime every gauge links statically.
 *
 * Include this one header in a gauge source. It brings the ABI records, the
 * host-service forwarders (host_services.h), the message accessors
 * (message.h), the surface routines (surface.h) and the number formatting
 * (format.h). The runtime supplies DLLGetSDKVersion, DLLInitPrivate and
 * DLLGetReferenceNumber; the gauge source writes DLLInit and DLLKill with
 * GAUGE_EXPORT and the types of gauge/abi/exports.h.
 */
#ifndef GAUGE_RUNTIME_H
#define GAUGE_RUNTIME_H

#include "abi/exports.h"
#include "format.h"
#include "host_services.h"
#include "message.h"
#include "surface.h"

GAUGE_BEGIN_DECLS
/* The exports the runtime implements (the gauge source implements the other two). */
GAUGE_EXPORT int32_t GAUGE_CALL DLLGetSDKVersion(void);
GAUGE_EXPORT uint32_t GAUGE_CALL DLLInitPrivate(const HostServiceFn* hostTable, uint32_t referenceNumber);
GAUGE_EXPORT uint32_t GAUGE_CALL DLLGetReferenceNumber(void);
GAUGE_EXPORT int32_t GAUGE_CALL DLLInit(GaugeCallbackTable* callbacks, DllInfo* info, HostWord registrationHandle);
GAUGE_EXPORT void GAUGE_CALL DLLKill(void);

/* The SDK version the runtime was built as, for plug-in code; always equals DLLGetSDKVersion(). */
int32_t GetSdkVersionConstant(void);
GAUGE_END_DECLS

#endif
