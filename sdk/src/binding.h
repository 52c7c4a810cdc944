/* binding.h - the runtime's binding state, shared by the entry points and
 * the forwarders: the service table (declared in host_services.h) and the
 * reference number. Zero at load; written only by DLLInitPrivate. */
#ifndef GAUGE_SDK_BINDING_H
#define GAUGE_SDK_BINDING_H

#include "gauge/host_services.h"

extern GAUGE_RUNTIME_LOCAL uint32_t gaugeReferenceNumber;

#endif
