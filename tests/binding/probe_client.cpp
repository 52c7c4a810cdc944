/* probe_client.cpp - loading the probe and checking one slot's forwarding. */
#include "probe_client.h"

#include <gtest/gtest.h>

#include <utility>

// Takes the bare library name: "probe_a" becomes BINDING_PROBE_DIR/probe_a followed by the suffix
// macro.
std::string PluginPath(const std::string& name) {
  return std::string(BINDING_PROBE_DIR) + "/" + name + GAUGE_TEST_PLUGIN_SUFFIX;
}

std::unique_ptr<Probe> Probe::Load(const std::string& name) {
  std::string error;
  std::unique_ptr<PluginLibrary> library = PluginLibrary::Open(PluginPath(name), &error);
  if (!library) {
    ADD_FAILURE() << error;
    return nullptr;
  }
  // The Probe owns the library from here on, so the early return for a missing export releases
  // both. initialised_ is still false then, so the destructor does not call a kill_ that may be
  // null.
  std::unique_ptr<Probe> probe(new Probe(std::move(library)));
  probe->sdkVersion_ = probe->library_->Export<DLLGetSDKVersionFn>("DLLGetSDKVersion");
  probe->initPrivate_ = probe->library_->Export<DLLInitPrivateFn>("DLLInitPrivate");
  probe->referenceNumber_ = probe->library_->Export<DLLGetReferenceNumberFn>("DLLGetReferenceNumber");
  probe->init_ = probe->library_->Export<DLLInitFn>("DLLInit");
  probe->kill_ = probe->library_->Export<DLLKillFn>("DLLKill");
  if (!probe->sdkVersion_ || !probe->initPrivate_ || !probe->referenceNumber_ || !probe->init_ || !probe->kill_) {
    ADD_FAILURE() << name << ": an export is missing";
    return nullptr;
  }
  return probe;
}

Probe::~Probe() {
  // Members are destroyed after this body, so library_ is still held while kill_ runs its code.
  if (initialised_) kill_();
}

int32_t Probe::Run(ProbeRequest& request) {
  // DLLInit runs on the first request only. The flag is set even when the EXPECT fails, so a
  // failed init is not retried and DLLKill still runs at the end.
  if (!initialised_) {
    EXPECT_EQ(init_(&callbacks_, &info_, 0), 1);
    initialised_ = true;
  }
  // -1 lies outside the callback's own results of 0 and 1, so a missing callback cannot pass for a
  // refusal.
  if (callbacks_.readGaugeTag == nullptr) {
    ADD_FAILURE() << "the probe wrote no ReadGaugeTag callback";
    return -1;
  }
  return callbacks_.readGaugeTag(reinterpret_cast<ObjectRecord*>(&request), 0, 0);
}

HostWord TestWord(int slot, int index) {
  // The index stays below 24 and so fits in bits 4 to 8, clear of the slot field at bit 12. Slot
  // 5, index 2 gives 0x40005028, and 0x0071002040005028 where HostWord has 64 bits.
  HostWord word = HostWord(0x40000000u | uint32_t(slot) << 12 | uint32_t(index) << 4 | 0x8u);
  if constexpr (sizeof(HostWord) > 4) word |= HostWord(0x71ull << 48 | uint64_t(index) << 36);
  return word;
}

// Slot 5, index 2 gives about -502.1. The tenth has no exact binary form, so a trip through float
// would change the bits.
double TestReal(int slot, int index) { return -(slot * 100.0 + index) - 0.1; }

ProbeRequest MakeRequest(int slot, uint32_t mode, uint32_t pattern) {
  ProbeRequest request;
  // Clearing the whole record also zeroes the result fields, and ExpectTypedResult relies on that
  // to spot a record result that is too long. thenSlot stays 0, so a kProbeRecordThenCall test
  // must set it itself.
  memset(&request, 0, sizeof request);
  request.slot = uint32_t(slot);
  request.mode = mode;
  request.pattern = pattern;
  for (int i = 0; i < kProbeMaxArgs; ++i) {
    request.words[i] = TestWord(slot, i);
    request.reals[i] = TestReal(slot, i);
  }
  return request;
}

namespace {

template <typename F>
struct ParameterWords;
// Sends each word through FromWord and then AppendWords, the same two steps that the probe and the
// recorder apply. Narrowing therefore matches: a 32-bit parameter made from 0x0071002040005028 is
// expected as 0x40005028.
template <typename R, typename... A>
struct ParameterWords<R(GAUGE_CALL*)(A...)> {
  template <size_t... I>
  static std::vector<uint64_t> Of([[maybe_unused]] const HostWord* words, std::index_sequence<I...>) {
    // The comma fold runs left to right, so the words come out in parameter order.
    std::vector<uint64_t> out;
    (AppendWords(out, FromWord<A>(words, I)), ...);
    return out;
  }
  static std::vector<uint64_t> Of(const HostWord* words) { return Of(words, std::index_sequence_for<A...>{}); }
};
// A variadic type has no parameter list to expand. This empty version lets the table cover every
// slot; ForwardedWords takes the pattern route for pass-through slots before it would use it.
template <typename R>
struct ParameterWords<R(GAUGE_CALL*)(...)> {
  static std::vector<uint64_t> Of(const HostWord*) { return {}; }
};

using WordsOf = std::vector<uint64_t> (*)(const HostWord*);
template <size_t... Slot>
const WordsOf* MakeWordsOf(std::index_sequence<Slot...>) {
  // Entry k is built from HostSlot<k>, which turns a run-time slot number into a choice of
  // compile-time type. Being static, the table outlives the call that returns it.
  static const WordsOf table[] = {&ParameterWords<typename HostSlot<int(Slot)>::Forwarder>::Of...};
  return table;
}

/* What the typed probe call must have returned, by the slot's result type. */
template <int Slot>
void ExpectTypedResult(const ProbeRequest& request, int family) {
  using R = typename HostSlot<Slot>::Result;
  if constexpr (std::is_pointer_v<R>) {
    EXPECT_EQ(request.wordResult, reinterpret_cast<HostWord>(ServicePointer(family, Slot))) << "slot " << Slot;
  } else if constexpr (IsHostRecord<R>::value) {
    HostRecord24 expected = ServiceRecord(family, Slot);
    EXPECT_EQ(memcmp(request.record, &expected, sizeof(R)), 0) << "slot " << Slot << ": record differs";
    // The probe copies only sizeof(R) bytes, so the rest must still hold the zeros from
    // MakeRequest.
    for (size_t i = sizeof(R); i < sizeof request.record; ++i)
      EXPECT_EQ(request.record[i], 0) << "slot " << Slot << ": the record result is longer than " << sizeof(R);
  } else {
    EXPECT_EQ(request.wordResult, ServiceWord(family, Slot)) << "slot " << Slot;
  }
}

using ResultCheck = void (*)(const ProbeRequest&, int);
template <size_t... Slot>
const ResultCheck* MakeResultChecks(std::index_sequence<Slot...>) {
  static const ResultCheck table[] = {&ExpectTypedResult<int(Slot)>...};
  return table;
}

}  // namespace

