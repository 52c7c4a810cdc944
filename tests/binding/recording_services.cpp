/* recording_services.cpp - the recorders behind recording_services.h, one
 * template per shape of service, instantiated for every slot of
 * host_slots.def through its HostSlot<k>::Service type. */
#include "recording_services.h"

#include <stdarg.h>

#include <array>
#include <type_traits>
#include <utility>

#include "probe_protocol.h"

namespace {

int passPattern = 0;

/* Host-side records, one per family and slot, returned by copy. */
HostRecord24 storedRecords[kRecordingFamilies][kHostSlotCount];
// Set by RestoreServiceRecords; until then StoredRecord fills the array before its first read.
bool recordsReady = false;

HostRecord24 OriginalRecord(int family, int slot) {
  HostRecord24 record;
  // Sixteen numbers per slot leave room for the six words, so no two words in the whole array are
  // equal. Family 1, slot 5, word 2 is 0xAB100052.
  for (int i = 0; i < 6; ++i) record.word[i] = 0xAB000000u + uint32_t(family) * 0x100000u + uint32_t(slot) * 16u + uint32_t(i);
  return record;
}

HostRecord24& StoredRecord(int family, int slot) {
  if (!recordsReady) RestoreServiceRecords();
  return storedRecords[family][slot];
}

/* Distinct targets for pointer results, so each (family, slot) has its own address. */
unsigned char pointerTargets[kRecordingFamilies][kHostSlotCount];

// Picks the value by result type alone, so the tests can compute the expected value from the same
// family and slot.
template <typename R>
R ResultFor(int family, int slot) {
  if constexpr (std::is_void_v<R>) {
    return;
  } else if constexpr (std::is_pointer_v<R>) {
    return static_cast<R>(ServicePointer(family, slot));
  } else if constexpr (std::is_same_v<R, double>) {
    return ServiceDouble(family, slot);
  } else if constexpr (std::is_same_v<R, float>) {
    return ServiceFloat(family, slot);
  } else if constexpr (IsHostRecord<R>::value) {
    R record;
    memcpy(&record, &StoredRecord(family, slot), sizeof record);
    return record;
  } else {
    // A narrower integer keeps the low bits of the word: family 1, slot 5 returns 0xC0DE1005
    // through a 32-bit result.
    return static_cast<R>(ServiceWord(family, slot));
  }
}

// Copies 20 bytes, so a non-null pointer must lead to at least five readable words. Null leaves
// sawRecord false, which ExpectSlotForwards reports.
void NoteRecord(ServiceCall& call, const void* record) {
  if (record == nullptr) return;
  call.sawRecord = true;
  memcpy(call.record, record, sizeof call.record);
}
// Needs at least one argument, and the first must convert to const void*. The caller's if
// constexpr keeps it from being instantiated for slots whose parameters do not fit.
template <typename First, typename... Rest>
void NoteFirstRecord(ServiceCall& call, First first, Rest...) {
  NoteRecord(call, first);
}

/* A service of slot Slot with function type F, logging as family Family. */
template <int Family, int Slot, typename F>
struct Recorder;
// A service receives nothing that tells it which table entry it is, so family and slot are
// template arguments and each entry gets its own function.
template <int Family, int Slot, typename R, typename... A>
struct Recorder<Family, Slot, R(GAUGE_CALL*)(A...)> {
  static R GAUGE_CALL Call(A... arguments) {
    ServiceCall call;
    call.family = Family;
    call.slot = Slot;
    (AppendWords(call.words, arguments), ...);
    if constexpr (HostSlot<Slot>::kShape == HostSlotShape::kNullDefault) NoteFirstRecord(call, arguments...);
    // The call is logged before the result is made, and moved because nothing reads it afterwards.
    ServiceCalls().push_back(std::move(call));
    return ResultFor<R>(Family, Slot);
  }
};

/* A pass-through service. The slot's declared type is R(...); a service with
 * one named word first is called the same way on both targets, and needs it
 * to reach the rest of the list. */
template <int Family, int Slot, typename R>
R GAUGE_CALL PassRecorder(HostWord first, ...) {
  ServiceCall call;
  call.family = Family;
  call.slot = Slot;
  // The named parameter is argument 0 and is not part of the va_list, so the loop below starts at
  // pattern index 1.
  call.words.push_back(first);
  // The pattern must describe the list really sent: reading a variadic argument as another type,
  // or past the end of the list, is undefined behaviour.
  const char* pattern = kPassPatterns[passPattern];
  va_list list;
  va_start(list, first);
  for (int i = 1; pattern[i] != 0; ++i) {
    if (pattern[i] == 'd') {
      call.words.push_back(DoubleBits(va_arg(list, double)));
    } else {
      call.words.push_back(uint64_t(va_arg(list, HostWord)));
    }
  }
  va_end(list);
  ServiceCalls().push_back(std::move(call));
  return ResultFor<R>(Family, Slot);
}

template <typename F, typename R>
struct WithResult;
// Swaps the result type and keeps the parameters, so a recorder with a changed result still logs
// the same words.
template <typename Declared, typename R, typename... A>
struct WithResult<Declared(GAUGE_CALL*)(A...), R> {
  using Type = R(GAUGE_CALL*)(A...);
};

template <typename F>
HostServiceFn Entry(F function) {
  return FunctionAs<HostServiceFn>(function);
}

template <int Family, int Slot>
HostServiceFn FamilyEntry() {
  // Pass-through slots are declared with (...) and do not match Recorder's parameter pack, so they
  // need the separate variadic template.
  if constexpr (HostSlot<Slot>::kShape == HostSlotShape::kPassThrough) {
    return Entry(&PassRecorder<Family, Slot, HostWord>);
  } else {
    return Entry(&Recorder<Family, Slot, typename HostSlot<Slot>::Service>::Call);
  }
}

template <typename R, int Slot>
HostServiceFn ResultEntry() {
  constexpr HostSlotShape shape = HostSlot<Slot>::kShape;
  if constexpr (shape == HostSlotShape::kPassThrough) {
    return Entry(&PassRecorder<0, Slot, R>);
  } else if constexpr (shape == HostSlotShape::kPlain) {
    return Entry(&Recorder<0, Slot, typename WithResult<typename HostSlot<Slot>::Service, R>::Type>::Call);
  } else {
    // Slots of other shapes keep their declared result, and the table still has a working recorder
    // in every entry.
    return FamilyEntry<0, Slot>();
  }
}

using Table = std::array<HostServiceFn, kHostSlotCount>;

template <int Family, size_t... Slot>
Table MakeFamilyTable(std::index_sequence<Slot...>) {
  // The pack expands in index order, which puts the recorder for slot k at position k, where the
  // slot number selects it.
  return Table{FamilyEntry<Family, int(Slot)>()...};
}
template <typename R, size_t... Slot>
Table MakeResultTable(std::index_sequence<Slot...>) {
  return Table{ResultEntry<R, int(Slot)>()...};
}

HostWord GAUGE_CALL Scribble() {
  // Inverting changes every word whatever it held, in both families, and a second run would undo
  // the first. No ServiceCall is logged for it.
  for (auto& family : storedRecords)
    for (HostRecord24& record : family)
      for (uint32_t& word : record.word) word = ~word;
  return 0;
}

}  // namespace

