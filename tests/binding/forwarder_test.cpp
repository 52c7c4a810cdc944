/* forwarder_test.cpp - what each forwarder shape hands its service and what
 * it hands back, for every slot, through a probe bound to recording tables. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "probe_client.h"

namespace {

// Not zero, which is what an unbound runtime reports, and with its top bit set: widened to the
// 64-bit words compared below it must read 0x00000000FEEDF00D, so a sign-extended number would not
// match.
constexpr uint32_t kReference = 0xFEEDF00Du;

// GoogleTest builds a new fixture for each test, so a test may rebind probe_ without restoring the
// binding. The tests use probe_ unchecked because a fatal failure in SetUp skips the test body.
class Forwarders : public ::testing::Test {
 protected:
  void SetUp() override {
    probe_ = Probe::Load("probe_b");
    ASSERT_TRUE(probe_);
    ASSERT_EQ(probe_->Bind(RecordingTable(0), kReference), kReference);
  }
  // Runs even when a test stops at a failed ASSERT, so records overwritten halfway through a loop
  // do not reach the next test.
  void TearDown() override { RestoreServiceRecords(); }
  std::unique_ptr<Probe> probe_;
};

TEST_F(Forwarders, EverySlotHandsItsServiceExactlyItsWordsAndReturnsItsResult) {
  ExpectEverySlotForwards(*probe_, 0, kReference);
}

// The caller's word counts are written out by hand instead of coming from ForwardedWords, which
// keeps this check independent of that helper. Slot 2 must deliver {TestWord(2, 0), kReference};
// slot 0 takes no words, so its service must see the number alone.
TEST_F(Forwarders, ReferenceSlotsAppendTheNumberAfterTheCallersWords) {
  struct Case {
    int slot;
    int callerWords;
  };
  for (Case c : {Case{0, 0}, Case{2, 1}, Case{3, 1}, Case{275, 4}, Case{276, 1}}) {
    ProbeRequest request = MakeRequest(c.slot, kProbeTyped);
    ServiceCall call = RunForOneCall(*probe_, request);
    std::vector<uint64_t> expected;
    for (int i = 0; i < c.callerWords; ++i) expected.push_back(uint64_t(TestWord(c.slot, i)));
    expected.push_back(kReference);
    EXPECT_EQ(call.words, expected) << "slot " << c.slot;
  }
}

TEST_F(Forwarders, NullDefaultSlotsReplaceOnlyANullRecord) {
  for (int slot : {33, 34}) {
    /* A null record: the service sees a default record 0, reference, 0, 0, 0. */
    ProbeRequest request = MakeRequest(slot, kProbeTyped);
    request.words[0] = 0;
    ServiceCall call = RunForOneCall(*probe_, request);
    ASSERT_EQ(call.words.size(), 2u);
    // The forwarder passes the address of a record in its own frame. That frame has ended by now,
    // so this address may be compared but not followed; the contents are judged through
    // call.record.
    EXPECT_NE(call.words[0], 0u) << "slot " << slot;
    EXPECT_EQ(call.words[1], uint64_t(TestWord(slot, 1))) << "slot " << slot;
    const uint32_t defaults[5] = {0, kReference, 0, 0, 0};
    ASSERT_TRUE(call.sawRecord);
    EXPECT_EQ(memcmp(call.record, defaults, sizeof defaults), 0) << "slot " << slot;
    EXPECT_EQ(request.wordResult, ServiceWord(0, slot));

    /* The host's own record goes through as that very pointer, its words untouched. */
    uint32_t hostRecord[5] = {5, 4, 3, 2, 1};
    request = MakeRequest(slot, kProbeTyped);
    request.words[0] = reinterpret_cast<HostWord>(hostRecord);
    call = RunForOneCall(*probe_, request);
    ASSERT_EQ(call.words.size(), 2u);
    EXPECT_EQ(call.words[0], uint64_t(reinterpret_cast<uintptr_t>(hostRecord))) << "slot " << slot;
    EXPECT_EQ(call.words[1], uint64_t(TestWord(slot, 1))) << "slot " << slot;
    EXPECT_EQ(memcmp(call.record, hostRecord, sizeof hostRecord), 0) << "slot " << slot;
  }

  /* The default record carries the number bound now, not the one at the first call. */
  ASSERT_EQ(probe_->Bind(RecordingTable(0), 7), 7u);
  // The forwarder reads gaugeReferenceNumber afresh on each call while building its default, so
  // word 1 must now be 7 and no longer kReference.
  ProbeRequest request = MakeRequest(33, kProbeTyped);
  request.words[0] = 0;
  ServiceCall call = RunForOneCall(*probe_, request);
  EXPECT_EQ(call.record[1], 7u);
}

