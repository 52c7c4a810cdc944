/* forwarders.cpp - one forwarder per host-service slot, generated from
 * host_slots.def.
 *
 * Plain and pass-through forwarders are a single indirect jump through the
 * slot's table entry: the service sees the caller's arguments, registers and
 * stack exactly as the caller left them, and its result (integer, pointer,
 * float or double, in whatever register the ABI puts it) reaches the caller
 * untouched. That is also what makes a pass-through forwarder serve any
 * argument list without counting it. The other four shapes change what the
 * service receives, so they are ordinary functions.
 */
#include "binding.h"
#include "gauge/abi/services.hpp"
#include "gauge/runtime.h"

/* Each forwarder is declared with exactly its slot's type. Checked here, in
 * the runtime's own build, rather than in every gauge source that includes
 * the declarations. */
#define GAUGE_SLOT(slot, shape, name, result, params, args) \
  static_assert(std::is_same_v<decltype(&name), HostSlot<slot>::Forwarder>, #name " has its slot's type");
#include "gauge/abi/host_slots.def"
#undef GAUGE_SLOT

/* ---- the tail-jump forwarders ------------------------------------------ */

#if defined(_WIN32) && defined(__i386__)
#define GAUGE_JUMP_STUB(slot, name)                                                        \
  asm(".text\n\t.p2align 4\n\t.globl _" #name "\n\t.def _" #name "; .scl 2; .type 32; .endef\n" \
      "_" #name ":\n\tjmp *_HostFunctionTable+" #slot "*4\n");
#elif defined(__x86_64__) && defined(__ELF__)
#define GAUGE_JUMP_STUB(slot, name)                                                              \
  asm(".text\n\t.p2align 4\n\t.globl " #name "\n\t.hidden " #name "\n\t.type " #name ", @function\n" \
      #name ":\n\tjmp *HostFunctionTable+" #slot "*8(%rip)\n\t.size " #name ", .-" #name "\n");
#elif defined(__i386__) && defined(__ELF__)
#define GAUGE_JUMP_STUB(slot, name)                                                              \
  asm(".text\n\t.p2align 4\n\t.globl " #name "\n\t.hidden " #name "\n\t.type " #name ", @function\n" \
      #name ":\n\tjmp *HostFunctionTable+" #slot "*4\n\t.size " #name ", .-" #name "\n");
#else
#error "tail-jump forwarders are written for x86 (32-bit Windows, ELF i386 and x86-64); add this target's jump"
#endif

#define GAUGE_FORWARD_PLAIN(slot, name, result, params, args) GAUGE_JUMP_STUB(slot, name)
#define GAUGE_FORWARD_PASSTHROUGH(slot, name, result, params, args) GAUGE_JUMP_STUB(slot, name)

/* ---- the forwarders that change what the service receives -------------- */

#define GAUGE_ENTRY(slot) reinterpret_cast<HostSlot<slot>::Service>(HostFunctionTable[slot])
#define GAUGE_WITH_REFERENCE(...) (__VA_ARGS__ __VA_OPT__(, ) gaugeReferenceNumber)

#define GAUGE_FORWARD_REFERENCE(slot, name, result, params, args) \
  extern "C" result GAUGE_CALL name params { return GAUGE_ENTRY(slot) GAUGE_WITH_REFERENCE args; }

/* The default record lives in this call's frame only, as the service expects. */
#define GAUGE_FORWARD_NULLDEFAULT(slot, name, result, params, args)                      \
  extern "C" result GAUGE_CALL name params {                                             \
    HostDefaultRecord fallback = {{0, gaugeReferenceNumber, 0, 0, 0}};                   \
    return GAUGE_ENTRY(slot)(record != nullptr ? record : static_cast<void*>(&fallback), word); \
  }

/* The record comes back by value into the caller's own result: nothing of the
 * host's storage is shared with the caller afterwards. */
#define GAUGE_FORWARD_RECORDRESULT(slot, name, result, params, args) \
  extern "C" result GAUGE_CALL name params { return GAUGE_ENTRY(slot) args; }
#define GAUGE_FORWARD_RECORDARGUMENT(slot, name, result, params, args) \
  extern "C" result GAUGE_CALL name params { return GAUGE_ENTRY(slot) args; }

#define GAUGE_SLOT(slot, shape, name, result, params, args) GAUGE_FORWARD_##shape(slot, name, result, params, args)
#include "gauge/abi/host_slots.def"
#undef GAUGE_SLOT
