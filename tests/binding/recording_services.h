/* recording_services.h - host services that remember what reached them.
 *
 * A binding test hands one of these 537-entry tables to a probe's
 * DLLInitPrivate. Every entry is a recorder made for its slot from
 * host_slots.def with the slot's exact service type: it appends one
 * ServiceCall (which table, which slot, every argument word) to the shared
 * log and returns a value that names its table and slot, so a test can tell
 * which entry a forwarder reached and whether its result came back whole.
 * Pass-through slots get genuinely variadic recorders that read the list
 * announced with SetPassPattern. Single-threaded, like the host's calls.
 */
#ifndef GAUGE_TESTS_BINDING_RECORDING_SERVICES_H
#define GAUGE_TESTS_BINDING_RECORDING_SERVICES_H

#include <stdint.h>

#include <vector>

#include "gauge/abi/services.h"

/* One service call, as the service saw it. */
struct ServiceCall {
  int family = -1; /* which table's recorder ran */
  int slot = -1;
  std::vector<uint64_t> words; /* AppendWords of each argument; doubles as their bits */
  /* Null-default slots: the five words behind the record pointer at call time
   * (the default record lives only while the forwarder runs). */
  bool sawRecord = false;
  uint32_t record[5] = {};
};

/* The log every recorder appends to; tests clear it before each call. */
std::vector<ServiceCall>& ServiceCalls();

/* Recording tables: family 0 and 1 differ only in the family their recorders
 * log and in the values they return. The tables are static; a test that
 * wants to overwrite or free one copies it first. */
constexpr int kRecordingFamilies = 2;
const HostServiceFn* RecordingTable(int family);

/* Family-0 tables whose plain and pass-through recorders return a float, a
 * double or a pointer instead of their declared word; other slots as family 0. */
enum class ResultKind { kFloat, kDouble, kPointer };
const HostServiceFn* ResultTable(ResultKind kind);

/* What the recorder of (family, slot) returns, by result type. Records come
 * from host-side storage (see ScribbleServiceRecords); 12- and 16-byte
 * records are the first words of the 24-byte one. */
HostWord ServiceWord(int family, int slot);
void* ServicePointer(int family, int slot);
double ServiceDouble(int family, int slot);
float ServiceFloat(int family, int slot);
HostRecord24 ServiceRecord(int family, int slot);

/* A zero-argument service (for any plain slot of no words) that rewrites all
 * stored records, standing for a host that reuses the storage it returned a
 * record from. RestoreServiceRecords puts the original contents back. */
HostServiceFn ScribblingService();
void RestoreServiceRecords();

/* The argument list (index into kPassPatterns) the variadic recorders read next. */
void SetPassPattern(int pattern);

#endif