// Takes the first match in table order, or -1 if there is none; the caller must rule out -1 before
// using the result as an index.
int FirstPlainSlotWithoutWords() {
  for (const HostSlotInfo& info : kHostSlots)
    if (info.shape == HostSlotShape::kPlain && info.words == 0) return info.slot;
  return -1;
}

// Each request makes the probe call a record slot and then scribbleSlot, whose service overwrites
// the host's storage. The record the probe holds must still equal the one returned before that,
// which fails if a forwarder hands back a reference to host memory.
TEST_F(Forwarders, RecordResultsAreTheServicesRecordAndStaySoWhenTheHostReusesItsStorage) {
  const int scribbleSlot = FirstPlainSlotWithoutWords();
  ASSERT_GE(scribbleSlot, 0);
  // A full copy of kHostSlotCount entries, because DLLInitPrivate reads that many whatever the
  // caller changed.
  std::vector<HostServiceFn> table(RecordingTable(0), RecordingTable(0) + kHostSlotCount);
  table[scribbleSlot] = ScribblingService();
  ASSERT_EQ(probe_->Bind(table.data(), kReference), kReference);

  for (const HostSlotInfo& info : kHostSlots) {
    if (info.shape != HostSlotShape::kRecordResult) continue;
    // Copied before Run, since the storage it comes from is overwritten during the call.
    const HostRecord24 returned = ServiceRecord(0, info.slot);
    ProbeRequest request = MakeRequest(info.slot, kProbeRecordThenCall);
    request.thenSlot = uint32_t(scribbleSlot);
    ServiceCalls().clear();
    ASSERT_EQ(probe_->Run(request), 1) << "slot " << info.slot;
    ASSERT_EQ(ServiceCalls().size(), 1u) << "slot " << info.slot << ": only the record service logs";
    EXPECT_EQ(ServiceCalls()[0].slot, info.slot);
    EXPECT_EQ(ServiceCalls()[0].words, ForwardedWords(request)) << "slot " << info.slot;

    HostRecord24 now = ServiceRecord(0, info.slot);
    // Keeps the next check meaningful: had the storage stayed the same, a result still sharing it
    // would pass too.
    ASSERT_NE(memcmp(&now, &returned, info.resultBytes), 0) << "the host's storage was not reused";
    EXPECT_EQ(memcmp(request.record, &returned, info.resultBytes), 0) << "slot " << info.slot;
    // Bytes past the slot's own result size must stay zero, so a result written too long shows up
    // here.
    for (size_t i = size_t(info.resultBytes); i < sizeof request.record; ++i)
      EXPECT_EQ(request.record[i], 0) << "slot " << info.slot << " byte " << i;
    // Restored on each pass, so the next slot's expected copy is not taken from overwritten
    // storage.
    RestoreServiceRecords();
  }
}

TEST_F(Forwarders, RecordArgumentsReachTheServiceWordForWord) {
  struct Case {
    int slot;
    size_t recordWords;
  };
  const uint32_t words[4] = {0xFFFFFFFFu, 0u, 0x80000001u, 0x0BADCAFEu};
  for (Case c : {Case{244, 3}, Case{246, 4}}) {
    ProbeRequest request = MakeRequest(c.slot, kProbeTyped);
    // All four words are filled for both slots, but slot 244 may pass on only the first three;
    // 0x0BADCAFE turning up there means the record was taken as too long.
    for (size_t i = 0; i < 4; ++i) request.words[i] = words[i];
    ServiceCall call = RunForOneCall(*probe_, request);
    EXPECT_EQ(call.words, std::vector<uint64_t>(words, words + c.recordWords)) << "slot " << c.slot;
    EXPECT_EQ(request.wordResult, ServiceWord(0, c.slot));
  }
}

