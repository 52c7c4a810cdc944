/* probe_client.h - a binding test's side of the probe plug-in.
 *
 * Probe loads a built probe library by path, the way a host does, and keeps
 * its five exports and the callback table its DLLInit fills. Run() hands a
 * ProbeRequest to the probe (calling DLLInit first if it has not run yet).
 * The destructor calls DLLKill when DLLInit ran, then unloads the library,
 * so the next Load() of the same probe starts unbound.
 *
 *   auto probe = Probe::Load("probe_a");
 *   probe->Bind(RecordingTable(0), 77);
 *   ProbeRequest request = MakeRequest(5, kProbeTyped);
 *   ASSERT_EQ(probe->Run(request), 1);
 *
 * The Expect... helpers make one typed call of a slot and check, with gtest,
 * that its service saw exactly the right words and that its result came back.
 */
#ifndef GAUGE_TESTS_BINDING_PROBE_CLIENT_H
#define GAUGE_TESTS_BINDING_PROBE_CLIENT_H

#include <memory>
#include <string>

#include "gauge/abi/exports.h"
#include "loader/plugin_library.h"
#include "probe_protocol.h"
#include "recording_services.h"

std::string PluginPath(const std::string& name);

class Probe {
 public:
  /* Null (with a gtest failure naming the reason) when the library cannot be used. */
  static std::unique_ptr<Probe> Load(const std::string& name);
  ~Probe();

  int32_t SdkVersion() const { return sdkVersion_(); }
  uint32_t Bind(const HostServiceFn* table, uint32_t referenceNumber) const {
    return initPrivate_(table, referenceNumber);
  }
  uint32_t ReferenceNumber() const { return referenceNumber_(); }
  /* The callback's result: 1 when the probe made the call, 0 when it refused. */
  int32_t Run(ProbeRequest& request);

 private:
  explicit Probe(std::unique_ptr<PluginLibrary> library) : library_(std::move(library)) {}
  std::unique_ptr<PluginLibrary> library_;
  DLLGetSDKVersionFn sdkVersion_ = nullptr;
  DLLInitPrivateFn initPrivate_ = nullptr;
  DLLGetReferenceNumberFn referenceNumber_ = nullptr;
  DLLInitFn init_ = nullptr;
  DLLKillFn kill_ = nullptr;
  bool initialised_ = false;
  GaugeCallbackTable callbacks_ = {};
  DllInfo info_ = {};
};

/* The word and double a test passes as argument index of slot: distinct per
 * slot and index, with high bits set on 64-bit so a lost half shows. */
HostWord TestWord(int slot, int index);
double TestReal(int slot, int index);

/* A request for slot in mode, its words and reals filled with TestWord/TestReal. */
ProbeRequest MakeRequest(int slot, uint32_t mode, uint32_t pattern = 0);

/* The words a service of slot must receive for request's arguments: the
 * forwarder's parameters converted as the probe converts them (for a
 * pass-through slot, the pattern's words and double bits), without the
 * reference number or any default record. */
std::vector<uint64_t> ForwardedWords(const ProbeRequest& request);

/* Runs request and returns the one service call it caused (failing the test
 * and returning an empty call when there was not exactly one). */
ServiceCall RunForOneCall(Probe& probe, ProbeRequest& request);

/* One typed call of slot through probe, bound to RecordingTable(family) with
 * referenceNumber: the service of that family and slot received the right
 * words (reference appended, a null record replaced by the default record)
 * and its result reached the probe whole. Null-default slots are called with
 * a null record. */
void ExpectSlotForwards(Probe& probe, int slot, int family, uint32_t referenceNumber);
void ExpectEverySlotForwards(Probe& probe, int family, uint32_t referenceNumber);

#endif
