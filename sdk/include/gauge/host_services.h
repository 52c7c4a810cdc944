/* gauge/host_services.h - one forwarder per host-service slot.
 *
 * Plug-in code calls a host service by its forwarder's name and never indexes
 * the table itself. Forwarders work once the host has called DLLInitPrivate;
 * each calls its slot's entry in HostFunctionTable and hands back the
 * service's result unchanged. The eighteen services the samples use have
 * their own names (HostSendMessage, HostAllocate, ...); every other slot's
 * forwarder is HostServiceNNN. Shapes and argument lists: abi/host_slots.def;
 * when to call a named service and what it promises:
 * abi/service_contracts.def (or docs/services.md, made from both).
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

GAUGE_BEGIN_DECLS
/* The plug-in's copy of the host's table: zero until DLLInitPrivate, read-only
 * after. Local to each library, so every plug-in keeps its own binding. */
extern GAUGE_RUNTIME_LOCAL HostServiceFn HostFunctionTable[kHostSlotCount];

/* A pass-through forwarder takes any argument list. C++ and C23 say so with
 * (...); earlier C cannot, and declares it without a prototype instead, which
 * passes whatever the call gives with the same promotions as (...). */
#if defined(__cplusplus) || (defined(__STDC_VERSION__) && __STDC_VERSION__ >= 202311L)
#define GAUGE_DECLARE_PASSTHROUGH(name, result, params) result GAUGE_CALL name params;
#else
#define GAUGE_DECLARE_PASSTHROUGH(name, result, params) result GAUGE_CALL name();
#endif
#define GAUGE_DECLARE_PLAIN(name, result, params) result GAUGE_CALL name params;
#define GAUGE_DECLARE_REFERENCE GAUGE_DECLARE_PLAIN
#define GAUGE_DECLARE_NULLDEFAULT GAUGE_DECLARE_PLAIN
#define GAUGE_DECLARE_RECORDRESULT GAUGE_DECLARE_PLAIN
#define GAUGE_DECLARE_RECORDARGUMENT GAUGE_DECLARE_PLAIN

#define GAUGE_SLOT(slot, shape, name, result, params, args) GAUGE_DECLARE_##shape(name, result, params)
#include "abi/host_slots.def"
#undef GAUGE_SLOT
GAUGE_END_DECLS

#endif