// Returns the shared log itself, so clearing it invalidates references to its entries;
// RunForOneCall copies the call out first.
std::vector<ServiceCall>& ServiceCalls() {
  static std::vector<ServiceCall> calls;
  return calls;
}

const HostServiceFn* RecordingTable(int family) {
  // One initialiser per family: raising kRecordingFamilies without adding a line here would leave
  // the new table full of null entries. The family argument is used as an index without a range
  // check.
  static const Table tables[kRecordingFamilies] = {
      MakeFamilyTable<0>(std::make_index_sequence<kHostSlotCount>{}),
      MakeFamilyTable<1>(std::make_index_sequence<kHostSlotCount>{}),
  };
  return tables[family].data();
}

const HostServiceFn* ResultTable(ResultKind kind) {
  static const Table floats = MakeResultTable<float>(std::make_index_sequence<kHostSlotCount>{});
  static const Table doubles = MakeResultTable<double>(std::make_index_sequence<kHostSlotCount>{});
  static const Table pointers = MakeResultTable<void*>(std::make_index_sequence<kHostSlotCount>{});
  switch (kind) {
    case ResultKind::kFloat: return floats.data();
    case ResultKind::kDouble: return doubles.data();
    case ResultKind::kPointer: return pointers.data();
  }
  // Reached only for a value outside the three enumerators.
  return nullptr;
}

HostWord ServiceWord(int family, int slot) {
  // Slot numbers stay below 0x1000, so they never run into the family digit. Family 1, slot 5
  // gives 0xC0DE1005, or 0x5A000000C0DE1005 with 64-bit words.
  HostWord word = HostWord(0xC0DE0000u + uint32_t(family) * 0x1000u + uint32_t(slot));
  if constexpr (sizeof(HostWord) > 4) word |= HostWord(0x5A00000000000000ull);  // a result cut to 32 bits shows
  return word;
}

void* ServicePointer(int family, int slot) { return &pointerTargets[family][slot]; }

/* Neither value is an integer, and the double has no exact float. */
double ServiceDouble(int family, int slot) { return 1.0e6 * (family + 1) + slot + 1.0 / 3.0; }
// Family 1, slot 5 gives 2005.625. The fraction is five eighths, so float holds these values
// exactly and a test can compare them for equality.
float ServiceFloat(int family, int slot) { return 1000.0f * float(family + 1) + float(slot) + 0.625f; }

HostRecord24 ServiceRecord(int family, int slot) { return StoredRecord(family, slot); }

HostServiceFn ScribblingService() { return Entry(&Scribble); }

void RestoreServiceRecords() {
  // Writes the array directly; going through StoredRecord here would recurse for as long as
  // recordsReady is false.
  for (int family = 0; family < kRecordingFamilies; ++family)
    for (int slot = 0; slot < kHostSlotCount; ++slot) storedRecords[family][slot] = OriginalRecord(family, slot);
  recordsReady = true;
}

// The setting stays in force until the next call, so a test that changes pattern must announce it
// again before running the request.
void SetPassPattern(int pattern) { passPattern = pattern; }
