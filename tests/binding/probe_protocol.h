/* probe_protocol.h - what a binding test and the probe plug-in exchange.
 *
 * The probe (plugins/probe.cpp) is a gauge plug-in whose ReadGaugeTag
 * callback takes a ProbeRequest in place of an ObjectRecord: the test fills
 * in a slot, a mode and argument words, calls the callback through the
 * GaugeCallbackTable that the probe's DLLInit filled, and the probe calls that
 * slot's forwarder and writes what came back into the same record. So a test
 * reaches every forwarder the way a host does: through the exports and the
 * callbacks only, never by linking the runtime.
 *
 * Both sides also share the word conversions below, so the words a test
 * expects a service to receive are built with the same rule the probe used to
 * turn the test's words into the forwarder's parameter types.
 */
#ifndef GAUGE_TESTS_BINDING_PROBE_PROTOCOL_H
#define GAUGE_TESTS_BINDING_PROBE_PROTOCOL_H

#include <stdint.h>
#include <string.h>

#include <type_traits>
#include <vector>

#include "gauge/abi/services.h"

/* What the probe does with a request. */
enum ProbeMode : uint32_t {
  kProbeTyped = 1,       /* call the forwarder with its declared type */
  kProbeAsDouble,        /* call it as if it returned double (plain and pass-through slots) */
  kProbeAsFloat,         /* ... float */
  kProbeAsPointer,       /* ... void* */
  kProbeRecordThenCall,  /* record-result slot: call it, then the forwarder of thenSlot, then report the record */
  kProbeSdkConstant,     /* report GetSdkVersionConstant() in wordResult */
};

constexpr int kProbeMaxArgs = 24;

/* The argument lists a pass-through test sends, one character per argument:
 * 'w' a word from words[i], 'd' a double from reals[i]. The longest one
 * overflows both the integer and the vector argument registers of x86-64, so
 * some of each kind travel on the stack. Every list starts with a word, as a
 * variadic service needs one named parameter. */
constexpr const char* kPassPatterns[] = {
    "w",
    "wdw",
    "wwdwwdw",
    "wwwwwwwwwwww",
    "wdwdwdwdwdwdwdwdwdwd",
    "wddddddddddw",
};
constexpr int kPassPatternCount = int(sizeof(kPassPatterns) / sizeof(kPassPatterns[0]));

constexpr int PatternLength(const char* pattern) {
  int n = 0;
  while (pattern[n] != 0) ++n;
  return n;
}

/* The request record. The first word stands where an ObjectRecord keeps its
 * instance, so the record can travel as the callback's object argument; the
 * probe never reads it. The test owns the record; the probe writes only the
 * result fields. */
struct ProbeRequest {
  void* instance;
  uint32_t slot;
  uint32_t mode;
  uint32_t pattern;  /* pass-through slots: index into kPassPatterns */
  uint32_t thenSlot; /* kProbeRecordThenCall: the slot called while the record is held */
  HostWord words[kProbeMaxArgs];
  double reals[kProbeMaxArgs];
  /* results */
  HostWord wordResult; /* integer and pointer results */
  double doubleResult;
  float floatResult;
  unsigned char record[sizeof(HostRecord24)]; /* record results, the first sizeof(record) bytes */
};

/* ---- word conversions ---------------------------------------------------- */

template <typename T>
struct IsHostRecord : std::false_type {};
template <>
struct IsHostRecord<HostRecord12> : std::true_type {};
template <>
struct IsHostRecord<HostRecord16> : std::true_type {};
template <>
struct IsHostRecord<HostRecord24> : std::true_type {};

/* The parameter value the probe passes for words[index...]. A record takes as
 * many words as it has, from index on (records are only ever a sole
 * parameter). Narrow integers keep the low 32 bits of the word. */
template <typename T>
T FromWord(const HostWord* words, size_t index) {
  if constexpr (std::is_pointer_v<T>) {
    return reinterpret_cast<T>(words[index]);
  } else if constexpr (IsHostRecord<T>::value) {
    T record;
    for (size_t i = 0; i < sizeof(record.word) / sizeof(record.word[0]); ++i)
      record.word[i] = uint32_t(words[index + i]);
    return record;
  } else {
    static_assert(std::is_integral_v<T>, "forwarder parameters are words, pointers or records");
    return static_cast<T>(words[index]);
  }
}

/* How a service records a parameter it received: one 64-bit value per word,
 * a record word by word, a pointer as its address, an integer as its
 * unsigned bits (so a 32-bit parameter never grows sign bits). */
template <typename T>
void AppendWords(std::vector<uint64_t>& out, const T& value) {
  if constexpr (std::is_pointer_v<T>) {
    out.push_back(uint64_t(reinterpret_cast<uintptr_t>(value)));
  } else if constexpr (IsHostRecord<T>::value) {
    for (uint32_t w : value.word) out.push_back(w);
  } else {
    out.push_back(uint64_t(std::make_unsigned_t<T>(value)));
  }
}

/* A function address called through another function type, as the tests do
 * on purpose (a forwarder called as returning double, a table entry as its
 * slot's service). */
template <typename To, typename From>
To FunctionAs(From function) {
  return reinterpret_cast<To>(reinterpret_cast<void (*)(void)>(function));
}

inline uint64_t DoubleBits(double value) {
  uint64_t bits;
  memcpy(&bits, &value, sizeof bits);
  return bits;
}

#endif
