/* gauge/abi/services.hpp - the slot table as C++ types and checks, for
 * hosts and tests (included by services.h when compiled as C++).
 *
 * HostSlot<k>::Forwarder is the forwarder's function type as plug-in code
 * calls it, HostSlot<k>::Service the type of the host function the slot
 * reaches (the forwarder's, with the reference number appended for
 * REFERENCE slots), and kHostSlots describes every slot at run time.
 * HostSlotId names a slot's number by its name, and kHostServices holds the
 * contracts of the named services (service_contracts.def). The
 * static_asserts below pin the table's shape and hold the contracts to the
 * named slots, so an edit of either .def cannot drift from the interface the
 * host simulator expects.
 */
#ifndef GAUGE_ABI_SERVICES_HPP
#define GAUGE_ABI_SERVICES_HPP

#include <string_view>
#include <type_traits>

#include "gauge.h"
#include "services.h"

/* How a slot's forwarder reaches its service: HostSlotShapeMeaning says. */
enum class HostSlotShape : uint8_t {
  kPlain,
  kReference,
  kNullDefault,
  kPassThrough,
  kRecordResult,
  kRecordArgument,
};
constexpr const char* HostSlotShapeName(HostSlotShape shape) {
  switch (shape) {
    case HostSlotShape::kPlain: return "plain";
    case HostSlotShape::kReference: return "reference-appended";
    case HostSlotShape::kNullDefault: return "null-default";
    case HostSlotShape::kPassThrough: return "pass-through";
    case HostSlotShape::kRecordResult: return "record result";
    case HostSlotShape::kRecordArgument: return "record argument";
  }
  return "";
}
constexpr const char* HostSlotShapeMeaning(HostSlotShape shape) {
  switch (shape) {
    case HostSlotShape::kPlain: return "the forwarder's words go through unchanged";
    case HostSlotShape::kReference: return "the plug-in's reference number follows the forwarder's words";
    case HostSlotShape::kNullDefault: return "a null record pointer becomes a default record (HostDefaultRecord)";
    case HostSlotShape::kPassThrough: return "any argument list goes through unchanged";
    case HostSlotShape::kRecordResult: return "the service returns a record by value";
    case HostSlotShape::kRecordArgument: return "the forwarder takes one record by value";
  }
  return "";
}
#define GAUGE_SHAPE_PLAIN HostSlotShape::kPlain
#define GAUGE_SHAPE_REFERENCE HostSlotShape::kReference
#define GAUGE_SHAPE_NULLDEFAULT HostSlotShape::kNullDefault
#define GAUGE_SHAPE_PASSTHROUGH HostSlotShape::kPassThrough
#define GAUGE_SHAPE_RECORDRESULT HostSlotShape::kRecordResult
#define GAUGE_SHAPE_RECORDARGUMENT HostSlotShape::kRecordArgument

namespace gauge_abi_detail {
template <typename F>
struct Signature;
template <typename R, typename... A>
struct Signature<R(GAUGE_CALL*)(A...)> {
  static constexpr int kWords = int(sizeof...(A)); /* every argument is one word */
  template <typename Extra>
  using Appended = R(GAUGE_CALL*)(A..., Extra);
};
template <typename R, typename... A>
struct Signature<R(GAUGE_CALL*)(A..., ...)> {
  static constexpr int kWords = -1; /* any number */
};
template <HostSlotShape Shape, typename F>
struct ServiceOf {
  using Type = F;
};
template <typename F>
struct ServiceOf<HostSlotShape::kReference, F> {
  using Type = typename Signature<F>::template Appended<uint32_t>;
};
}  // namespace gauge_abi_detail

template <int Slot>
struct HostSlot;

#define GAUGE_SLOT(slot, shape, name, result, params, args)                                         \
  template <>                                                                                      \
  struct HostSlot<slot> {                                                                          \
    using Forwarder = result(GAUGE_CALL*) params;                                                  \
    using Service = gauge_abi_detail::ServiceOf<GAUGE_SHAPE_##shape, Forwarder>::Type;             \
    using Result = result;                                                                         \
    static constexpr HostSlotShape kShape = GAUGE_SHAPE_##shape;                                   \
    static constexpr int kWords = gauge_abi_detail::Signature<Forwarder>::kWords;                  \
    static constexpr const char* kName = #name;                                                    \
  };
