/* raw_services.cpp - the noting service tables of raw_services.h, made for
 * every slot of host_slots.def through its HostSlot<k>::Service type. */
#include "app/validate/raw_services.h"

#include <array>
#include <cstring>
#include <type_traits>
#include <utility>

namespace gauge_validate {

namespace {

/* Object records and blocks for gauges instantiated on a raw table; never
 * given back (a check instantiates a handful). */
alignas(16) unsigned char arena[1 << 16];
// Grows in multiples of 16 only, so with the arena's own alignment each block starts on a 16-byte
// boundary.
size_t arenaUsed = 0;

void* ArenaBlock(size_t bytes) {
  // Rounds up to whole 16-byte units: 20 becomes 32. Zero bytes, or more than is left, gives null
  // and leaves the arena as it was.
  bytes = (bytes + 15) / 16 * 16;
  if (bytes == 0 || bytes > sizeof arena - arenaUsed) return nullptr;
  void* block = arena + arenaUsed;
  arenaUsed += bytes;
  std::memset(block, 0, bytes);
  return block;
}

// The slot's return type picks the branch at compile time, so one template answers every slot.
// Slot 249 takes its byte count from firstWord.
template <int Slot, typename R>
R Answer(uint32_t firstWord) {
  if constexpr (std::is_void_v<R>) {
    return;
  } else if constexpr (std::is_pointer_v<R>) {
    if (Slot == 0) return static_cast<R>(ArenaBlock(sizeof(ObjectRecord)));
    if (Slot == 249) return static_cast<R>(ArenaBlock(firstWord));
    return nullptr;
  } else {
    return R{};
  }
}

// Only a leading integer argument is passed on; a pointer, a floating-point value or no argument
// becomes 0.
template <typename First, typename... Rest>
uint32_t FirstWord(First first, Rest...) {
  if constexpr (std::is_integral_v<First>) return uint32_t(first);
  else return 0;
}
inline uint32_t FirstWord() { return 0; }

template <int Family, int Slot, typename F>
struct Recorder;
// Takes the slot's function type apart, so that Call has the same arguments, return type and
// calling convention as the service it stands in for.
template <int Family, int Slot, typename R, typename... A>
struct Recorder<Family, Slot, R(GAUGE_CALL*)(A...)> {
  static R GAUGE_CALL Call(A... arguments) {
    RawCalls().push_back({Family, Slot});
    return Answer<Slot, R>(FirstWord(arguments...));
  }
};
template <int Family, int Slot, typename R, typename... A>
struct Recorder<Family, Slot, R(GAUGE_CALL*)(A..., ...)> {
  static R GAUGE_CALL Call(A..., ...) {
    RawCalls().push_back({Family, Slot});
    return Answer<Slot, R>(0);
  }
};

// Makes a separate function for each family and slot, since the function itself is what tells the
// log which entry was reached.
template <int Family, size_t... Slot>
std::array<HostServiceFn, kHostSlotCount> MakeTable(std::index_sequence<Slot...>) {
  return {reinterpret_cast<HostServiceFn>(
      &Recorder<Family, int(Slot), typename HostSlot<int(Slot)>::Service>::Call)...};
}

}  // namespace

std::vector<RawCall>& RawCalls() {
  static std::vector<RawCall> calls;
  return calls;
}

const HostServiceFn* RawTable(int family) {
  // Built once, on the first call. The index is not checked: family must lie in 0 to kRawFamilies
  // - 1.
  static const std::array<HostServiceFn, kHostSlotCount> tables[kRawFamilies] = {
      MakeTable<0>(std::make_index_sequence<kHostSlotCount>()),
      MakeTable<1>(std::make_index_sequence<kHostSlotCount>()),
      MakeTable<2>(std::make_index_sequence<kHostSlotCount>())};
  return tables[family].data();
}

}  // namespace gauge_validate
