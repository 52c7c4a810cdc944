/* forwarder_cost.cpp - what a forwarder adds to a host-service call, for callgrind.
 *
 * Binds the runtime's service table through DLLInitPrivate, as a host would,
 * to one trivial service (it returns its first word), then makes n calls in
 * one of four ways, each in its own extern "C" function so that callgrind's
 * --toggle-collect counts exactly that loop:
 *
 *   gauge-forwarder-cost <way> <n>   n calls; prints the sum of the results
 *   gauge-forwarder-cost --list      way, counted function, peer way, label; tab-separated
 *
 * The loops differ only in what they call: a forwarder, or the same service
 * through a function pointer of the forwarder's own type (so a variadic call
 * is compared with a variadic call). bench/forwarder_cost.sh runs it.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gauge/abi/services.hpp"
#include "gauge/runtime.h"

namespace {

constexpr int kPlainSlot = 4;        /* HostService004: plain, one word */
constexpr int kPassThroughSlot = 73; /* HostService073: pass-through */

HostWord GAUGE_CALL EchoService(HostWord word) { return word; }

}  // namespace

extern "C" {
/* Not static: the compiler must load them for every call, as plug-in code
 * calling through a pointer it was handed would. */
HostSlot<kPlainSlot>::Forwarder directPlain = nullptr;
HostSlot<kPassThroughSlot>::Forwarder directVariadic = nullptr;

#define GAUGE_MEASURE(function, callee)               \
  __attribute__((noinline)) HostWord function(HostWord n) { \
    HostWord sum = 0;                                \
    for (HostWord i = 0; i < n; ++i) sum += callee(i); \
    return sum;                                      \
  }
GAUGE_MEASURE(MeasureDirectPlain, directPlain)
GAUGE_MEASURE(MeasurePlainForwarder, HostService004)
GAUGE_MEASURE(MeasureDirectVariadic, directVariadic)
GAUGE_MEASURE(MeasurePassThroughForwarder, HostService073)
#undef GAUGE_MEASURE
}

namespace {

struct Way {
  const char* name;
  const char* function;
  HostWord (*measure)(HostWord);
  const char* peer; /* the direct call this way is compared with, or "-" */
  const char* label;
};

const Way kWays[] = {
    {"direct-plain", "MeasureDirectPlain", MeasureDirectPlain, "-", "direct call, one-word function pointer"},
    {"plain", "MeasurePlainForwarder", MeasurePlainForwarder, "direct-plain", "plain forwarder (slot 4)"},
    {"direct-variadic", "MeasureDirectVariadic", MeasureDirectVariadic, "-", "direct call, variadic function pointer"},
    {"pass-through", "MeasurePassThroughForwarder", MeasurePassThroughForwarder, "direct-variadic",
     "pass-through forwarder (slot 73)"},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--list") == 0) {
    for (const Way& way : kWays) std::printf("%s\t%s\t%s\t%s\n", way.name, way.function, way.peer, way.label);
    return 0;
  }
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <way> <n> | --list\n", argv[0]);
    return 2;
  }

  static HostServiceFn table[kHostSlotCount];
  for (HostServiceFn& entry : table) entry = reinterpret_cast<HostServiceFn>(&EchoService);
  DLLInitPrivate(table, 1);
  directPlain = reinterpret_cast<HostSlot<kPlainSlot>::Forwarder>(table[kPlainSlot]);
  directVariadic = reinterpret_cast<HostSlot<kPassThroughSlot>::Forwarder>(table[kPassThroughSlot]);

  const HostWord n = std::strtoull(argv[2], nullptr, 10);
  for (const Way& way : kWays) {
    if (std::strcmp(argv[1], way.name) != 0) continue;
    const HostWord sum = way.measure(n);
    std::printf("%llu\n", static_cast<unsigned long long>(sum));
    /* Every call must have reached the service and brought its word back. */
    return sum == n * (n - 1) / 2 ? 0 : 1;
  }
  std::fprintf(stderr, "%s: unknown way '%s' (see --list)\n", argv[0], argv[1]);
  return 2;
}
