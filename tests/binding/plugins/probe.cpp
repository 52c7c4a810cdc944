/* probe.cpp - a test plug-in that calls any forwarder on a test's behalf.
 *
 * Built like a real gauge (add_gauge_plugin: the runtime linked in, the five
 * exports only), twice, as probe_a and probe_b, so that two copies can be
 * loaded side by side. DLLInit writes ProbeHandle as the ReadGaugeTag
 * callback; a test then passes a ProbeRequest (probe_protocol.h) as the
 * callback's object and the probe calls the forwarder of request->slot in the
 * requested mode, writing the result back into the request. The callback
 * returns 1 when it made the call and 0 when the slot or the mode does not
 * apply, so a test can tell a refused request from a forwarding fault.
 */
#include <string.h>

#include <utility>

#include "gauge/abi/services.hpp"
#include "gauge/runtime.h"
#include "probe_protocol.h"

namespace {

template <typename R>
void StoreResult(ProbeRequest* request, const R& value) {
  if constexpr (std::is_pointer_v<R>) {
    request->wordResult = reinterpret_cast<HostWord>(value);
  } else if constexpr (std::is_same_v<R, double>) {
    request->doubleResult = value;
  } else if constexpr (std::is_same_v<R, float>) {
    request->floatResult = value;
  } else if constexpr (IsHostRecord<R>::value) {
    memcpy(request->record, &value, sizeof value);
  } else {
    request->wordResult = HostWord(value);
  }
}

/* Calls f with the request's words converted to f's parameter types, as a
 * function returning R (which may differ from f's declared result). */
template <typename R, typename F>
struct WordCall;
template <typename R, typename Declared, typename... A>
struct WordCall<R, Declared(GAUGE_CALL*)(A...)> {
  using Fn = Declared(GAUGE_CALL*)(A...);
  template <size_t... I>
  static R CallIndexed(Fn f, const ProbeRequest* request, std::index_sequence<I...>) {
    return FunctionAs<R(GAUGE_CALL*)(A...)>(f)(FromWord<A>(request->words, I)...);
  }
  static R Call(Fn f, const ProbeRequest* request) { return CallIndexed(f, request, std::index_sequence_for<A...>{}); }
  static void Run(Fn f, ProbeRequest* request) {
    if constexpr (std::is_void_v<R>) {
      Call(f, request);
    } else {
      StoreResult(request, Call(f, request));
    }
  }
};

/* One pass-through argument: a word or a double, by the pattern's character. */
template <char Kind>
auto PassArgument(const ProbeRequest* request, size_t index) {
  if constexpr (Kind == 'd') {
    return request->reals[index];
  } else {
    static_assert(Kind == 'w', "pattern characters are 'w' and 'd'");
    return request->words[index];
  }
}

/* A genuine variadic call of the pass-through forwarder with pattern P's list. */
template <typename R, int P, size_t... I>
void PassCall(HostWord(GAUGE_CALL* f)(...), ProbeRequest* request, std::index_sequence<I...>) {
  StoreResult(request, FunctionAs<R(GAUGE_CALL*)(...)>(f)(PassArgument<kPassPatterns[P][I]>(request, I)...));
}

template <typename R, int P = 0>
bool PassCallPattern(HostWord(GAUGE_CALL* f)(...), ProbeRequest* request) {
  if constexpr (P == kPassPatternCount) {
    return false;
  } else {
    if (request->pattern != uint32_t(P)) return PassCallPattern<R, P + 1>(f, request);
    PassCall<R, P>(f, request, std::make_index_sequence<PatternLength(kPassPatterns[P])>{});
    return true;
  }
}

bool Dispatch(ProbeRequest* request);

template <int Slot, typename F>
bool CallSlot(F f, ProbeRequest* request) {
  constexpr HostSlotShape shape = HostSlot<Slot>::kShape;
  if constexpr (shape == HostSlotShape::kPassThrough) {
    switch (request->mode) {
      case kProbeTyped: return PassCallPattern<HostWord>(f, request);
      case kProbeAsDouble: return PassCallPattern<double>(f, request);
      case kProbeAsFloat: return PassCallPattern<float>(f, request);
      case kProbeAsPointer: return PassCallPattern<void*>(f, request);
      default: return false;
    }
  } else {
    switch (request->mode) {
      case kProbeTyped:
        WordCall<typename HostSlot<Slot>::Result, F>::Run(f, request);
        return true;
      case kProbeAsDouble:
      case kProbeAsFloat:
      case kProbeAsPointer:
        /* Only a plain forwarder is a bare jump that leaves any result alone. */
        if constexpr (shape == HostSlotShape::kPlain) {
          if (request->mode == kProbeAsDouble) WordCall<double, F>::Run(f, request);
          if (request->mode == kProbeAsFloat) WordCall<float, F>::Run(f, request);
          if (request->mode == kProbeAsPointer) WordCall<void*, F>::Run(f, request);
          return true;
        }
        return false;
      case kProbeRecordThenCall:
        if constexpr (shape == HostSlotShape::kRecordResult) {
          typename HostSlot<Slot>::Result held = WordCall<typename HostSlot<Slot>::Result, F>::Call(f, request);
          ProbeRequest then = *request;
          then.slot = request->thenSlot;
          then.mode = kProbeTyped;
          if (then.slot == uint32_t(Slot) || !Dispatch(&then)) return false;
          StoreResult(request, held);
          return true;
        }
        return false;
      default:
        return false;
    }
  }
}

bool Dispatch(ProbeRequest* request) {
  switch (request->slot) {
#define GAUGE_SLOT(slot, shape, name, result, params, args) \
  case slot:                                                \
    return CallSlot<slot>(&name, request);
#include "gauge/abi/host_slots.def"
#undef GAUGE_SLOT
    default:
      return false;
  }
}

int32_t GAUGE_CALL ProbeHandle(ObjectRecord* object, HostWord, FourCC) {
  auto* request = reinterpret_cast<ProbeRequest*>(object);
  if (request->mode == kProbeSdkConstant) {
    request->wordResult = HostWord(GetSdkVersionConstant());
    return 1;
  }
  return Dispatch(request) ? 1 : 0;
}

}  // namespace

GAUGE_EXPORT int32_t GAUGE_CALL DLLInit(GaugeCallbackTable* callbacks, DllInfo* info, HostWord) {
  callbacks->readGaugeTag = ProbeHandle;
  strcpy(info->name, "binding probe");
  return 1;
}

GAUGE_EXPORT void GAUGE_CALL DLLKill(void) {}