/* The result a probe call of mode reported, and the one family 0's service returned. */
struct ResultMode {
  // Selects both the host table to bind and the comparison in ExpectResult; it must agree with
  // mode, which tells the probe how to read the result.
  ResultKind kind;
  uint32_t mode;
};
constexpr ResultMode kResultModes[] = {
    {ResultKind::kFloat, kProbeAsFloat},
    {ResultKind::kDouble, kProbeAsDouble},
    {ResultKind::kPointer, kProbeAsPointer},
};

// Floating-point results are compared exactly: a jump forwarder never touches the result, so there
// is no rounding to allow for.
void ExpectResult(const ProbeRequest& request, ResultKind kind, int slot) {
  switch (kind) {
    case ResultKind::kFloat:
      EXPECT_EQ(request.floatResult, ServiceFloat(0, slot)) << "slot " << slot;
      break;
    case ResultKind::kDouble:
      EXPECT_EQ(request.doubleResult, ServiceDouble(0, slot)) << "slot " << slot;
      break;
    case ResultKind::kPointer:
      EXPECT_EQ(request.wordResult, reinterpret_cast<HostWord>(ServicePointer(0, slot))) << "slot " << slot;
      break;
  }
}

TEST_F(Forwarders, PlainForwardersReturnFloatDoubleAndPointerResultsUnchanged) {
  for (ResultMode result : kResultModes) {
    // Binding replaces the whole table, so no slot keeps a service of the previous result kind.
    ASSERT_EQ(probe_->Bind(ResultTable(result.kind), kReference), kReference);
    for (const HostSlotInfo& info : kHostSlots) {
      if (info.shape != HostSlotShape::kPlain) continue;
      ProbeRequest request = MakeRequest(info.slot, result.mode);
      ServiceCall call = RunForOneCall(*probe_, request);
      EXPECT_EQ(call.words, ForwardedWords(request)) << "slot " << info.slot;
      ExpectResult(request, result.kind, info.slot);
    }
  }
}

TEST_F(Forwarders, PassThroughForwardersHandOverWholeListsAndReturnAnyResult) {
  for (int pattern = 0; pattern < kPassPatternCount; ++pattern) {
    // The same index must go to MakeRequest below, so that both sides work from one argument list.
    SetPassPattern(pattern);
    for (const HostSlotInfo& info : kHostSlots) {
      if (info.shape != HostSlotShape::kPassThrough) continue;
      // Needed on every pass, because the inner loop leaves the last result kind's table bound.
      ASSERT_EQ(probe_->Bind(RecordingTable(0), kReference), kReference);
      ProbeRequest request = MakeRequest(info.slot, kProbeTyped, uint32_t(pattern));
      ServiceCall call = RunForOneCall(*probe_, request);
      EXPECT_EQ(call.words, ForwardedWords(request)) << "slot " << info.slot << " list " << kPassPatterns[pattern];
      EXPECT_EQ(request.wordResult, ServiceWord(0, info.slot));

      for (ResultMode result : kResultModes) {
        ASSERT_EQ(probe_->Bind(ResultTable(result.kind), kReference), kReference);
        request = MakeRequest(info.slot, result.mode, uint32_t(pattern));
        call = RunForOneCall(*probe_, request);
        EXPECT_EQ(call.words, ForwardedWords(request)) << "slot " << info.slot << " list " << kPassPatterns[pattern];
        ExpectResult(request, result.kind, info.slot);
      }
    }
  }
}

/* A host binds its services to slots by name (HostSlotOf): each name must
 * lead to its own row, and a name that is only like one to none. */
TEST(SlotTable, EveryServiceNameFindsItsOwnSlotAndNoOther) {
  // Also catches a name used by two rows, as one lookup cannot return both slots.
  for (const HostSlotInfo& info : kHostSlots) EXPECT_EQ(HostSlotOf(info.name), info.slot) << info.name;
  static_assert(HostSlotOf("HostAllocate") >= 0, "found at compile time");
  // Using a slot as an index relies on row n describing slot n; the assertion above excludes -1.
  const std::string allocate = kHostSlots[HostSlotOf("HostAllocate")].name;
  // One character short, one too many and a different case: a prefix or case-blind comparison
  // would accept one of these.
  for (const std::string& near : {allocate.substr(0, allocate.size() - 1), allocate + "s", std::string("hostallocate"),
                                  std::string()})
    EXPECT_EQ(HostSlotOf(near), -1) << '"' << near << '"';
}

}  // namespace
