/* missing_export.c - a plug-in source that forgets one of its two exports
 * (OMIT_DLLINIT or OMIT_DLLKILL), which add_gauge_plugin must refuse at link
 * time on both targets. */
#include "gauge/runtime.h"

#ifndef OMIT_DLLINIT
GAUGE_EXPORT int32_t GAUGE_CALL DLLInit(GaugeCallbackTable* callbacks, DllInfo* info, HostWord registrationHandle) {
  (void)callbacks;
  (void)info;
  (void)registrationHandle;
  return 1;
}
#endif

#ifndef OMIT_DLLKILL
GAUGE_EXPORT void GAUGE_CALL DLLKill(void) {}
#endif
