/* service_table.cpp - the host's 537 service functions, one per slot, each
 * with exactly its slot's type (HostSlot<k>::Service).
 *
 * The slots with a contract (service_contracts.def) are served by the
 * HostState members in services_*.cpp, bound by their names in the slot
 * table. Every other slot gets a function generated from host_slots.def
 * that answers 0 (or a zeroed record) and reports "service N is not
 * provided by this host" once per slot per plug-in, so a gauge that calls
 * one shows up in the trace instead of crashing. Each function finds its
 * Host through the call context the host set before calling into the
 * plug-in.
 */
#include <type_traits>
#include <utility>

#include "core/host_state.h"

namespace gauge_host {

void HostState::Unprovided(int slot, std::vector<TraceArg> args) {
  CallContext* context = CurrentContext();
  EventRef e = ServiceEvent();
  if (e) e->args = std::move(args);
  std::string who = context && context->plugin ? context->plugin->info().name : "";
  ReportOnce("unprovided:" + who + ":" + std::to_string(slot), Severity::kWarning, ReportCode::kUnprovidedService,
             "service " + std::to_string(slot) + " is not provided by this host");
}

namespace {

/* The state of the Host the current call belongs to, or null outside any call. */
HostState* Current() {
  CallContext* context = CurrentContext();
  return context != nullptr ? context->host : nullptr;
}

/* While a service runs: which slot it is (its trace event is named from it),
 * and a hold on the trace so the service can finish its events before they
 * are committed. */
class Serving {
 public:
  Serving(HostState* s, int slot) : s_(s), outer_(s->serving) {
    s_->serving = slot;
    s_->trace.Hold();
  }
  ~Serving() {
    s_->serving = outer_;
    s_->trace.Release();
  }
  Serving(const Serving&) = delete;
  Serving& operator=(const Serving&) = delete;

