/* binding_test.cpp - the five exports and the binding DLLInitPrivate makes,
 * seen from the host: probes loaded by path, reached through exports and
 * callbacks only. Each test loads its probe afresh (and unloads it at the
 * end), so "before binding" really is a library nobody has bound. */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "guarded_memory.h"
#include "probe_client.h"

namespace {

TEST(Binding, SdkVersionIs200BeforeAndAfterBindingAndMatchesTheRuntimeConstant) {
  auto probe = Probe::Load("probe_a");
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->SdkVersion(), 200);
  probe->Bind(RecordingTable(0), 9);
  EXPECT_EQ(probe->SdkVersion(), 200);
  ProbeRequest request = MakeRequest(0, kProbeSdkConstant);
  ASSERT_EQ(probe->Run(request), 1);
  EXPECT_EQ(request.wordResult, 200u);
}

TEST(Binding, ReferenceNumberIsZeroUntilBoundThenTheBoundOne) {
  auto probe = Probe::Load("probe_a");
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->ReferenceNumber(), 0u);
  /* The number is never interpreted: zero and all-ones bind like any other. */
  for (uint32_t number : {0x00000001u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu, 0u, 0x12345678u}) {
    EXPECT_EQ(probe->Bind(RecordingTable(0), number), number);
    EXPECT_EQ(probe->ReferenceNumber(), number);
    ExpectSlotForwards(*probe, 0, 0, number);
  }
}

TEST(Binding, HostArrayOverwrittenOrFreedAfterBindingChangesNothing) {
  auto probe = Probe::Load("probe_a");
  ASSERT_TRUE(probe);
  auto* hostArray = new HostServiceFn[kHostSlotCount];
  std::copy_n(RecordingTable(0), kHostSlotCount, hostArray);
  ASSERT_EQ(probe->Bind(hostArray, 41), 41u);

  std::copy_n(RecordingTable(1), kHostSlotCount, hostArray);
  ExpectEverySlotForwards(*probe, 0, 41);
  std::fill_n(hostArray, kHostSlotCount, nullptr);
  delete[] hostArray;
  ExpectEverySlotForwards(*probe, 0, 41);
  EXPECT_EQ(probe->ReferenceNumber(), 41u);
}

TEST(Binding, SecondBindingReplacesEveryEntryAndTheNumber) {
  auto probe = Probe::Load("probe_a");
  ASSERT_TRUE(probe);
  ASSERT_EQ(probe->Bind(RecordingTable(1), 111), 111u);
  ExpectEverySlotForwards(*probe, 1, 111);
  ASSERT_EQ(probe->Bind(RecordingTable(0), 222), 222u);
  EXPECT_EQ(probe->ReferenceNumber(), 222u);
  ExpectEverySlotForwards(*probe, 0, 222);
}

/* The host's array ends exactly where an inaccessible page begins: a copy of
 * one entry more than 537 would fault. */
TEST(Binding, CopiesExactly537EntriesUpToAGuardPage) {
  GuardedMemory table(kHostSlotCount * sizeof(HostServiceFn), GuardedMemory::Guard::kAfter);
  auto* entries = static_cast<HostServiceFn*>(table.data());
  ASSERT_NE(entries, nullptr) << "no guard page";
  std::copy_n(RecordingTable(1), kHostSlotCount, entries);
  auto probe = Probe::Load("probe_a");
  ASSERT_TRUE(probe);
  ASSERT_EQ(probe->Bind(entries, 536), 536u);
  ExpectSlotForwards(*probe, kHostSlotCount - 1, 1, 536);
  ExpectSlotForwards(*probe, 0, 1, 536);
}

TEST(Binding, TwoPluginsSideBySideKeepSeparateBindings) {
  auto a = Probe::Load("probe_a");
  auto b = Probe::Load("probe_b");
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->Bind(RecordingTable(0), 0xA1A1u), 0xA1A1u);
  EXPECT_EQ(b->ReferenceNumber(), 0u) << "binding probe_a bound probe_b";
  ASSERT_EQ(b->Bind(RecordingTable(1), 0xB2B2u), 0xB2B2u);
  EXPECT_EQ(a->ReferenceNumber(), 0xA1A1u);
  EXPECT_EQ(b->ReferenceNumber(), 0xB2B2u);
  ExpectEverySlotForwards(*a, 0, 0xA1A1u);
  ExpectEverySlotForwards(*b, 1, 0xB2B2u);

  /* Rebinding one leaves the other as it was. */
  ASSERT_EQ(a->Bind(RecordingTable(1), 0xA3A3u), 0xA3A3u);
  EXPECT_EQ(b->ReferenceNumber(), 0xB2B2u);
  for (int slot : {0, 2, 33, 184, 244, 536}) {
    ExpectSlotForwards(*a, slot, 1, 0xA3A3u);
    ExpectSlotForwards(*b, slot, 1, 0xB2B2u);
  }
}

TEST(Binding, ProbesExportExactlyTheFiveUndecoratedNames) {
  std::vector<std::string> expected(std::begin(kGaugeExportNames), std::end(kGaugeExportNames));
  std::sort(expected.begin(), expected.end());
  for (const char* name : {"probe_a", "probe_b"}) {
    EXPECT_EQ(PluginLibrary::ListExports(PluginPath(name)), expected) << name;
  }
}

}  // namespace
