/* gauge/abi/services.h - the host-service table.
 *
 * The host passes DLLInitPrivate an array of kHostSlotCount service
 * addresses (the host owns it and may free it after the call); the plug-in
 * copies it and from then on reaches slot k only through the forwarder of
 * slot k. What each slot takes and returns is fixed by host_slots.def.
 * C and C++ see this header alike; C++ also gets services.hpp, which turns
 * the slot table into types and checks for hosts and tests.
 */
#ifndef GAUGE_ABI_SERVICES_H
#define GAUGE_ABI_SERVICES_H

#include "message.h"
#include "records.h"
#include "surface.h"

GAUGE_CONSTANT(int, kHostSlotCount, 537)

/* One table entry: the address of a host function, called through its slot's type. */
typedef void(GAUGE_CALL* HostServiceFn)(void);
#if GAUGE_ABI_IS_32BIT
GAUGE_STATIC_ASSERT(sizeof(HostServiceFn) * kHostSlotCount == 2148, "the table is 2148 bytes on the host's platform");
#endif

#ifdef __cplusplus
#include "services.hpp"
#endif

#endif