 private:
  HostState* s_;
  int outer_;
};

/* An argument of an unprovided service, typed by its parameter type. Integers
 * have at least 8 hex digits on every target, so the trace reads the same. */
template <typename T>
TraceValue ArgValue(const HostState* s, const T& value) {
  if constexpr (std::is_pointer_v<T>) {
    return s->PointerValue(reinterpret_cast<const void*>(value));
  } else if constexpr (std::is_integral_v<T>) {
    return TraceValue::HexValue(uint64_t(value), 8);
  } else {
    std::string text;
    for (uint32_t word : value.word) text += (text.empty() ? "" : " ") + Hex(word, 8);
    return TraceValue::Text(text);
  }
}

template <int Slot, typename F>
struct Unprovided;

template <int Slot, typename R, typename... A>
struct Unprovided<Slot, R(GAUGE_CALL*)(A...)> {
  static R GAUGE_CALL Call(A... args) {
    if (HostState* s = Current()) {
      Serving serving(s, Slot);
      if constexpr (HostSlot<Slot>::kShape == HostSlotShape::kReference) {
        /* The forwarder appended the reference number as the last argument. */
        uint32_t reference = 0;
        ((reference = uint32_t(uintptr_t(args))), ...);
        s->CheckReference(Slot, HostSlot<Slot>::kName, reference);
      }
      static_assert(sizeof...(A) <= 16, "a positional key for every argument");
      std::vector<TraceArg> values;
      if (s->trace.enabled()) {
        int n = 0;
        ((values.push_back({TraceKey::Positional(n++), ArgValue(s, args)})), ...);
      }
      s->Unprovided(Slot, std::move(values));
    }
    return R{}; /* 0, null, or a zeroed record */
  }
};

template <int Slot, typename R>
struct Unprovided<Slot, R(GAUGE_CALL*)(...)> {
  static R GAUGE_CALL Call(...) {
    if (HostState* s = Current()) {
      Serving serving(s, Slot);
      s->Unprovided(Slot, {{"arguments", TraceValue::Text("variable")}});
    }
    return R{};
  }
};

/* A catalogued slot's function: finds the Host the call belongs to and hands
 * the call to its member; outside any call it answers 0 or null. The member
 * must take exactly the slot's arguments and return its type. */
template <int Slot, auto Member, typename F = typename HostSlot<Slot>::Service>
struct Served;

template <int Slot, auto Member, typename R, typename... A>
struct Served<Slot, Member, R(GAUGE_CALL*)(A...)> {
  static_assert(std::is_same_v<decltype(Member), R (HostState::*)(A...)>, "the member has the slot's type");
  static R GAUGE_CALL Call(A... args) {
    HostState* s = Current();
    if (s == nullptr) return R{};
    Serving serving(s, Slot);
    return (s->*Member)(args...);
  }
};

/* HostCreateObject may also be called outside any call: the reference number
 * still says whose it is. */
constexpr int kCreateObjectSlot = int(HostSlotId::HostCreateObject);

ObjectRecord* GAUGE_CALL ServiceCreateObject(uint32_t reference) {
  if (HostState* s = Current()) {
    Serving serving(s, kCreateObjectSlot);
    return s->DoCreateObject(reference);
  }
  HostState* host = nullptr;
  Plugin* plugin = nullptr;
  if (LookupReference(reference, &host, &plugin)) {
    ContextScope scope(host, plugin, nullptr, "(outside any call)");
    Serving serving(host, kCreateObjectSlot);
    return host->DoCreateObject(reference);
  }
  return nullptr;
}

/* Slot k's function: the catalogued one where there is one, else Unprovided. */
template <int Slot>
struct ServiceFor {
  static constexpr typename HostSlot<Slot>::Service kFunction = &Unprovided<Slot, typename HostSlot<Slot>::Service>::Call;
  static constexpr bool kServed = false;
};
template <>
struct ServiceFor<kCreateObjectSlot> {
  static_assert(std::is_same_v<decltype(&ServiceCreateObject), HostSlot<kCreateObjectSlot>::Service>, "its slot's type");
  static constexpr HostSlot<kCreateObjectSlot>::Service kFunction = &ServiceCreateObject;
  static constexpr bool kServed = true;
};
/* Served by name: the slot number is the slot table's. */
#define GAUGE_SERVED(name, member)                                                                     \
  template <>                                                                                          \
  struct ServiceFor<int(HostSlotId::name)> {                                                           \
    static constexpr HostSlot<int(HostSlotId::name)>::Service kFunction =                              \
        &Served<int(HostSlotId::name), &HostState::member>::Call;                                      \
    static constexpr bool kServed = true;                                                              \
  };
GAUGE_SERVED(HostRegisterGauge, DoRegisterGauge)
GAUGE_SERVED(HostSendMessage, DoSendMessage)
GAUGE_SERVED(HostBlitSurface, DoBlitSurface)
GAUGE_SERVED(HostLoadFont, DoLoadFont)
GAUGE_SERVED(HostDrawFontText, DoDrawFontText)
GAUGE_SERVED(HostLoadBitmap, DoLoadBitmap)
GAUGE_SERVED(HostDrawBitmap, DoDrawBitmap)
GAUGE_SERVED(HostFreeBitmap, DoFreeBitmap)
GAUGE_SERVED(HostReadInt, DoReadInt)
GAUGE_SERVED(HostReadFloat, DoReadFloat)
GAUGE_SERVED(HostReadMessage, DoReadMessage)
GAUGE_SERVED(HostPlaySound, DoPlaySound)
GAUGE_SERVED(HostGetUserVehicle, DoGetUserVehicle)
GAUGE_SERVED(HostVehicleQueryA, DoVehicleQueryA)
GAUGE_SERVED(HostVehicleQueryB, DoVehicleQueryB)
GAUGE_SERVED(HostAllocate, DoAllocate)
GAUGE_SERVED(HostFree, DoFree)
#undef GAUGE_SERVED

/* This host serves exactly the services that have a contract. */
template <int... Slots>
constexpr bool ServesTheContracted(std::integer_sequence<int, Slots...>) {
  /* An array rather than a fold over && : a fold of 537 terms passes the
   * nesting limit of some compilers. */
  constexpr bool served[] = {(ServiceFor<Slots>::kServed == (FindHostService(Slots) != nullptr))...};
  for (bool each : served)
    if (!each) return false;
  return true;
}
static_assert(ServesTheContracted(std::make_integer_sequence<int, kHostSlotCount>()),
              "a served slot for every contract of service_contracts.def, and none besides");

template <int... Slots>
std::array<HostServiceFn, kHostSlotCount> MakeTable(std::integer_sequence<int, Slots...>) {
  return {reinterpret_cast<HostServiceFn>(ServiceFor<Slots>::kFunction)...};
}

}  // namespace

const std::array<HostServiceFn, kHostSlotCount>& ServiceTable() {
  static const std::array<HostServiceFn, kHostSlotCount> table = MakeTable(std::make_integer_sequence<int, kHostSlotCount>());
  return table;
}

}  // namespace gauge_host
