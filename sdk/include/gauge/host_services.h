/* gauge/host_services.h - one forwarder per host-service slot.
 *
 * Plug-in code calls a host service by its forwarder's name and never indexes
 * the table itself. Forwarders work once the host has called DLLInitPrivate;
 * each calls its slot's entry in HostFunctionTable and hands back the
 * service's result unchanged. The eighteen services the samples use have
 * their own names (HostSendMessage, HostAllocate, ...); every other slot's
 * forwarder is HostServiceNNN. Shapes and argument lists: abi/host_slots.def.
 */
#ifndef GAUGE_HOST_SERVICES_H
#define GAUGE_HOST_SERVICES_H

#include "abi/gauge.h"
#include "abi/services.h"

#if defined(__ELF__)
#define GAUGE_RUNTIME_LOCAL __attribute__((visibility("hidden")))
#else
#define GAUGE_RUNTIME_LOCAL
#endif

extern "C" {
/* The plug-in's copy of the host's table: zero until DLLInitPrivate, read-only
 * after. Local to each library, so every plug-in keeps its own binding. */
extern GAUGE_RUNTIME_LOCAL HostServiceFn HostFunctionTable[kHostSlotCount];

#define GAUGE_SLOT(slot, shape, name, result, params, args) result GAUGE_CALL name params;
#include "abi/host_slots.def"
#undef GAUGE_SLOT
}

/* Each forwarder is declared with exactly its slot's type. */
#define GAUGE_SLOT(slot, shape, name, result, params, args) \
  static_assert(std::is_same_v<decltype(&name), HostSlot<slot>::Forwarder>, #name " has its slot's type");
#include "abi/host_slots.def"
#undef GAUGE_SLOT

#endif
