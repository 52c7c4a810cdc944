/* odd_library.cpp - plug-ins wrong in what their file carries, built as plain
 * shared libraries without add_gauge_plugin or the runtime:
 *   ODD_EXTRA_EXPORT  a sixth export beside the five entry points
 *   ODD_RUNTIME_IMPORT the code needs a shared library that is not a system
 *                     one (the C++ runtime DLL on Windows, a helper library
 *                     of the tests' own on Linux)
 * The bodies are the least that lets a host load them.
 */
#include "gauge/abi/exports.h"

#if defined(ODD_RUNTIME_IMPORT)
#if defined(_WIN32)
#include <chrono>
/* Out of line in libstdc++-6.dll when it is not linked in statically. */
static int RuntimeWork() { return std::chrono::steady_clock::now().time_since_epoch().count() != 0 ? 1 : 2; }
#else
extern "C" int validator_helper_value(void);
static int RuntimeWork() { return validator_helper_value(); }
#endif
#else
static int RuntimeWork() { return 3; }
#endif

GAUGE_EXPORT int32_t GAUGE_CALL DLLGetSDKVersion(void) { return 200; }
GAUGE_EXPORT uint32_t GAUGE_CALL DLLInitPrivate(const HostServiceFn*, uint32_t reference) { return reference; }
GAUGE_EXPORT uint32_t GAUGE_CALL DLLGetReferenceNumber(void) { return 0; }
GAUGE_EXPORT int32_t GAUGE_CALL DLLInit(GaugeCallbackTable*, DllInfo*, HostWord) { return RuntimeWork() > 0 ? 1 : 0; }
GAUGE_EXPORT void GAUGE_CALL DLLKill(void) {}
#if defined(ODD_EXTRA_EXPORT)
GAUGE_EXPORT int32_t GAUGE_CALL DLLGetGaugeCount(void) { return 1; }
#endif
