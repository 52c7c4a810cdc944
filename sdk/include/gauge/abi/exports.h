/* gauge/abi/exports.h - the five functions every plug-in library exports.
 *
 * A host loads the library and finds these by their undecorated names:
 *   DLLGetSDKVersion       any time; the SDK version, kGaugeSdkVersion
 *   DLLInitPrivate         first: the plug-in copies the 537 service
 *                          addresses (the host may free its array after the
 *                          call) and keeps the reference number, which it
 *                          returns; a second call rebinds
 *   DLLGetReferenceNumber  any time; 0 until bound
 *   DLLInit                once, after binding: the plug-in fills the info
 *                          block, writes its callbacks, loads its files and
 *                          registers its gauge kind with the handle; 1
 *   DLLKill                once, last: releases what DLLInit loaded
 * The host calls them one at a time. The library exports nothing else.
 */
#ifndef GAUGE_ABI_EXPORTS_H
#define GAUGE_ABI_EXPORTS_H

#include "gauge.h"
#include "services.h"

GAUGE_CONSTANT(int32_t, kGaugeSdkVersion, 200)

GAUGE_BEGIN_DECLS
typedef int32_t(GAUGE_CALL* DLLGetSDKVersionFn)(void);
typedef uint32_t(GAUGE_CALL* DLLInitPrivateFn)(const HostServiceFn* hostTable, uint32_t referenceNumber);
typedef uint32_t(GAUGE_CALL* DLLGetReferenceNumberFn)(void);
typedef int32_t(GAUGE_CALL* DLLInitFn)(GaugeCallbackTable* callbacks, DllInfo* info, HostWord registrationHandle);
typedef void(GAUGE_CALL* DLLKillFn)(void);
GAUGE_END_DECLS

/* The export names, in the order a host binds them. */
#define GAUGE_EXPORT_NAMES {"DLLGetSDKVersion", "DLLInitPrivate", "DLLGetReferenceNumber", "DLLInit", "DLLKill"}
#ifdef __cplusplus
constexpr const char* kGaugeExportNames[5] = GAUGE_EXPORT_NAMES;
#endif

#endif
