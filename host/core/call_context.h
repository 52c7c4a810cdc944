/* call_context.h - which host, plug-in and gauge a call into plug-in code
 * belongs to, and whose a reference number is.
 *
 * The service functions are plain C-callable functions with exactly their
 * slot's type, so they learn which host and plug-in a call belongs to from
 * here: CallPlugin (host_state.h) pushes a ContextScope before every call
 * into a plug-in, one call at a time per thread, and the service table reads
 * CurrentContext(). The reference-appending slots also carry the plug-in's
 * reference number; the registry below says whose it is, which is how
 * HostCreateObject made outside any call still finds its host.
 *
 * Only the host core's own sources include this header. It knows the host
 * only by name.
 */
#ifndef GAUGE_HOST_CORE_CALL_CONTEXT_H
#define GAUGE_HOST_CORE_CALL_CONTEXT_H

#include <cstddef>
#include <cstdint>

namespace gauge_host {

struct HostState;
class Plugin;
class Gauge;

/* Who the host is calling into right now. Pushed by ContextScope. */
struct CallContext {
  HostState* host = nullptr;
  Plugin* plugin = nullptr;
  Gauge* gauge = nullptr;
  const char* during = "";
  CallContext* outer = nullptr;
  size_t duringSize = 0; /* strlen(during), measured once per call rather than per event */
};

/* The innermost call under way on this thread, or null outside any plug-in call. */
CallContext* CurrentContext();

/* Makes a context the current one for its lifetime; during must outlive it. */
class ContextScope {
 public:
  ContextScope(HostState* host, Plugin* plugin, Gauge* gauge, const char* during);
  ~ContextScope();
  ContextScope(const ContextScope&) = delete;
  ContextScope& operator=(const ContextScope&) = delete;

 private:
  CallContext context_;
};

/* Process-wide: reference number -> the host and plug-in it was given to.
 * Host::LoadPlugin registers a plug-in's number before DLLInitPrivate and
 * unregisters it when the library is unloaded; any thread may look one up. */
void RegisterReference(uint32_t reference, HostState* host, Plugin* plugin);
void UnregisterReference(uint32_t reference);
bool LookupReference(uint32_t reference, HostState** host, Plugin** plugin);
uint32_t NextReferenceNumber();

}  // namespace gauge_host

#endif
