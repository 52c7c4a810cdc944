/* gauge/abi/services.h - the host-service table.
 *
 * The host passes DLLInitPrivate an array of kHostSlotCount service
 * addresses (the host owns it and may free it after the call); the plug-in
 * copies it and from then on reaches slot k only through the forwarder of
 * slot k. What each slot takes and returns is fixed by host_slots.def.
 * C and C++ see this header alike. A C++ host or test also gets
 * services.hpp, which turns the slot table into types and checks; plug-in
 * code, which includes gauge/runtime.h, does not, because it needs none of
 * it and every gauge compile would pay for the 537 types (a plug-in that
 * wants them includes services.hpp itself).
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

#if defined(__cplusplus) && !defined(GAUGE_RUNTIME_H)
#include "services.hpp"
#endif

#endif