#include "host_slots.def"
#undef GAUGE_SLOT

struct HostSlotInfo {
  int slot;
  HostSlotShape shape;
  int words;         /* argument words the forwarder takes; -1 for any number */
  int resultBytes;   /* size of the result type, 0 for void */
  const char* name;
};

namespace gauge_abi_detail {
template <typename R>
constexpr int ResultBytes() {
  if constexpr (std::is_void_v<R>) {
    return 0;
  } else {
    return int(sizeof(R));
  }
}
}  // namespace gauge_abi_detail

constexpr HostSlotInfo kHostSlots[] = {
#define GAUGE_SLOT(slot, shape, name, result, params, args) \
  {slot, GAUGE_SHAPE_##shape, HostSlot<slot>::kWords, gauge_abi_detail::ResultBytes<result>(), #name},
#include "host_slots.def"
#undef GAUGE_SLOT
};

/* The slot of a service by its name, at compile time, or -1 for a name the
 * table does not have: for hosts that bind their services by name,
 * HostSlotOf("HostAllocate"). */
constexpr int HostSlotOf(std::string_view name) {
  for (const HostSlotInfo& info : kHostSlots)
    if (name == info.name) return info.slot;
  return -1;
}

/* The table's shape, checked where it is defined so that no edit can drift
 * from the interface the host simulator expects. */
namespace gauge_abi_detail {
constexpr int CountShape(HostSlotShape shape) {
  int n = 0;
  for (const HostSlotInfo& info : kHostSlots) n += info.shape == shape;
  return n;
}
constexpr int CountPlainWithWords(int words) {
  int n = 0;
  for (const HostSlotInfo& info : kHostSlots) n += info.shape == HostSlotShape::kPlain && info.words == words;
  return n;
}
constexpr bool SlotsInOrder() {
  for (int i = 0; i < int(sizeof(kHostSlots) / sizeof(kHostSlots[0])); ++i)
    if (kHostSlots[i].slot != i) return false;
  return true;
}
template <int N>
constexpr bool ShapeIsExactly(HostSlotShape shape, const int (&slots)[N]) {
  if (CountShape(shape) != N) return false;
  for (int slot : slots)
    if (kHostSlots[slot].shape != shape) return false;
  return true;
}
constexpr bool Is(int slot, HostSlotShape shape, int words, int resultBytes) {
  return kHostSlots[slot].shape == shape && kHostSlots[slot].words == words &&
         (resultBytes < 0 || kHostSlots[slot].resultBytes == resultBytes);
}
}  // namespace gauge_abi_detail

static_assert(sizeof(kHostSlots) / sizeof(kHostSlots[0]) == kHostSlotCount, "537 slots");
static_assert(gauge_abi_detail::SlotsInOrder(), "slot k is row k");
static_assert(gauge_abi_detail::CountShape(HostSlotShape::kPlain) == 493, "493 plain slots");
static_assert(gauge_abi_detail::ShapeIsExactly(HostSlotShape::kReference, {0, 2, 3, 275, 276}),
              "reference-appended slots 0, 2, 3, 275, 276");
static_assert(gauge_abi_detail::ShapeIsExactly(HostSlotShape::kNullDefault, {33, 34}), "null-default slots 33, 34");
static_assert(gauge_abi_detail::ShapeIsExactly(HostSlotShape::kPassThrough,
                                               {73, 189, 190, 191, 218, 220, 221, 222, 223, 224, 225, 226, 247,
                                                283, 284, 311, 320, 321, 333, 362, 366, 483, 484, 498, 499}),
              "the 25 pass-through slots");
static_assert(gauge_abi_detail::ShapeIsExactly(HostSlotShape::kRecordResult,
                                               {184, 211, 212, 213, 215, 216, 243, 245, 313, 368}),
              "the 10 record-result slots");
static_assert(gauge_abi_detail::ShapeIsExactly(HostSlotShape::kRecordArgument, {244, 246}),
              "the 2 record-argument slots");
static_assert(gauge_abi_detail::CountPlainWithWords(0) == 9 && gauge_abi_detail::CountPlainWithWords(1) == 155 &&
                  gauge_abi_detail::CountPlainWithWords(2) == 164 && gauge_abi_detail::CountPlainWithWords(3) == 101 &&
                  gauge_abi_detail::CountPlainWithWords(4) == 36 && gauge_abi_detail::CountPlainWithWords(5) == 14 &&
                  gauge_abi_detail::CountPlainWithWords(6) == 8 && gauge_abi_detail::CountPlainWithWords(7) == 1 &&
                  gauge_abi_detail::CountPlainWithWords(8) == 0 && gauge_abi_detail::CountPlainWithWords(9) == 2 &&
                  gauge_abi_detail::CountPlainWithWords(10) == 2 && gauge_abi_detail::CountPlainWithWords(11) == 1,
              "plain slots by argument words");
static_assert(gauge_abi_detail::Is(529, HostSlotShape::kPlain, 11, -1), "slot 529 takes eleven words");
static_assert(gauge_abi_detail::Is(0, HostSlotShape::kReference, 0, sizeof(void*)) &&
                  gauge_abi_detail::Is(2, HostSlotShape::kReference, 1, -1) &&
                  gauge_abi_detail::Is(3, HostSlotShape::kReference, 1, -1) &&
                  gauge_abi_detail::Is(275, HostSlotShape::kReference, 4, -1) &&
                  gauge_abi_detail::Is(276, HostSlotShape::kReference, 1, -1),
              "reference-appended argument words");
static_assert(gauge_abi_detail::Is(33, HostSlotShape::kNullDefault, 2, -1) &&
                  gauge_abi_detail::Is(34, HostSlotShape::kNullDefault, 2, -1),
              "null-default slots take a record pointer and a word");
static_assert(gauge_abi_detail::Is(184, HostSlotShape::kRecordResult, 1, 24) &&
                  gauge_abi_detail::Is(211, HostSlotShape::kRecordResult, 2, 24) &&
                  gauge_abi_detail::Is(212, HostSlotShape::kRecordResult, 2, 24) &&
                  gauge_abi_detail::Is(213, HostSlotShape::kRecordResult, 2, 24) &&
                  gauge_abi_detail::Is(215, HostSlotShape::kRecordResult, 2, 24) &&
                  gauge_abi_detail::Is(216, HostSlotShape::kRecordResult, 2, 24) &&
                  gauge_abi_detail::Is(243, HostSlotShape::kRecordResult, 0, 12) &&
                  gauge_abi_detail::Is(245, HostSlotShape::kRecordResult, 0, 16) &&
                  gauge_abi_detail::Is(313, HostSlotShape::kRecordResult, 3, 24) &&
                  gauge_abi_detail::Is(368, HostSlotShape::kRecordResult, 3, 12),
              "record-result slots: argument words and record sizes");
static_assert(std::is_same_v<HostSlot<244>::Forwarder, HostWord(GAUGE_CALL*)(HostRecord12)> &&
                  std::is_same_v<HostSlot<246>::Forwarder, HostWord(GAUGE_CALL*)(HostRecord16)>,
              "record-argument slots take a 12- and a 16-byte record");

/* A slot's number by its name in the slot table: HostSlotId::HostAllocate is
 * 249. A name the table does not have does not compile. */
enum class HostSlotId : int {
#define GAUGE_SLOT(slot, shape, name, result, params, args) name = slot,
#include "host_slots.def"
#undef GAUGE_SLOT
};
constexpr const char* HostSlotName(HostSlotId slot) { return kHostSlots[int(slot)].name; }

/* When a gauge calls a named service: the context tags of service_contracts.def. */
enum class HostCallContext : uint8_t {
  kDllInit,
  kInstantiateGauge,
  kReadGaugeTag,
  kDrawGauge,
  kAnyCallback,
  kDllKill,
};
#define GAUGE_CONTEXT_DLLINIT HostCallContext::kDllInit
#define GAUGE_CONTEXT_INSTANTIATEGAUGE HostCallContext::kInstantiateGauge
#define GAUGE_CONTEXT_READGAUGETAG HostCallContext::kReadGaugeTag
#define GAUGE_CONTEXT_DRAWGAUGE HostCallContext::kDrawGauge
#define GAUGE_CONTEXT_ANYCALLBACK HostCallContext::kAnyCallback
#define GAUGE_CONTEXT_DLLKILL HostCallContext::kDllKill

/* A context as the reference writes it: the export or callback it is the
 * call of ("DLLInit", "ReadGaugeTag", ...), or "any gauge callback". */
constexpr const char* HostCallContextName(HostCallContext context) {
  switch (context) {
    case HostCallContext::kDllInit: return "DLLInit";
    case HostCallContext::kInstantiateGauge: return GaugeCallbackName(kCallbackWordInstantiateGauge);
    case HostCallContext::kReadGaugeTag: return GaugeCallbackName(kCallbackWordReadGaugeTag);
    case HostCallContext::kDrawGauge: return GaugeCallbackName(kCallbackWordDrawGauge);
    case HostCallContext::kAnyCallback: return "any gauge callback";
    case HostCallContext::kDllKill: return "DLLKill";
  }
  return "";
}

/* One named service's contract. */
struct HostServiceInfo {
  int slot;
  const char* name;
  HostCallContext context;
  const char* result;   /* what its result says */
  const char* contract; /* who owns what, and what the gauge may rely on */
};

constexpr HostServiceInfo kHostServices[] = {
#define GAUGE_SERVICE(name, context, result, contract) \
  {int(HostSlotId::name), #name, GAUGE_CONTEXT_##context, result, contract},
#include "service_contracts.def"
#undef GAUGE_SERVICE
};

/* The contract of slot, or null for an uncatalogued slot. */
constexpr const HostServiceInfo* FindHostService(int slot) {
  for (const HostServiceInfo& service : kHostServices)
    if (service.slot == slot) return &service;
  return nullptr;
}

namespace gauge_abi_detail {
/* Uncatalogued slots are named HostService and their three-digit number. */
constexpr bool IsCatalogued(const char* name) {
  const char prefix[] = "HostService";
  int i = 0;
  for (; prefix[i] != '\0'; ++i)
    if (name[i] != prefix[i]) return true;
  for (int digit = 0; digit < 3; ++digit, ++i)
    if (name[i] < '0' || name[i] > '9') return true;
  return name[i] != '\0';
}
constexpr int CountCatalogued() {
  int n = 0;
  for (const HostSlotInfo& info : kHostSlots) n += IsCatalogued(info.name);
  return n;
}
/* Each contract is a catalogued slot's, one per slot, in slot order. */
constexpr bool ContractsFollowSlots() {
  int previous = -1;
  for (const HostServiceInfo& service : kHostServices) {
    if (service.slot <= previous || !IsCatalogued(kHostSlots[service.slot].name)) return false;
    previous = service.slot;
  }
  return true;
}
}  // namespace gauge_abi_detail

static_assert(!gauge_abi_detail::IsCatalogued("HostService042") && gauge_abi_detail::IsCatalogued("HostSendMessage") &&
                  gauge_abi_detail::IsCatalogued("HostService42") && gauge_abi_detail::IsCatalogued("HostService0421"),
              "uncatalogued slots are told by their names");
static_assert(gauge_abi_detail::ContractsFollowSlots(), "one contract per catalogued slot, in slot order");
static_assert(sizeof(kHostServices) / sizeof(kHostServices[0]) == size_t(gauge_abi_detail::CountCatalogued()),
              "every catalogued slot has its contract");
static_assert(sizeof(kHostServices) / sizeof(kHostServices[0]) == 18, "eighteen named services");

#endif