std::vector<uint64_t> ForwardedWords(const ProbeRequest& request) {
  static const WordsOf* const wordsOf = MakeWordsOf(std::make_index_sequence<kHostSlotCount>{});
  if (kHostSlots[request.slot].shape != HostSlotShape::kPassThrough) return wordsOf[request.slot](request.words);
  std::vector<uint64_t> out;
  const char* pattern = kPassPatterns[request.pattern];
  // Both arrays are indexed by argument position: "wdw" yields words[0], the bits of reals[1],
  // then words[2].
  for (int i = 0; pattern[i] != 0; ++i)
    out.push_back(pattern[i] == 'd' ? DoubleBits(request.reals[i]) : uint64_t(request.words[i]));
  return out;
}

ServiceCall RunForOneCall(Probe& probe, ProbeRequest& request) {
  ServiceCalls().clear();
  // EXPECT is used because gtest's ASSERT macros need a function returning void. After a failure
  // the function goes on and still clears the log for the next call.
  EXPECT_EQ(probe.Run(request), 1) << "slot " << request.slot << ": the probe refused mode " << request.mode;
  EXPECT_EQ(ServiceCalls().size(), 1u) << "slot " << request.slot << ": service calls";
  // The empty call has family and slot -1, so the caller's comparisons with real numbers fail too.
  ServiceCall call = ServiceCalls().size() == 1 ? ServiceCalls().front() : ServiceCall{};
  ServiceCalls().clear();
  return call;
}

void ExpectSlotForwards(Probe& probe, int slot, int family, uint32_t referenceNumber) {
  static const ResultCheck* const resultChecks = MakeResultChecks(std::make_index_sequence<kHostSlotCount>{});
  const HostSlotShape shape = kHostSlots[slot].shape;
  // Spreads the patterns over the slots: with six patterns, slot 13 sends pattern 1, "wdw". Slots
  // of other shapes ignore the field.
  ProbeRequest request = MakeRequest(slot, kProbeTyped, uint32_t(slot % kPassPatternCount));
  if (shape == HostSlotShape::kNullDefault) request.words[0] = 0;
  // Must come before the call, because the variadic recorder reads its arguments by this pattern
  // and it has to match the list the probe sends.
  SetPassPattern(int(request.pattern));
  ServiceCall call = RunForOneCall(probe, request);
  EXPECT_EQ(call.family, family) << "slot " << slot << " reached another table's service";
  EXPECT_EQ(call.slot, slot) << "slot " << slot << " reached another slot's service";

  std::vector<uint64_t> expected = ForwardedWords(request);
  // The reference number is expected after all the words of the forwarder's own parameters.
  if (shape == HostSlotShape::kReference) expected.push_back(referenceNumber);
  if (shape == HostSlotShape::kNullDefault) {
    // Guards the indexing of call.words below. A failure leaves this function and is fatal, which
    // ends the loop in ExpectEverySlotForwards.
    ASSERT_EQ(call.words.size(), 2u) << "slot " << slot;
    EXPECT_NE(call.words[0], 0u) << "slot " << slot << ": the null record reached the service";
    // The test cannot know the default record's address in advance, so it adopts the one received.
    // The comparison of words further down then checks the second argument.
    expected[0] = call.words[0];
    // The default record holds the reference number in its second word and zeros in the other
    // four. It is compared with the copy made during the call.
    const uint32_t defaultRecord[5] = {0, referenceNumber, 0, 0, 0};
    EXPECT_TRUE(call.sawRecord) << "slot " << slot;
    EXPECT_EQ(memcmp(call.record, defaultRecord, sizeof defaultRecord), 0)
        << "slot " << slot << ": default record " << call.record[0] << " " << call.record[1] << " "
        << call.record[2] << " " << call.record[3] << " " << call.record[4];
  }
  EXPECT_EQ(call.words, expected) << "slot " << slot << ": the service received other words";
  resultChecks[slot](request, family);
}

void ExpectEverySlotForwards(Probe& probe, int family, uint32_t referenceNumber) {
  for (int slot = 0; slot < kHostSlotCount; ++slot) {
    ExpectSlotForwards(probe, slot, family, referenceNumber);
    // EXPECT failures let the loop go on to the remaining slots; only a fatal one stops it.
    if (::testing::Test::HasFatalFailure()) return;
  }
}
